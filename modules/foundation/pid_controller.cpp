/*
 * Runs one PID step per update call, keeping the integral, the filtered derivative and the
 * previous error between calls; reset returns that state to how it was before the first call.
 */
#include "foundation/pid_controller.hpp"

#include <algorithm>

namespace norl::foundation {
namespace {

// Unlike std::clamp this stays defined when a caller configures lo > hi.
double limit(double value, double lo, double hi) { return std::min(std::max(value, lo), hi); }

}  // namespace

PidController::PidController(PidConfig config) : config_(config) {}

double PidController::update(double error, double dt) {
    // With a dt of zero or less the state is kept, and only the output is recomputed from it.
    if (dt > 0.0) {
        integral_ = limit(integral_ + error * dt, config_.integral_min, config_.integral_max);
        // The first sample only records the error; the derivative stays 0 until the second.
        if (hasPrevious_) {
            const double raw = (error - previousError_) / dt;
            derivative_ = config_.d_filter_alpha * derivative_ + (1.0 - config_.d_filter_alpha) * raw;
        }
        previousError_ = error;
        hasPrevious_ = true;
    }
    const double output = config_.kp * error + config_.ki * integral_ + config_.kd * derivative_;
    return limit(output, config_.output_min, config_.output_max);
}

void PidController::reset() {
    integral_ = 0.0;
    previousError_ = 0.0;
    derivative_ = 0.0;
    hasPrevious_ = false;
}

}  // namespace norl::foundation
