/*
 * Carries out the profiled loop step. With continuous input, goal and setpoint are first brought
 * within half a circle of the measurement, so both the profile and the error take the short way
 * round.
 */
#include "norl-motion/src/profiled_pid_controller.hpp"

#include <cmath>

namespace norl::motion {

ProfiledPidController::ProfiledPidController(const foundation::PidConfig& config, double velocityFf,
                                             const Constraints& constraints)
    : config_(config), velocityFf_(velocityFf), constraints_(constraints), pid_(config_) {}

void ProfiledPidController::enableContinuousInput(double minimum, double maximum) {
    continuous_ = true;
    minimumInput_ = minimum;
    maximumInput_ = maximum;
}

double ProfiledPidController::calculate(double measurement, double dt) {
    // The negated test also sends a NaN dt to the early return, leaving profile and PID state
    // untouched.
    if (!(dt > 0.0)) {
        return 0.0;
    }
    const double half = (maximumInput_ - minimumInput_) / 2.0;
    const auto wrap = [width = 2.0 * half](double x) {
        double r = std::fmod(x, width);
        return r < 0.0 ? r + width : r;
    };
    if (continuous_) {
        // Move goal and setpoint onto the turn of the circle nearest the measurement.
        goal_.position = wrap(goal_.position - measurement + half) - half + measurement;
        setpoint_.position = wrap(setpoint_.position - measurement + half) - half + measurement;
    }
    setpoint_ = TrapezoidalProfile::calculate(setpoint_, goal_, constraints_, dt);
    double error = setpoint_.position - measurement;
    if (continuous_) {
        // The profile itself runs unwrapped, so the error is wrapped again to lie within [-half,
        // half).
        error = wrap(error + half) - half;
    }
    return pid_.update(error, dt) + velocityFf_ * setpoint_.velocity;
}

}  // namespace norl::motion
