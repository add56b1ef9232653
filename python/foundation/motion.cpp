// tavrin.foundation: motion settings, chassis velocity-loop settings and the chassis drive.
#include <pybind11/pybind11.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "../common/named_types.hpp"
#include "norl-drive/src/chassis_velocity_control_config.hpp"
#include "norl-drive/src/drive.hpp"
#include "norl-platforms/mock/imu/src/MPU9250.hpp"
#include "norl-motion/src/unified_motion_pid_config.hpp"
#include "sections.hpp"

namespace py = pybind11;
using norl::drive::ChassisVelocityControlConfig;
using norl::drive::Drive;
using norl::foundation::ChassisVelocity;
using norl::hal::imu::IMU;
using norl::kinematics::IKinematics;
using norl::foundation::Feedforward;
using norl::foundation::PidGains;
using norl::motion::TrapezoidalProfile;
using norl::motion::UnifiedMotionPidConfig;

namespace {

using Constraints = TrapezoidalProfile::Constraints;
using AxisConfig = ChassisVelocityControlConfig::Axis;

// Sensible starting gains for one chassis axis: the setpoint passes straight through
// (kv = 1) and a small proportional term corrects what the wheels miss.
AxisConfig defaultAxis() { return AxisConfig{PidGains{0.5, 0.0, 0.0}, Feedforward{0.0, 1.0, 0.0}}; }

// The kinematics and IMU classes are registered by tavrin.kinematics and tavrin.hal, which
// import this module first: the drive's signature names them by their Python names.
struct KinematicsName {
    // This is the text pybind11 shows for this argument type in the Drive constructor's signature;
    // it must match the module and class name under which the kinematics interface is registered.
    static constexpr auto name = py::detail::const_name("tavrin.kinematics.IKinematics");
};
// Same naming scheme for the IMU argument, matching the class that tavrin.hal registers.
struct ImuName {
    static constexpr auto name = py::detail::const_name("tavrin.hal.IMU");
};
using KinematicsArg = tavrin_bindings::shared_arg<IKinematics, KinematicsName>;
using ImuArg = tavrin_bindings::shared_arg<IMU, ImuName>;

// Python shares kinematics objects while a Drive owns its kinematics uniquely: the drive
// owns this forwarder, which shares the Python-held object.
class ForwardingKinematics final : public IKinematics {
public:
    // Shares ownership with every other holder of the Python-side kinematics, so the target
    // outlives the forwarder. No override below checks target_ for null, so it must be non-null
    // for the forwarder's whole life.
    explicit ForwardingKinematics(std::shared_ptr<IKinematics> target) : target_(std::move(target)) {}

    // Each override is a plain pass-through with no caching or conversion, so effects such as
    // resetEncoders or hardStop are seen by every other holder of the same target.
    std::size_t wheelCount() const override { return target_->wheelCount(); }
    // The motor commands built here are what Drive.update hands back to Python as the commands the
    // kinematics sent.
    norl::kinematics::MotorCommands applyCommand(const ChassisVelocity& cmd, double dt) override {
        return target_->applyCommand(cmd, dt);
    }
    ChassisVelocity estimateState() const override { return target_->estimateState(); }
    void hardStop() override { target_->hardStop(); }
    bool supportsLateralMotion() const override { return target_->supportsLateralMotion(); }
    void resetEncoders() override { target_->resetEncoders(); }
    double getWheelRadius() override { return target_->getWheelRadius(); }
    std::vector<norl::hal::motor::IMotor*> getMotors() override { return target_->getMotors(); }
    norl::kinematics::StmOdometryConfig getStmOdometryConfig() override { return target_->getStmOdometryConfig(); }
    void applyPowerCommand(const ChassisVelocity& direction, std::int32_t power_percent) override {
        target_->applyPowerCommand(direction, power_percent);
    }

private:
    // The Drive's unique_ptr deletes only this forwarder; the shared object itself is released
    // when its last shared_ptr goes.
    std::shared_ptr<IKinematics> target_;
};

}  // namespace

