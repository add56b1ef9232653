// tavrin.tandem: the differential-drive kinematics over two hal motors.
#include <pybind11/pybind11.h>

#include <memory>

#include "../common/motor_safety.hpp"
#include "../common/standard_error.hpp"
#include "../kinematics/bindings.hpp"
#include "foundation/records.hpp"
#include "norl-hal/src/Motor.hpp"
#include "norl-kinematics/DifferentialKinematics.hpp"
#include "norl-kinematics/IKinematics.hpp"

namespace py = pybind11;
using norl::hal::motor::Motor;
using norl::kinematics::IKinematics;
using norl::kinematics::differential::DifferentialKinematics;

PYBIND11_MODULE(tandem, m) {
    tavrin_bindings::forget_closed_standard_error();
    m.doc() = "Python bindings for norl-tandem";

    py::module_::import("tavrin.kinematics");  // the base class IKinematics
    py::module_::import("tavrin.hal");         // Motor

    tavrin_bindings::class_<DifferentialKinematics, IKinematics, std::shared_ptr<DifferentialKinematics>> cls(
        m, "DifferentialKinematics");
    // The ties to both motors are made before the native constructor runs, so the
    // motors outlive the kinematics; a refused construction drops them again.
    cls.def(py::init([](Motor* left_motor, Motor* right_motor, double wheelbase, double wheel_radius) {
                return std::make_shared<DifferentialKinematics>(left_motor, right_motor, wheelbase, wheel_radius);
            }),
            py::arg("left_motor"), py::arg("right_motor"), py::arg("wheelbase"), py::arg("wheel_radius"),
            py::keep_alive<1, 2>(), py::keep_alive<1, 3>())
        .def("wheel_count", &IKinematics::wheelCount)
        // Taken as its own class, `self` loads without pybind11's search for a base class
        // (this is the call of every control-loop step); the call itself stays virtual.
        .def(
            "apply_command",
            [](DifferentialKinematics& self, const norl::foundation::ChassisVelocity& cmd, double dt) {
                return self.applyCommand(cmd, dt);
            },
            py::arg("cmd"), py::arg("dt"))
        .def("estimate_state", &IKinematics::estimateState)
        .def("hard_stop", &IKinematics::hardStop)
        .def("reset_encoders", &IKinematics::resetEncoders,
             "Reset encoder tracking to prevent stale deltas after odometry reset")
        .def("supports_lateral_motion", &IKinematics::supportsLateralMotion,
             "Returns False since differential drives cannot strafe")
        .def("get_wheel_radius", &IKinematics::getWheelRadius, "Get the wheel radius in meters")
        .def("apply_power_command", &IKinematics::applyPowerCommand, py::arg("direction"), py::arg("power_percent"),
             tavrin_bindings::kApplyPowerDoc)
        .def("set_max_wheel_speed", &DifferentialKinematics::setMaxWheelSpeed, py::arg("max_wheel_speed"),
             "Set max wheel speed (rad/s) for desaturation. 0 = disabled.")
        .def("get_max_wheel_speed", &DifferentialKinematics::getMaxWheelSpeed,
             "Get the max wheel speed (rad/s) for desaturation. 0 = disabled.");
    tavrin_bindings::defMotorsProperty(cls);

    tavrin_bindings::attach_motor_safety_watcher();
}
