/*
 * Registers the tolerance and encoder-calibration part of tavrin.autotune: configuration records
 * with read-write fields, result records with read-only fields and short reprs, the
 * derive_tolerances function and the EncoderCalibrator class. derive_tolerances runs with the
 * interpreter lock held and writes its updates into the motion configuration the caller passes.
 * calibrate copies its configuration, runs the sweep with the lock released, and converts the
 * result after taking the lock back.
 */
#include <pybind11/stl.h>

#include <map>
#include <memory>
#include <string>

#include "norl-autotune/src/encoder_calibrator.hpp"
#include "norl-autotune/src/tolerance_deriver.hpp"
#include "repr_number.hpp"
#include "sections.hpp"

namespace py = pybind11;
using norl::autotune::EncoderCalConfig;
using norl::autotune::EncoderCalibrator;
using norl::autotune::EncoderCalResult;
using norl::autotune::MotionTuneConfig;
using norl::autotune::MotionTuneResult;
using norl::autotune::ToleranceConfig;
using norl::autotune::ToleranceResult;

namespace {

constexpr const char* kDeriveDoc =
    "Derive distance/angle tolerances from MotionTuner results and update `motion_config` in place. Returns a "
    "ToleranceResult.";
constexpr const char* kCalibrateDoc =
    "Run the IMU-vs-odometry calibration sweep. Updates each motor's MotorCalibration in place; the caller must "
    "re-publish the kinematics config to the STM32.";

// Flag text for the ToleranceResult repr: true reads "Y" and false reads "N", which keeps the
// updated=[...] part short.
const char* yesNo(bool flag) { return flag ? "Y" : "N"; }

}  // namespace

void bindToleranceAndEncoder(py::module_& m) {
    using TC = ToleranceConfig;
    // The tavrin class binder refuses instances that no constructor initialised and refuses None
    // as self, and its def_readwrite names the setter argument value.
    tavrin_bindings::class_<TC>(m, "ToleranceConfig", "Configuration for deriveTolerances().")
        .def(py::init<>())
        .def_readwrite("margin_factor", &TC::margin_factor)
        .def_readwrite("min_distance_tolerance_m", &TC::min_distance_tolerance_m)
        .def_readwrite("max_distance_tolerance_m", &TC::max_distance_tolerance_m)
        .def_readwrite("min_angle_tolerance_rad", &TC::min_angle_tolerance_rad)
        .def_readwrite("max_angle_tolerance_rad", &TC::max_angle_tolerance_rad);

    using TR = ToleranceResult;
    // Python can only read these fields, so a ToleranceResult built by hand keeps its
    // default-constructed values.
    tavrin_bindings::class_<TR>(m, "ToleranceResult", "Result of deriveTolerances().")
        .def(py::init<>())
        .def_readonly("derived_distance_tolerance_m", &TR::derived_distance_tolerance_m)
        .def_readonly("derived_angle_tolerance_rad", &TR::derived_angle_tolerance_rad)
        .def_readonly("distance_updated", &TR::distance_updated)
        .def_readonly("angle_updated", &TR::angle_updated)
        .def("__repr__", [](const TR& self) {
            // Traced: distance 0.05, angle 0.0872665, distance_updated true and angle_updated
            // false give ToleranceResult(distance=0.05m, angle=0.0872665rad, updated=[dist=Y,
            // angle=N]).
            return "ToleranceResult(distance=" + reprNumber(self.derived_distance_tolerance_m) +
                   "m, angle=" + reprNumber(self.derived_angle_tolerance_rad) + "rad, updated=[dist=" +
                   yesNo(self.distance_updated) + ", angle=" + yesNo(self.angle_updated) + "])";
        });

    // The interpreter lock stays held: the derivation neither moves nor waits. The default
    // configuration is one object made here and kept by the function.
    m.def(
        "derive_tolerances",
        [](const std::map<std::string, MotionTuneResult>& tune_results, const MotionTuneConfig& tune_config,
           norl::motion::UnifiedMotionPidConfig& motion_config, const ToleranceConfig& cfg) {
            // motion_config is a non-const reference to the Python object's own C++ instance, so
            // the updates land in the caller's object. tune_results is converted from a dict into
            // a new std::map for this call.
            return norl::autotune::deriveTolerances(tune_results, tune_config, motion_config, cfg);
        },
        py::arg("tune_results"), py::arg("tune_config").none(false), py::arg("motion_config").none(false),
        py::arg("cfg").none(false) = ToleranceConfig{}, kDeriveDoc);

    using EC = EncoderCalConfig;
    tavrin_bindings::class_<EC>(m, "EncoderCalConfig", "Configuration for the EncoderCalibrator.")
        .def(py::init<>())
        .def_readwrite("angular_velocity_rad_s", &EC::angular_velocity_rad_s)
        .def_readwrite("total_angle_rad", &EC::total_angle_rad)
        .def_readwrite("settle_s", &EC::settle_s)
        .def_readwrite("sample_hz", &EC::sample_hz)
        .def_readwrite("min_required_angle_rad", &EC::min_required_angle_rad);

    using ER = EncoderCalResult;
    tavrin_bindings::class_<ER>(m, "EncoderCalResult", "Result of the encoder calibration sweep.")
        .def(py::init<>())
        .def_readonly("ticks_to_rad", &ER::ticks_to_rad)
        .def_readonly("scale_factors", &ER::scale_factors)
        .def_readonly("imu_total_angle_rad", &ER::imu_total_angle_rad)
        .def_readonly("odom_total_angle_rad", &ER::odom_total_angle_rad)
        .def_readonly("success", &ER::success)
        .def_readonly("failure_reason", &ER::failure_reason)
        .def("__repr__", [](const ER& self) {
            // Traced: success false, imu 3.14159 and odom 0 begin EncoderCalResult(success=False,
            // imu=3.14159rad, odom=0rad, before the optional reason.
            std::string text = std::string("EncoderCalResult(success=") + (self.success ? "True" : "False") +
                               ", imu=" + reprNumber(self.imu_total_angle_rad) +
                               "rad, odom=" + reprNumber(self.odom_total_angle_rad) + "rad";
            // When failure_reason is empty, the repr closes right after odom's "rad".
            if (!self.failure_reason.empty()) {
                text += ", reason=\"" + self.failure_reason + "\"";
            }
            return text + ")";
        });

    // keep_alive<1, 2> and keep_alive<1, 3> keep the drive and odometry Python objects alive as
    // long as the calibrator lives, and none(false) refuses None for either one.
    tavrin_bindings::class_<EncoderCalibrator>(m, "EncoderCalibrator", "IMU-as-ground-truth ticks_to_rad calibrator.")
        .def(py::init([](norl::drive::Drive& drive, norl::odometry::IOdometry& odometry) {
                 return std::make_unique<EncoderCalibrator>(drive, odometry);
             }),
             py::arg("drive").none(false), py::arg("odometry").none(false), py::keep_alive<1, 2>(),
             py::keep_alive<1, 3>(), "Construct an EncoderCalibrator.")
        .def(
            "calibrate",
            [](EncoderCalibrator& self, const EncoderCalConfig& cfg) {
                // The copy is made while the lock is still held, because once the lock is released
                // another Python thread could change cfg during the sweep.
                const EncoderCalConfig config = cfg;
                tavrin_bindings::release_gil release;
                // release's destructor runs as the lambda returns. It takes the lock back, or
                // parks the thread if the interpreter is finalising, so pybind11 converts the
                // result with the lock held.
                return self.calibrate(config);
            },
            py::arg("cfg").none(false), kCalibrateDoc);
}
