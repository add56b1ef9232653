// FirmwarePidConfig, FirmwarePidResult and FirmwarePidTuner.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <fmt/format.h>

#include <cstdint>
#include <map>

#include "motor_list.hpp"
#include "norl-autotune/src/firmware_pid_tune.hpp"
#include "repr_number.hpp"
#include "sections.hpp"

namespace py = pybind11;
using norl::autotune::FirmwarePidConfig;
using norl::autotune::FirmwarePidResult;
using norl::autotune::FirmwarePidTuner;
using norl::hal::motor::IMotor;

// Registers the firmware-PID config, result and tuner classes. The config and result come first so
// the tuner's method signatures can name them.
void bindFirmwarePid(py::module_& m) {
    // raw_pwm_percent, coast_duration_s, plant_trials, validation_trials and
    // min_ise_improvement stay native-only: Python always runs with their defaults.
    tavrin_bindings::class_<FirmwarePidConfig>(m, "FirmwarePidConfig", "Configuration for the FirmwarePidTuner.")
        .def(py::init<>())
        .def_readwrite("step_fraction", &FirmwarePidConfig::step_fraction,
                       "Fraction of max BEMF speed used as step command (0-1).")
        .def_readwrite("step_duration_s", &FirmwarePidConfig::step_duration_s,
                       "Duration of each step-response recording (s).")
        .def_readwrite("sample_hz", &FirmwarePidConfig::sample_hz, "Step-response sampling rate (Hz).")
        .def_readwrite("chr_kp_scale", &FirmwarePidConfig::chr_kp_scale, "CHR kp scaling factor.")
        .def_readwrite("chr_ki_scale", &FirmwarePidConfig::chr_ki_scale, "CHR ki scaling factor.")
        .def_readwrite("chr_kd_scale", &FirmwarePidConfig::chr_kd_scale, "CHR kd scaling factor.")
        .def_readwrite("min_response_frac", &FirmwarePidConfig::min_response_frac,
                       "Tail/|command| threshold for accepting the recording.")
        .def_readwrite("csv_dir", &FirmwarePidConfig::csv_dir, "Directory for per-sample CSV dump (empty = disabled).");

    // Every result field is read-only, so Python can inspect outcomes but cannot alter them.
    tavrin_bindings::class_<FirmwarePidResult>(m, "FirmwarePidResult", "Result of tuning a single motor's firmware PID.")
        .def(py::init<>())
        .def_readonly("motor_port", &FirmwarePidResult::motor_port)
        .def_readonly("plant", &FirmwarePidResult::plant)
        .def_readonly("kp", &FirmwarePidResult::kp)
        .def_readonly("ki", &FirmwarePidResult::ki)
        .def_readonly("kd", &FirmwarePidResult::kd)
        .def_readonly("baseline_ise", &FirmwarePidResult::baseline_ise)
        .def_readonly("tuned_ise", &FirmwarePidResult::tuned_ise)
        .def_readonly("accepted", &FirmwarePidResult::accepted)
        .def("__repr__", [](const FirmwarePidResult& r) {
            // accepted prints as True or False and the gains and ISE values go through reprNumber,
            // so the text reads like Python, for example FirmwarePidResult(port=0, accepted=True,
            // ...).
            return fmt::format("FirmwarePidResult(port={}, accepted={}, kp={}, ki={}, kd={}, baseline_ise={}, tuned_ise={})",
                               r.motor_port, r.accepted ? "True" : "False", reprNumber(r.kp), reprNumber(r.ki),
                               reprNumber(r.kd), reprNumber(r.baseline_ise), reprNumber(r.tuned_ise));
        });

    // Kept as a named object because defMotorListInit must add __init__ before the methods below
    // are chained onto it.
    tavrin_bindings::class_<FirmwarePidTuner> tuner(m, "FirmwarePidTuner", "Per-motor firmware velocity-PID tuner.");
    // defMotorListInit keeps the passed sequence and each non-None motor in it alive for the
    // tuner's lifetime. It also wraps the raw pointer returned here in a unique_ptr.
    tavrin_autotune::defMotorListInit(
        tuner, [](const tavrin_autotune::MotorList& motors) { return new FirmwarePidTuner(motors, nullptr); },
        "Construct a FirmwarePidTuner from a list of motor references.");
    tuner
        .def(
            "tune_motor",
            [](FirmwarePidTuner& self, IMotor* motor, std::int32_t max_bemf_speed, const FirmwarePidConfig& cfg) {
                // Copied while the lock is held, since Python threads may edit the bound config
                // once it is released.
                const FirmwarePidConfig config = cfg;
                tavrin_bindings::release_gil release;
                // motor carries no none(false), so a None argument reaches tuneMotor as a null
                // pointer. The motor is not tied to the tuner beyond this call.
                return self.tuneMotor(motor, max_bemf_speed, config);
            },
            py::arg("motor"), py::arg("max_bemf_speed"), py::arg("cfg"), "Tune a single motor's firmware velocity PID.")
        .def(
            "tune",
            [](FirmwarePidTuner& self, const std::map<std::int32_t, std::int32_t>& max_bemf_speeds,
               const FirmwarePidConfig& cfg) {
                // Both inputs become locals owned by this call before the lock is dropped, so the
                // long tuning loop reads nothing Python can reach.
                const std::map<std::int32_t, std::int32_t> speeds = max_bemf_speeds;
                const FirmwarePidConfig config = cfg;
                tavrin_bindings::release_gil release;
                // The result is converted to Python only after the guard is gone and the lock is
                // held again.
                return self.tune(speeds, config);
            },
            py::arg("max_bemf_speeds"), py::arg("cfg"),
            "Tune every motor; max_bemf_speeds is a dict[int, int] keyed by port.");
}
