/*
 * Registers the motion-PID tuning types for the autotune module. MotionTuneResult is a read-only
 * record whose repr shows each value as initial->final. MotionTuneConfig exposes every tuning and
 * scoring knob as editable. MotionTuner is built from a drive, an odometry source and a
 * UnifiedMotionPidConfig, all three kept alive with it. Each tuning call copies its config while
 * holding the interpreter lock, then releases the lock for the whole native run.
 */
#include <pybind11/stl.h>

#include <memory>
#include <string>
#include <vector>

#include "norl-autotune/src/motion_tune.hpp"
#include "repr_number.hpp"
#include "sections.hpp"

namespace py = pybind11;
using norl::autotune::MotionTuneConfig;
using norl::autotune::MotionTuner;
using norl::autotune::MotionTuneResult;

namespace {

// The docstrings use Parameters and Returns sections. kInitDoc goes with the constructor,
// kTuneParamDoc with tune_param and kTuneDoc with tune.
constexpr const char* kInitDoc =
    "Construct a MotionTuner.\n\nParameters\n----------\ndrive : Drive\n    Chassis drive controller.\nodometry : "
    "IOdometry\n    Odometry source.\npid_config : UnifiedMotionPidConfig\n    Motion PID config to tune in place.\n";
constexpr const char* kTuneParamDoc =
    "Tune a single motion PID parameter.\n\nValid param names: \"distance\", \"lateral\", \"heading\".\nUpdates "
    "pid_config in place with the best-found gains.\n\nReleases the GIL for the full tuning loop.\n\nReturns\n-------\n"
    "MotionTuneResult\n    Initial/final gains and scores.";
// Unlike kTuneParamDoc, this one describes a list of names in and a dict of results out.
constexpr const char* kTuneDoc =
    "Tune multiple motion PID parameters in sequence.\n\nValid param names: \"distance\", \"lateral\", "
    "\"heading\".\nUpdates pid_config in place with best-found gains for each.\n\nReleases the GIL for the full "
    "tuning loop.\n\nReturns\n-------\ndict[str, MotionTuneResult]\n    Map from param name to result.";

}  // namespace