// Defaults given with py::arg are converted to Python objects when def runs, not when they are
// called. So a class must be registered before any default of that type is bound, which fixes the
// order of the registrations below.
void bindMotionRecords(py::module_& m) {
    // All three arguments default to 0.0, and nothing here checks the ranges the docstring gives.
    // ProfileConstraints() therefore builds an all-zero record, and a max_deceleration of 0 is the
    // documented "use max_acceleration" case.
    tavrin_bindings::class_<Constraints>(m, "ProfileConstraints",
                            "Limits of a trapezoidal motion profile, in the units of the profiled quantity: "
                            "max_velocity (> 0, per s), max_acceleration (> 0, per s^2, while speeding up) and "
                            "max_deceleration (>= 0, per s^2, while slowing down; 0 means max_acceleration).")
        .def(py::init([](double v, double a, double d) { return Constraints{v, a, d}; }),
             py::arg("max_velocity") = 0.0, py::arg("max_acceleration") = 0.0, py::arg("max_deceleration") = 0.0)
        .def_readwrite("max_velocity", &Constraints::max_velocity)
        .def_readwrite("max_acceleration", &Constraints::max_acceleration)
        .def_readwrite("max_deceleration", &Constraints::max_deceleration)
        .def("__repr__", [](const Constraints& c) {
            // reprFloat gives Python's shortest round-trip text. For limits 0.3, 0.6, 0.6 it
            // yields ProfileConstraints(max_velocity=0.3, max_acceleration=0.6,
            // max_deceleration=0.6), not the six-decimal form of std::to_string.
            return "ProfileConstraints(max_velocity=" + reprFloat(c.max_velocity) +
                   ", max_acceleration=" + reprFloat(c.max_acceleration) + ", max_deceleration=" + reprFloat(c.max_deceleration) +
                   ")";
        });

    using U = UnifiedMotionPidConfig;
    // def_readwrite returns class-typed members by internal reference. So
    // cfg.forward_limits.max_velocity = 0.5 edits this record in place, and the view keeps the
    // record alive. Defaults come from the record's own default constructor, bound with
    // py::init<>.
    tavrin_bindings::class_<U>(m, "UnifiedMotionPidConfig",
                  "Settings of the linear and turn motions, read by each motion and rewritten in place by the "
                  "motion tuners. Class-typed fields (PidConfig, ProfileConstraints) read as views into this "
                  "record.\n\n"
                  "Defaults (a small two-wheel robot):\n"
                  "  distance_pid = PidConfig(kp=2.0)   m of error -> m/s\n"
                  "  heading_pid = PidConfig(kp=3.0)    rad of error -> rad/s\n"
                  "  velocity_ff = 1.0\n"
                  "  linear_derate_factor = 0.9, min_linear_scale = 0.3, linear_recover_step = 0.05\n"
                  "  heading_derate_factor = 0.9, min_heading_scale = 0.5, heading_recover_step = 0.05\n"
                  "  recover_cycles = 10, recover_below_scale = 1.0\n"
                  "  distance_tolerance_m = 0.01, heading_tolerance_rad = 0.035\n"
                  "  derate_heading_error_rad = 0.15, recover_heading_error_rad = 0.05\n"
                  "  forward_limits = lateral_limits = ProfileConstraints(0.3, 0.6, 0.6)   m/s, m/s^2\n"
                  "  angular_limits = ProfileConstraints(2.0, 4.0, 4.0)                    rad/s, rad/s^2")
        .def(py::init<>())
        .def_readwrite("distance_pid", &U::distance_pid, "Position loop of straight and sideways motions.")
        .def_readwrite("heading_pid", &U::heading_pid, "Heading hold of linear motions and position loop of turns.")
        .def_readwrite("velocity_ff", &U::velocity_ff, "Gain on the profile's setpoint velocity.")
        .def_readwrite("linear_derate_factor", &U::linear_derate_factor)
        .def_readwrite("min_linear_scale", &U::min_linear_scale)
        .def_readwrite("linear_recover_step", &U::linear_recover_step)
        .def_readwrite("heading_derate_factor", &U::heading_derate_factor)
        .def_readwrite("min_heading_scale", &U::min_heading_scale)
        .def_readwrite("heading_recover_step", &U::heading_recover_step)
        .def_readwrite("recover_cycles", &U::recover_cycles)
        .def_readwrite("recover_below_scale", &U::recover_below_scale)
        .def_readwrite("distance_tolerance_m", &U::distance_tolerance_m)
        .def_readwrite("heading_tolerance_rad", &U::heading_tolerance_rad)
        .def_readwrite("derate_heading_error_rad", &U::derate_heading_error_rad)
        .def_readwrite("recover_heading_error_rad", &U::recover_heading_error_rad)
        .def_readwrite("forward_limits", &U::forward_limits)
        .def_readwrite("lateral_limits", &U::lateral_limits)
        .def_readwrite("angular_limits", &U::angular_limits);

    // defaultAxis() is evaluated once here, and its pid and ff are converted to Python at this
    // point, so PidGains and Feedforward must already be registered. The constructor copies its
    // arguments into a new AxisConfig, so the record never aliases the shared default objects.
    tavrin_bindings::class_<AxisConfig>(m, "AxisVelocityConfig", "Gains of one chassis velocity loop: pid and feedforward.\n\n"
                                        "Default: pid = PidGains(kp=0.5), ff = Feedforward(kv=1.0).")
        .def(py::init([](const PidGains& pid, const Feedforward& ff) { return AxisConfig{pid, ff}; }),
             py::arg("pid") = defaultAxis().pid, py::arg("ff") = defaultAxis().ff)
        .def_readwrite("pid", &AxisConfig::pid)
        .def_readwrite("ff", &AxisConfig::ff)
        .def("__repr__", [](const AxisConfig& a) {
            // Each part's repr comes from its own Python class by casting a copy. A default axis
            // prints as AxisVelocityConfig(pid=<PidGains repr>, ff=<Feedforward repr>).
            return "AxisVelocityConfig(pid=" + py::repr(py::cast(a.pid)).cast<std::string>() +
                   ", ff=" + py::repr(py::cast(a.ff)).cast<std::string>() + ")";
        });

    // The vx, vy and wz defaults are AxisConfig values converted at this def, so
    // AxisVelocityConfig must be registered above first. Each default is a separate defaultAxis()
    // result.
    tavrin_bindings::class_<ChassisVelocityControlConfig>(
        m, "ChassisVelocityControlConfig",
        "Gains of the drive's three velocity loops: vx and vy (m/s) and wz (rad/s), one AxisVelocityConfig each "
        "(fields read as views into this record).\n\n"
        "Default of every axis: pid = PidGains(kp=0.5), ff = Feedforward(kv=1.0): the target passes straight "
        "through and a small proportional term corrects what the wheels miss.")
        .def(py::init([](const AxisConfig& vx, const AxisConfig& vy, const AxisConfig& wz) {
                 // The three axes are copied into the new record, so later edits to the
                 // AxisVelocityConfig arguments do not reach it.
                 return ChassisVelocityControlConfig{vx, vy, wz};
             }),
             py::arg("vx") = defaultAxis(), py::arg("vy") = defaultAxis(), py::arg("wz") = defaultAxis())
        .def_readwrite("vx", &ChassisVelocityControlConfig::vx)
        .def_readwrite("vy", &ChassisVelocityControlConfig::vy)
        .def_readwrite("wz", &ChassisVelocityControlConfig::wz);
}

