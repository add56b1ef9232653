/*
 * Registers the velocity-tuning part of tavrin.autotune: a raw step-response recording, identified
 * plant parameters, a per-axis result, the tuner configuration and the tuner itself. Records are
 * exposed field by field, read-only for results and read-write for the configuration, and each
 * result has a repr that summarises its key numbers through reprNumber. The tuner takes a drive
 * and an odometry source at construction and keeps both Python objects alive. Its two tuning calls
 * copy the configuration, run with the interpreter lock released, and return results that are
 * converted once the lock is held again.
 */
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <map>
#include <string>
#include <vector>

#include "norl-autotune/src/velocity_tune.hpp"
#include "repr_number.hpp"
#include "sections.hpp"

namespace py = pybind11;

using norl::autotune::PlantParams;
using norl::autotune::StepResponseData;
using norl::autotune::VelocityTuneConfig;
using norl::autotune::VelocityTuner;
using norl::autotune::VelocityTuneResult;

void bindVelocityTune(py::module_& m) {
    // With pybind11/stl.h, each read of times, commanded or measured builds a new Python list from
    // the vector, so editing that list does not change the recording.
    tavrin_bindings::class_<StepResponseData>(m, "StepResponseData", "Raw step-response recording for one velocity axis.")
        .def(py::init<>())
        .def_readonly("times", &StepResponseData::times, "Elapsed time (s) for each sample.")
        .def_readonly("commanded", &StepResponseData::commanded, "Commanded velocity at each sample (m/s or rad/s).")
        .def_readonly("measured", &StepResponseData::measured, "Measured velocity at each sample (m/s or rad/s).")
        .def("__repr__", [](const StepResponseData& self) {
            // Only the length of times is reported. For example, 100 recorded samples give
            // StepResponseData(n_samples=100).
            return "StepResponseData(n_samples=" + std::to_string(self.times.size()) + ")";
        });

    tavrin_bindings::class_<PlantParams>(m, "PlantParams", "First-order-plus-dead-time plant parameters.")
        .def(py::init<>())
        .def_readonly("Ks", &PlantParams::Ks, "Static gain (steady-state output / step input).")
        .def_readonly("Tu", &PlantParams::Tu, "Dead time in seconds.")
        .def_readonly("Tg", &PlantParams::Tg, "Time constant (lag) in seconds.")
        .def_readonly("method", &PlantParams::method,
                      "Identification method: \"inflection\", \"rise_time\", or \"insufficient_response\".")
        .def("__repr__", [](const PlantParams& self) {
            // Traced: Ks 0.95, Tu 0.04, Tg 0.25 and method "inflection" give PlantParams(Ks=0.95,
            // Tu=0.04, Tg=0.25, method="inflection").
            return "PlantParams(Ks=" + reprNumber(self.Ks) + ", Tu=" + reprNumber(self.Tu) +
                   ", Tg=" + reprNumber(self.Tg) + ", method=\"" + self.method + "\")";
        });

    // Class-typed fields read as views into the result that keep it alive.
    tavrin_bindings::class_<VelocityTuneResult>(m, "VelocityTuneResult", "Result of tuning a single velocity axis.")
        .def(py::init<>())
        .def_readonly("axis", &VelocityTuneResult::axis, "Axis name: \"vx\", \"vy\", or \"wz\".")
        .def_readonly("plant", &VelocityTuneResult::plant, "Identified FOPDT plant parameters.")
        .def_readonly("pid", &VelocityTuneResult::pid, "CHR PID gains (PidGains).")
        .def_readonly("ff", &VelocityTuneResult::ff, "Feedforward config (Feedforward).")
        .def_readonly("baseline_ise", &VelocityTuneResult::baseline_ise,
                      "ISE of the baseline (pre-tune) step response.")
        .def_readonly("tuned_ise", &VelocityTuneResult::tuned_ise, "ISE of the tuned step response (0 if not run).")
        .def_readonly("accepted", &VelocityTuneResult::accepted, "True if the tuned gains were applied and accepted.")
        .def("__repr__", [](const VelocityTuneResult& self) {
            // Traced: axis "vx", accepted true, gains 1.2/0.5/0 and ISEs 0.031 and 0.0123456 give
            // VelocityTuneResult(axis="vx", accepted=True, kp=1.2, ki=0.5, kd=0,
            // baseline_ise=0.031, tuned_ise=0.0123457), because reprNumber rounds to six
            // significant digits.
            return "VelocityTuneResult(axis=\"" + self.axis + "\", accepted=" + (self.accepted ? "True" : "False") +
                   ", kp=" + reprNumber(self.pid.kp) + ", ki=" + reprNumber(self.pid.ki) +
                   ", kd=" + reprNumber(self.pid.kd) + ", baseline_ise=" + reprNumber(self.baseline_ise) +
                   ", tuned_ise=" + reprNumber(self.tuned_ise) + ")";
        });

    // Read-write settings that are shared by tune_axis and tune. Each call copies them before it
    // starts, so changes made during a run only apply to later calls.
    tavrin_bindings::class_<VelocityTuneConfig>(m, "VelocityTuneConfig", "Configuration for the VelocityTuner.")
        .def(py::init<>())
        .def_readwrite("step_duration_s", &VelocityTuneConfig::step_duration_s,
                       "Duration of each step-response recording (s).")
        .def_readwrite("step_command_frac", &VelocityTuneConfig::step_command_frac,
                       "Fraction of max_velocity used as step command (0–1).")
        .def_readwrite("sample_hz", &VelocityTuneConfig::sample_hz, "Step-response sampling rate (Hz).")
        .def_readwrite("chr_kp_scale", &VelocityTuneConfig::chr_kp_scale, "CHR kp scaling factor.")
        .def_readwrite("chr_ki_scale", &VelocityTuneConfig::chr_ki_scale, "CHR ki scaling factor.")
        .def_readwrite("chr_kd_scale", &VelocityTuneConfig::chr_kd_scale, "CHR kd scaling factor.")
        .def_readwrite("min_response_frac", &VelocityTuneConfig::min_response_frac,
                       "Tail/|command| threshold — below this, tuning is skipped.")
        .def_readwrite("low_dead_time_ratio", &VelocityTuneConfig::low_dead_time_ratio,
                       "Tu/Tg below this triggers early-return without CHR.")
        .def_readwrite("low_dead_time_gain_tol", &VelocityTuneConfig::low_dead_time_gain_tol,
                       "|Ks-1| tolerance accompanying the low-dead-time check.");

    // Unlike EncoderCalibrator, drive and odometry carry no none(false) here. keep_alive<1, 2> and
    // keep_alive<1, 3> still tie both Python objects' lifetimes to the tuner's.
    tavrin_bindings::class_<VelocityTuner>(m, "VelocityTuner", "Step-response-based velocity PID tuner.")
        .def(py::init([](norl::drive::Drive& drive, norl::odometry::IOdometry& odometry) {
                 return std::make_unique<VelocityTuner>(drive, odometry);
             }),
             py::arg("drive"), py::arg("odometry"), py::keep_alive<1, 2>(), py::keep_alive<1, 3>(),
             "Construct a VelocityTuner.\n\nParameters\n----------\ndrive : Drive\n    Chassis drive controller.\n"
             "odometry : IOdometry\n    Odometry source.\n")
        .def(
            "tune_axis",
            [](const VelocityTuner& self, const std::string& axis, double max_velocity, const VelocityTuneConfig& cfg) {
                const VelocityTuneConfig settings = cfg;  // another thread may change cfg meanwhile
                // The lock stays released for the whole sampling loop. When the lambda returns,
                // release takes the lock back, or parks the thread if the interpreter is
                // finalising.
                tavrin_bindings::release_gil release;
                // The tuner is const here, and the result is converted to a VelocityTuneResult
                // object only after the lock is held again.
                return self.tuneAxis(axis, max_velocity, settings);
            },
            py::arg("axis"), py::arg("max_velocity"), py::arg("cfg"),
            "Tune a single velocity axis (\"vx\", \"vy\", or \"wz\").\n\nReleases the GIL for the full sampling "
            "loop.\n\nReturns\n-------\nVelocityTuneResult\n    Plant params, gains, ISE metrics, and acceptance "
            "flag.")
        .def(
            "tune",
            [](const VelocityTuner& self, const std::vector<std::string>& axes,
               const std::map<std::string, double>& max_velocities, const VelocityTuneConfig& cfg) {
                // This copy is made for the same reason as the one in tune_axis: cfg must not
                // change while the lock is released.
                const VelocityTuneConfig settings = cfg;
                tavrin_bindings::release_gil release;
                // The returned map from axis name to result becomes a Python dict after the lock
                // is taken back.
                return self.tune(axes, max_velocities, settings);
            },
            py::arg("axes"), py::arg("max_velocities"), py::arg("cfg"),
            "Tune multiple axes in sequence.\n\nReleases the GIL for the full sampling loop.\n\nParameters\n"
            "----------\naxes : list[str]\n    Axes to tune.\nmax_velocities : dict[str, float]\n    Maximum "
            "physical velocity per axis.\ncfg : VelocityTuneConfig\n    Shared tuning configuration.\n\nReturns\n"
            "-------\ndict[str, VelocityTuneResult]\n    Map from axis name to result.");
}
