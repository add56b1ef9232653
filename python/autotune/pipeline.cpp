// AutoTuneConfig, AutoTuneResult and AutoTuner: the whole pipeline for Python.
#include <pybind11/stl.h>
#include <pybind11/typing.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "norl-autotune/src/auto_tuner.hpp"
#include "norl-drive/src/drive.hpp"
#include "norl-motion/src/unified_motion_pid_config.hpp"
#include "norl-odometry/IOdometry.hpp"
#include "sections.hpp"

namespace py = pybind11;
using namespace norl::autotune;

namespace {

using BemfSpeeds = std::optional<std::map<std::int32_t, std::int32_t>>;
using ConfirmFunction = py::typing::Callable<void(std::string)>;

// A read-only dict field of AutoTuneResult: a new dict whose values refer to the records
// inside the result and keep it alive.
template <typename Key, typename Value>
py::dict referringDict(AutoTuneResult& owner, std::map<Key, Value>& records) {
    const py::object parent = py::cast(&owner, py::return_value_policy::reference);
    py::dict out;
    for (auto& [key, record] : records) {
        out[py::cast(key)] = py::cast(&record, py::return_value_policy::reference_internal, parent);
    }
    return out;
}

// A Python callable as the tuner's confirm callback. The engine calls it without the
// interpreter lock, so the call takes the lock; an exception the callable raises leaves the
// call as it is and ends the tuning. The callable is released under the lock as well.
class PythonConfirm {
public:
    explicit PythonConfirm(py::function fn)
        : fn_(new py::function(std::move(fn)), [](py::function* f) {
              tavrin_bindings::acquire_gil gil;
              delete f;
          }) {}

    void operator()(const std::string& phase_key) const {
        tavrin_bindings::acquire_gil gil;
        tavrin_bindings::call_python(*fn_, phase_key);
    }

private:
    std::shared_ptr<py::function> fn_;
};

// Runs `call` on the tuner without the interpreter lock.
template <typename Call>
auto released(Call&& call) {
    tavrin_bindings::release_gil release;
    return call();
}

}  // namespace