// Must run after bindMotionRecords. The config default below is converted to a Python
// ChassisVelocityControlConfig when the constructor is bound, which needs that class to be
// registered already.
void bindDrive(py::module_& m) {
    // Constructed only through the factory below, which takes Python-held kinematics and IMU
    // objects. The get-style properties return copies, so changing gains needs
    // set_velocity_control_config rather than editing velocity_control_config.
    tavrin_bindings::class_<Drive>(m, "Drive",
                      "Chassis velocity layer: holds a target chassis velocity and closes one loop per axis "
                      "(vx and vy on the wheel-estimated velocities, wz on the IMU yaw rate), turning the loop "
                      "outputs into wheel commands through the kinematics on every update.")
        .def(py::init([](const KinematicsArg& kinematics, const ImuArg& imu,
                         const ChassisVelocityControlConfig& config) {
                 // The kinematics is wrapped so that the Drive can own a forwarder while Python
                 // keeps sharing the real object. The IMU goes in as *imu.ptr, so keep_alive<1, 3>
                 // is what ties the Python IMU's lifetime to the drive. none(false) rejects None
                 // before either pointer is dereferenced.
                 return std::make_unique<Drive>(std::make_unique<ForwardingKinematics>(kinematics.ptr), config,
                                                *imu.ptr);
             }),
             py::arg("kinematics").none(false), py::arg("imu").none(false),
             py::arg_v("config", ChassisVelocityControlConfig{defaultAxis(), defaultAxis(), defaultAxis()},
                       "ChassisVelocityControlConfig()"),
             py::keep_alive<1, 2>(), py::keep_alive<1, 3>(),
             "Build a drive over a kinematics object (IKinematics) and an IMU, with the velocity-loop gains of "
             "`config` (default: ChassisVelocityControlConfig()). Both objects stay alive while the drive "
             "lives.")
        .def("set_velocity", &Drive::setVelocity, py::arg("target"),
             "Store the target chassis velocity; nothing moves until the next update.")
        .def("update", &Drive::update, py::arg("dt"),
             "One control step of dt seconds; returns the wheel commands the kinematics sent.")
        .def("estimate_state", &Drive::estimateState,
             "Wheel-estimated chassis velocity with wz replaced by the yaw rate of the last update.")
        .def("wheel_count", &Drive::wheelCount, "Number of driven wheels.")
        .def("soft_stop", &Drive::softStop, "Zero the target; the loops keep their state.")
        .def("hard_stop", &Drive::hardStop, "Zero the target, clear the loops and brake the wheels.")
        .def("reset_velocity_controllers", &Drive::resetVelocityControllers, "Clear the state of the three loops.")
        .def("set_velocity_control_config", &Drive::setVelocityControlConfig, py::arg("config"),
             "Replace the velocity-loop gains (copied); the loops restart from zero.")
        .def_property_readonly(
            "velocity_control_config", [](const Drive& d) { return d.getVelocityControlConfig(); },
            "A copy of the velocity-loop gains in use.")
        .def_property_readonly(
            "target", [](const Drive& d) { return d.getTarget(); }, "A copy of the target chassis velocity.");
}
