// StaticFrictionConfig, StaticFrictionResult, StaticFrictionMeasurer, VelLpfConfig,
// VelLpfResult and VelLpfTuner.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <fmt/format.h>

#include "motor_list.hpp"
#include "norl-autotune/src/static_friction.hpp"
#include "norl-autotune/src/vel_lpf_tune.hpp"
#include "repr_number.hpp"
#include "sections.hpp"

namespace py = pybind11;
using norl::autotune::StaticFrictionConfig;
using norl::autotune::StaticFrictionMeasurer;
using norl::autotune::StaticFrictionResult;
using norl::autotune::VelLpfConfig;
using norl::autotune::VelLpfResult;
using norl::autotune::VelLpfTuner;
using norl::hal::motor::IMotor;
using tavrin_autotune::MotorList;

namespace {

// Renders a flag as a Python literal so the repr strings below read as Python.
const char* pyBool(bool value) { return value ? "True" : "False"; }

// Registers the static-friction config, result and measurer. It sits in an unnamed namespace, so
// it is reachable only through bindFrictionAndFilter.
void bindStaticFriction(py::module_& m) {
    // The fields carry no docstrings. Their starting values come from the native default
    // constructor that py::init calls.
    tavrin_bindings::class_<StaticFrictionConfig>(m, "StaticFrictionConfig", "Configuration for the StaticFrictionMeasurer.")
        .def(py::init<>())
        .def_readwrite("start_pct", &StaticFrictionConfig::start_pct)
        .def_readwrite("max_pct", &StaticFrictionConfig::max_pct)
        .def_readwrite("step_pct", &StaticFrictionConfig::step_pct)
        .def_readwrite("dwell_ms", &StaticFrictionConfig::dwell_ms)
        .def_readwrite("samples_per_step", &StaticFrictionConfig::samples_per_step)
        .def_readwrite("motion_threshold", &StaticFrictionConfig::motion_threshold);

    tavrin_bindings::class_<StaticFrictionResult>(m, "StaticFrictionResult", "Per-motor kS measurement result.")
        .def(py::init<>())
        .def_readonly("motor_port", &StaticFrictionResult::motor_port)
        .def_readonly("ks_positive_pct", &StaticFrictionResult::ks_positive_pct)
        .def_readonly("ks_negative_pct", &StaticFrictionResult::ks_negative_pct)
        .def_readonly("ks_avg_pct", &StaticFrictionResult::ks_avg_pct)
        .def_readonly("measured", &StaticFrictionResult::measured)
        .def("__repr__", [](const StaticFrictionResult& r) {
            // fmt prints the kS values directly with a percent sign rather than through
            // reprNumber, giving text like ks_pos=12.5%.
            return fmt::format("StaticFrictionResult(port={}, ks_pos={}%, ks_neg={}%, ks_avg={}%, measured={})",
                               r.motor_port, r.ks_positive_pct, r.ks_negative_pct, r.ks_avg_pct, pyBool(r.measured));
        });

    tavrin_bindings::class_<StaticFrictionMeasurer> measurer(m, "StaticFrictionMeasurer", "Per-motor static-friction measurement.");
    // Same constructor pattern as the other motor-list tuners: the sequence and each non-None
    // motor stay alive with the measurer.
    tavrin_autotune::defMotorListInit(
        measurer, [](const MotorList& motors) { return new StaticFrictionMeasurer(motors); },
        "Construct a StaticFrictionMeasurer from a list of motor references.");
    measurer
        .def(
            "measure_motor",
            [](StaticFrictionMeasurer& self, IMotor* motor, const StaticFrictionConfig& cfg) {
                // The config is copied under the lock. measureMotor then runs with the lock
                // released, which lets other Python threads proceed.
                const StaticFrictionConfig config = cfg;
                tavrin_bindings::release_gil release;
                return self.measureMotor(motor, config);
            },
            py::arg("motor"), py::arg("cfg"), "Measure kS for a single motor.")
        .def(
            "measure",
            [](StaticFrictionMeasurer& self, const StaticFrictionConfig& cfg) {
                // measure works over the motors the measurer was built with. Only the copied
                // config crosses into the unlocked region.
                const StaticFrictionConfig config = cfg;
                tavrin_bindings::release_gil release;
                return self.measure(config);
            },
            py::arg("cfg"), "Measure kS for every motor. Returns dict[port -> StaticFrictionResult].");
}

// Registers VelLpfConfig, VelLpfResult and VelLpfTuner in the same config, result, tuner order as
// bindStaticFriction.
void bindVelLpf(py::module_& m) {
    tavrin_bindings::class_<VelLpfConfig>(m, "VelLpfConfig", "Configuration for the VelLpfTuner.")
        .def(py::init<>())
        .def_readwrite("alpha_min", &VelLpfConfig::alpha_min)
        .def_readwrite("alpha_max", &VelLpfConfig::alpha_max)
        .def_readwrite("alpha_step", &VelLpfConfig::alpha_step)
        .def_readwrite("measure_duration_s", &VelLpfConfig::measure_duration_s)
        .def_readwrite("sample_hz", &VelLpfConfig::sample_hz)
        .def_readwrite("noise_weight", &VelLpfConfig::noise_weight)
        .def_readwrite("lag_weight", &VelLpfConfig::lag_weight);

    tavrin_bindings::class_<VelLpfResult>(m, "VelLpfResult", "Per-motor vel_lpf_alpha tuning result.")
        .def(py::init<>())
        .def_readonly("motor_port", &VelLpfResult::motor_port)
        .def_readonly("initial_alpha", &VelLpfResult::initial_alpha)
        .def_readonly("tuned_alpha", &VelLpfResult::tuned_alpha)
        .def_readonly("min_score", &VelLpfResult::min_score)
        .def_readonly("applied", &VelLpfResult::applied)
        .def("__repr__", [](const VelLpfResult& r) {
            // Shows the alpha change as initial->tuned, with each float passed through reprNumber
            // and applied shown as True or False.
            return fmt::format("VelLpfResult(port={}, alpha {}->{}, score={}, applied={})", r.motor_port,
                               reprNumber(r.initial_alpha), reprNumber(r.tuned_alpha), reprNumber(r.min_score),
                               pyBool(r.applied));
        });

    tavrin_bindings::class_<VelLpfTuner> tuner(m, "VelLpfTuner", "Per-motor velocity-LPF alpha tuner.");
    // The constructor lambda only forwards the converted pointer list. defMotorListInit makes the
    // lifetime ties before it runs.
    tavrin_autotune::defMotorListInit(
        tuner, [](const MotorList& motors) { return new VelLpfTuner(motors); },
        "Construct a VelLpfTuner from a list of motor references.");
    tuner
        .def(
            "tune_motor",
            [](VelLpfTuner& self, IMotor* motor, const VelLpfConfig& cfg) {
                // Copied before the guard below drops the lock.
                const VelLpfConfig config = cfg;
                tavrin_bindings::release_gil release;
                // A Python None for motor arrives here as a null pointer, since the argument does
                // not refuse None.
                return self.tuneMotor(motor, config);
            },
            py::arg("motor"), py::arg("cfg"), "Tune vel_lpf_alpha for a single motor.")
        .def(
            "tune",
            [](VelLpfTuner& self, const VelLpfConfig& cfg) {
                // Same copy-then-release order as tune_motor, applied to every motor the tuner
                // holds.
                const VelLpfConfig config = cfg;
                tavrin_bindings::release_gil release;
                return self.tune(config);
            },
            py::arg("cfg"), "Tune vel_lpf_alpha for every motor.");
}

}  // namespace

// Called from the autotune module's initialisation. The two groups register distinct classes, so
// their order here is free.
void bindFrictionAndFilter(py::module_& m) {
    bindStaticFriction(m);
    bindVelLpf(m);
}
