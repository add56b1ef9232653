// AutoTuneConfig, AutoTuneResult and AutoTuner: the whole pipeline for Python.
#include <pybind11/stl.h>
#include <pybind11/typing.h>

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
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

// A read-only dict field of AutoTuneResult: each read is a new dict whose values refer to the
// records inside the result and keep it alive. Its signature names the key and value types.
template <typename Key, typename Value>
void defReferringDict(tavrin_bindings::class_<AutoTuneResult>& cls, const char* name,
                      std::map<Key, Value> AutoTuneResult::*records) {
    using PyKey = std::conditional_t<std::is_same_v<Key, std::string>, py::str, py::int_>;
    const auto read = [records](AutoTuneResult& self) {
        const py::object parent = py::cast(&self, py::return_value_policy::reference);
        py::typing::Dict<PyKey, Value> out;
        for (auto& [key, record] : self.*records) {
            out[py::cast(key)] = py::cast(&record, py::return_value_policy::reference_internal, parent);
        }
        return out;
    };
    cls.def_property_readonly(name, py::cpp_function(read, py::is_method(cls)));
}

// The Python callable that confirms the phases of one tuner. The tuner's native callback is
// set once, when the tuner is built, to a ConfirmForwarder sharing this slot; replacing the
// Python callable changes only the slot, under the interpreter lock, so the engine's copy of
// its callback never races with a replacement from another thread. The slot is the tuner's
// only reference to a Python object, which the garbage collector sees through the tuner's
// traverse and clear functions.
struct ConfirmSlot {
    py::object callable;             // guarded by the interpreter lock; null when none is set
    std::atomic<bool> set{false};    // whether `callable` is set, read without the lock

    ConfirmSlot() = default;
    ConfirmSlot(const ConfirmSlot&) = delete;
    ConfirmSlot& operator=(const ConfirmSlot&) = delete;
    ~ConfirmSlot() {
        if (callable) {
            tavrin_bindings::acquire_gil gil;
            callable = py::object();
        }
    }

    void replace(py::object next) {  // with the interpreter lock held
        py::object previous = std::move(callable);
        callable = std::move(next);
        set = static_cast<bool>(callable);
        // `previous` goes last: freeing it may run Python code that replaces the callable again.
    }
};

// The engine calls this without the interpreter lock; it takes the lock only when a Python
// callable is set. An exception the callable raises leaves the call and ends the tuning.
class ConfirmForwarder {
public:
    ConfirmForwarder() : slot_(std::make_shared<ConfirmSlot>()) {}

    void operator()(const std::string& phase_key) const {
        if (!slot_->set) {
            return;
        }
        tavrin_bindings::acquire_gil gil;
        const py::object callable = slot_->callable;  // the callable may replace itself
        if (callable) {
            tavrin_bindings::call_python(callable, phase_key);
        }
    }

    ConfirmSlot& slot() const { return *slot_; }

private:
    std::shared_ptr<ConfirmSlot> slot_;
};

ConfirmSlot* confirmSlot(const AutoTuner& tuner) {
    const auto* forwarder = tuner.confirmCallback().target<ConfirmForwarder>();
    return forwarder ? &forwarder->slot() : nullptr;
}

// The confirm slot of an AutoTuner object, or null while its constructor has not run.
ConfirmSlot* confirmSlot(PyObject* self) {
    const py::detail::value_and_holder v_h = reinterpret_cast<py::detail::instance*>(self)->get_value_and_holder();
    return v_h && v_h.holder_constructed() ? confirmSlot(*v_h.value_ptr<AutoTuner>()) : nullptr;
}

// Lets the garbage collector find cycles through the confirm callable (a callback that
// refers to its own tuner) and break them.
void collectThroughConfirmSlot(PyHeapTypeObject* heap_type) {
    PyTypeObject* type = &heap_type->ht_type;
    type->tp_flags |= Py_TPFLAGS_HAVE_GC;
    type->tp_traverse = [](PyObject* self, visitproc visit, void* arg) -> int {
        Py_VISIT(Py_TYPE(self));
        if (ConfirmSlot* slot = confirmSlot(self)) {
            Py_VISIT(slot->callable.ptr());
        }
        return 0;
    };
    type->tp_clear = [](PyObject* self) -> int {
        if (ConfirmSlot* slot = confirmSlot(self)) {
            slot->replace(py::object());
        }
        return 0;
    };
}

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

    tavrin_bindings::class_<AutoTuneResult> result(m, "AutoTuneResult",
                                                   "Aggregated results from the full auto-tune pipeline.");
    result.def(py::init<>());
    defReferringDict(result, "vel_lpf", &AutoTuneResult::vel_lpf);
    defReferringDict(result, "static_friction", &AutoTuneResult::static_friction);
    defReferringDict(result, "firmware_pid", &AutoTuneResult::firmware_pid);
    result.def_readonly("encoder_cal", &AutoTuneResult::encoder_cal);
    defReferringDict(result, "characterize", &AutoTuneResult::characterize);
    defReferringDict(result, "velocity", &AutoTuneResult::velocity);
    defReferringDict(result, "motion", &AutoTuneResult::motion);
    result.def_readonly("tolerances", &AutoTuneResult::tolerances)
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
                          "to the live Drive / IMotor / motion-config objects.",
                          py::custom_type_setup(collectThroughConfirmSlot))
        .def(py::init([](norl::drive::Drive& drive, norl::odometry::IOdometry& odometry,
                         norl::motion::UnifiedMotionPidConfig& motion_pid_config) {
                 auto tuner = std::make_unique<AutoTuner>(drive, odometry, motion_pid_config);
                 tuner->setConfirmCallback(ConfirmForwarder());
                 return tuner;
             }),
             py::arg("drive"), py::arg("odometry"), py::arg("motion_pid_config"), py::keep_alive<1, 2>(),
             py::keep_alive<1, 3>(), py::keep_alive<1, 4>(),
             "Construct an AutoTuner bound to the given drive, odometry, and motion PID config. All three references "
             "must outlive the AutoTuner.")
        .def(
            "set_confirm_callback",
            [](AutoTuner& self, std::optional<ConfirmFunction> callback) {
                ConfirmSlot* slot = confirmSlot(self);
                if (slot == nullptr) {
                    throw std::logic_error("AutoTuner without its confirm forwarder");
                }
                slot->replace(callback ? py::object(std::move(*callback)) : py::object());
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