void bindPipeline(py::module_& m) {
    tavrin_bindings::class_<AutoTuneConfig>(m, "AutoTuneConfig", "Aggregated configuration for the full auto-tune pipeline.")
        .def(py::init<>())
        .def_readwrite("tune_vel_lpf", &AutoTuneConfig::tune_vel_lpf)
        .def_readwrite("tune_static_friction", &AutoTuneConfig::tune_static_friction)
        .def_readwrite("tune_firmware_pid", &AutoTuneConfig::tune_firmware_pid)
        .def_readwrite("tune_encoder_cal", &AutoTuneConfig::tune_encoder_cal)
        .def_readwrite("tune_characterize", &AutoTuneConfig::tune_characterize)
        .def_readwrite("tune_velocity", &AutoTuneConfig::tune_velocity)
        .def_readwrite("tune_motion", &AutoTuneConfig::tune_motion)
        .def_readwrite("tune_tolerances", &AutoTuneConfig::tune_tolerances)
        .def_readwrite("vel_lpf_cfg", &AutoTuneConfig::vel_lpf_cfg)
        .def_readwrite("static_friction_cfg", &AutoTuneConfig::static_friction_cfg)
        .def_readwrite("firmware_pid_cfg", &AutoTuneConfig::firmware_pid_cfg)
        .def_readwrite("encoder_cal_cfg", &AutoTuneConfig::encoder_cal_cfg)
        .def_readwrite("characterize_cfg", &AutoTuneConfig::characterize_cfg)
        .def_readwrite("velocity_cfg", &AutoTuneConfig::velocity_cfg)
        .def_readwrite("motion_cfg", &AutoTuneConfig::motion_cfg)
        .def_readwrite("tolerance_cfg", &AutoTuneConfig::tolerance_cfg)
        .def_readwrite("characterize_axes", &AutoTuneConfig::characterize_axes)
        .def_readwrite("velocity_axes", &AutoTuneConfig::velocity_axes)
        .def_readwrite("motion_params", &AutoTuneConfig::motion_params)
        .def_readwrite("max_velocities", &AutoTuneConfig::max_velocities)
        .def_readwrite("max_bemf_speeds", &AutoTuneConfig::max_bemf_speeds);

    tavrin_bindings::class_<AutoTuneResult>(m, "AutoTuneResult", "Aggregated results from the full auto-tune pipeline.")
        .def(py::init<>())
        .def_property_readonly("vel_lpf", [](AutoTuneResult& self) { return referringDict(self, self.vel_lpf); })
        .def_property_readonly("static_friction",
                               [](AutoTuneResult& self) { return referringDict(self, self.static_friction); })
        .def_property_readonly("firmware_pid",
                               [](AutoTuneResult& self) { return referringDict(self, self.firmware_pid); })
        .def_readonly("encoder_cal", &AutoTuneResult::encoder_cal)
        .def_property_readonly("characterize",
                               [](AutoTuneResult& self) { return referringDict(self, self.characterize); })
        .def_property_readonly("velocity", [](AutoTuneResult& self) { return referringDict(self, self.velocity); })
        .def_property_readonly("motion", [](AutoTuneResult& self) { return referringDict(self, self.motion); })
        .def_readonly("tolerances", &AutoTuneResult::tolerances)
        .def_readonly("vel_lpf_ran", &AutoTuneResult::vel_lpf_ran)
        .def_readonly("static_friction_ran", &AutoTuneResult::static_friction_ran)
        .def_readonly("firmware_pid_ran", &AutoTuneResult::firmware_pid_ran)
        .def_readonly("encoder_cal_ran", &AutoTuneResult::encoder_cal_ran)
        .def_readonly("characterize_ran", &AutoTuneResult::characterize_ran)
        .def_readonly("velocity_ran", &AutoTuneResult::velocity_ran)
        .def_readonly("motion_ran", &AutoTuneResult::motion_ran)
        .def_readonly("tolerances_ran", &AutoTuneResult::tolerances_ran);

    tavrin_bindings::class_<AutoTuner>(m, "AutoTuner",
                          "Native orchestrator that runs every tune phase in dependency order and persists results "
                          "to the live Drive / IMotor / motion-config objects.")
        .def(py::init([](norl::drive::Drive& drive, norl::odometry::IOdometry& odometry,
                         norl::motion::UnifiedMotionPidConfig& motion_pid_config) {
                 return std::make_unique<AutoTuner>(drive, odometry, motion_pid_config);
             }),
             py::arg("drive"), py::arg("odometry"), py::arg("motion_pid_config"), py::keep_alive<1, 2>(),
             py::keep_alive<1, 3>(), py::keep_alive<1, 4>(),
             "Construct an AutoTuner bound to the given drive, odometry, and motion PID config. All three references "
             "must outlive the AutoTuner.")
        .def(
            "set_confirm_callback",
            [](AutoTuner& self, std::optional<ConfirmFunction> callback) {
                if (callback) {
                    self.setConfirmCallback(PythonConfirm(std::move(*callback)));
                } else {
                    self.setConfirmCallback({});
                }
            },
            py::arg("callback"),
            "Install a callable invoked before every phase in tune_all(). The argument is a stable phase key "
            "('vel_lpf', 'static_friction', 'firmware_pid', 'encoder_cal', 'characterize:<axis>', "
            "'velocity:<axis>', 'motion:<param>', 'tolerances').")
        .def(
            "tune_all",
            [](AutoTuner& self, const AutoTuneConfig& cfg) {
                return released([&self, cfg] { return self.tuneAll(cfg); });
            },
            py::arg("cfg"),
            "Run every enabled phase in dependency order. The confirm callback (if installed) fires before each "
            "phase.")
        .def(
            "run_vel_lpf",
            [](AutoTuner& self, const VelLpfConfig& cfg) {
                return released([&self, cfg] { return self.runVelLpfPhase(cfg); });
            },
            py::arg("cfg"))
        .def(
            "run_static_friction",
            [](AutoTuner& self, const StaticFrictionConfig& cfg) {
                return released([&self, cfg] { return self.runStaticFrictionPhase(cfg); });
            },
            py::arg("cfg"))
        .def(
            "run_firmware_pid",
            [](AutoTuner& self, const FirmwarePidConfig& cfg, BemfSpeeds max_bemf_speeds) {
                return released([&self, cfg, &max_bemf_speeds] { return self.runFirmwarePidPhase(cfg, max_bemf_speeds); });
            },
            py::arg("cfg"), py::arg("max_bemf_speeds") = py::none())
        .def(
            "run_encoder_calibration",
            [](AutoTuner& self, const EncoderCalConfig& cfg) {
                return released([&self, cfg] { return self.runEncoderCalibrationPhase(cfg); });
            },
            py::arg("cfg"))
        .def(
            "run_characterize",
            [](AutoTuner& self, std::vector<std::string> axes, const CharacterizeConfig& cfg) {
                return released([&self, &axes, cfg] { return self.runCharacterizePhase(axes, cfg); });
            },
            py::arg("axes"), py::arg("cfg"))
        .def(
            "run_velocity",
            [](AutoTuner& self, std::vector<std::string> axes, std::map<std::string, double> max_velocities,
               const VelocityTuneConfig& cfg) {
                return released(
                    [&self, &axes, &max_velocities, cfg] { return self.runVelocityPhase(axes, max_velocities, cfg); });
            },
            py::arg("axes"), py::arg("max_velocities"), py::arg("cfg"))
        .def(
            "run_motion",
            [](AutoTuner& self, std::vector<std::string> params, const MotionTuneConfig& cfg) {
                return released([&self, &params, cfg] { return self.runMotionPhase(params, cfg); });
            },
            py::arg("params"), py::arg("cfg"))
        .def(
            "run_tolerances",
            [](AutoTuner& self, std::map<std::string, MotionTuneResult> motion_results,
               const MotionTuneConfig& motion_cfg, const ToleranceConfig& cfg) {
                return released([&self, &motion_results, motion_cfg, cfg] {
                    return self.runTolerancesPhase(motion_results, motion_cfg, cfg);
                });
            },
            py::arg("motion_results"), py::arg("motion_cfg"), py::arg("cfg"));
}