// Classes are registered result, then config, then tuner, so the tuner's method signatures can
// name the first two.
void bindMotionTune(py::module_& m) {
    using R = MotionTuneResult;
    // The fields are read-only, so a script can inspect a returned record but cannot change it.
    tavrin_bindings::class_<R>(m, "MotionTuneResult", "Result of tuning a single motion PID parameter.")
        .def(py::init<>())
        .def_readonly("param_name", &R::param_name, "Parameter name: \"distance\", \"lateral\", or \"heading\".")
        .def_readonly("initial_kp", &R::initial_kp, "Proportional gain at the start of tuning.")
        .def_readonly("initial_kd", &R::initial_kd, "Derivative gain at the start of tuning.")
        .def_readonly("final_kp", &R::final_kp, "Best-found proportional gain.")
        .def_readonly("final_kd", &R::final_kd, "Best-found derivative gain.")
        .def_readonly("initial_score", &R::initial_score, "Composite score of the initial (seed) trial.")
        .def_readonly("final_score", &R::final_score, "Composite score of the best-found gains.")
        .def_readonly("iterations", &R::iterations, "Number of Hooke-Jeeves iterations performed.")
        .def("__repr__", [](const R& self) {
            // Floats go through reprNumber and the integer iteration count through std::to_string.
            // This gives text of the form MotionTuneResult(param="heading", kp=a->b, kd=c->d,
            // score=e->f, iters=n).
            return "MotionTuneResult(param=\"" + self.param_name + "\", kp=" + reprNumber(self.initial_kp) + "->" +
                   reprNumber(self.final_kp) + ", kd=" + reprNumber(self.initial_kd) + "->" +
                   reprNumber(self.final_kd) + ", score=" + reprNumber(self.initial_score) + "->" +
                   reprNumber(self.final_score) + ", iters=" + std::to_string(self.iterations) + ")";
        });

    using C = MotionTuneConfig;
    // Every field is read-write and starts at the value the native default constructor gives it.
    tavrin_bindings::class_<C>(m, "MotionTuneConfig", "Configuration for the MotionTuner.")
        .def(py::init<>())
        .def_readwrite("sample_hz", &C::sample_hz, "Update loop rate (Hz).")
        .def_readwrite("settle_s", &C::settle_s, "Post-trial settle time (s).")
        .def_readwrite("max_iterations", &C::max_iterations, "Maximum Hooke-Jeeves iterations.")
        .def_readwrite("initial_delta_frac", &C::initial_delta_frac, "Fraction of initial gain for first delta.")
        .def_readwrite("min_delta", &C::min_delta, "Minimum delta before stopping.")
        .def_readwrite("delta_shrink", &C::delta_shrink, "Factor to shrink deltas on no improvement.")
        .def_readwrite("linear_test_distance_m", &C::linear_test_distance_m, "Fallback linear test distance (m).")
        .def_readwrite("turn_test_angle_deg", &C::turn_test_angle_deg, "Turn test angle (degrees).")
        .def_readwrite("motion_timeout_s", &C::motion_timeout_s, "Maximum trial duration (s).")
        .def_readwrite("min_timeout_s", &C::min_timeout_s, "Minimum computed timeout (s).")
        .def_readwrite("stuck_timeout_s", &C::stuck_timeout_s, "Time without progress to declare stuck (s).")
        .def_readwrite("stuck_linear_progress_m", &C::stuck_linear_progress_m,
                       "Linear progress threshold for stuck detection (m).")
        .def_readwrite("stuck_angular_progress_deg", &C::stuck_angular_progress_deg,
                       "Angular progress threshold for stuck detection (degrees).")
        .def_readwrite("primary_speed_scale", &C::primary_speed_scale, "Speed scale for trial motions (0\u20131).")
        .def_readwrite("min_linear_distance_m", &C::min_linear_distance_m, "Minimum clamped test distance (m).")
        .def_readwrite("max_linear_distance_m", &C::max_linear_distance_m, "Maximum clamped test distance (m).")
        .def_readwrite("score_settle_weight", &C::score_settle_weight, "Weight on settle time in the composite score.")
        .def_readwrite("score_overshoot_weight", &C::score_overshoot_weight,
                       "Weight on overshoot in the composite score.")
        .def_readwrite("score_error_weight", &C::score_error_weight, "Weight on final error in the composite score.")
        .def_readwrite("score_timeout_penalty", &C::score_timeout_penalty, "Score returned on timeout or stuck trial.")
        .def_readwrite("score_constraint_breach_base", &C::score_constraint_breach_base,
                       "Base penalty added when a soft limit is breached.")
        .def_readwrite("linear_overshoot_soft_m", &C::linear_overshoot_soft_m,
                       "Soft overshoot limit for linear trials (m).")
        .def_readwrite("linear_final_error_soft_m", &C::linear_final_error_soft_m,
                       "Soft final-error limit for linear trials (m).")
        .def_readwrite("turn_overshoot_soft_rad", &C::turn_overshoot_soft_rad,
                       "Soft overshoot limit for turn trials (rad).")
        .def_readwrite("turn_final_error_soft_rad", &C::turn_final_error_soft_rad,
                       "Soft final-error limit for turn trials (rad).")
        .def_readwrite("score_linear_overshoot_breach_per_m", &C::score_linear_overshoot_breach_per_m,
                       "Penalty rate for linear overshoot breach (score/m).")
        .def_readwrite("score_linear_error_breach_per_m", &C::score_linear_error_breach_per_m,
                       "Penalty rate for linear error breach (score/m).")
        .def_readwrite("score_turn_overshoot_breach_per_rad", &C::score_turn_overshoot_breach_per_rad,
                       "Penalty rate for turn overshoot breach (score/rad).")
        .def_readwrite("score_turn_error_breach_per_rad", &C::score_turn_error_breach_per_rad,
                       "Penalty rate for turn error breach (score/rad).");

    // The native tuner is owned through the std::unique_ptr returned from the init factory.
    tavrin_bindings::class_<MotionTuner>(m, "MotionTuner", "Hooke-Jeeves coordinate-descent motion PID tuner.")
        .def(py::init([](norl::drive::Drive& drive, norl::odometry::IOdometry& odometry,
                         norl::motion::UnifiedMotionPidConfig& pid_config) {
                 // none(false) on each argument makes a None fail argument matching, so Python
                 // raises TypeError instead of reaching the reference parameters. keep_alive<1,
                 // 2>, <1, 3> and <1, 4> tie drive, odometry and pid_config to the tuner's
                 // lifetime.
                 return std::make_unique<MotionTuner>(drive, odometry, pid_config);
             }),
             py::arg("drive").none(false), py::arg("odometry").none(false), py::arg("pid_config").none(false),
             py::keep_alive<1, 2>(), py::keep_alive<1, 3>(), py::keep_alive<1, 4>(), kInitDoc)
        .def(
            "tune_param",
            [](MotionTuner& self, const std::string& param_name, const MotionTuneConfig& cfg) {
                // Copied under the lock, because Python threads may write the bound config once
                // release below drops it.
                const MotionTuneConfig config = cfg;
                // The guard restores the lock when the lambda returns, before the MotionTuneResult
                // is converted.
                tavrin_bindings::release_gil release;
                // param_name is already a converted std::string, so it needs no extra copy. Which
                // names tuneParam accepts is decided natively.
                return self.tuneParam(param_name, config);
            },
            py::arg("param_name"), py::arg("cfg").none(false), kTuneParamDoc)
        .def(
            "tune",
            [](MotionTuner& self, const std::vector<std::string>& params, const MotionTuneConfig& cfg) {
                // The list conversion builds params as a new vector and cfg is copied here, so the
                // unlocked loop owns both inputs.
                const MotionTuneConfig config = cfg;
                tavrin_bindings::release_gil release;
                // The result is converted to Python after the guard has restored the lock.
                return self.tune(params, config);
            },
            py::arg("params"), py::arg("cfg").none(false), kTuneDoc);
}
