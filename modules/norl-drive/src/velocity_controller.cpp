#include "norl-drive/src/velocity_controller.hpp"

#include <cmath>

namespace norl::drive {

VelocityController::VelocityController(foundation::PidGains gains, foundation::Feedforward ff)
    : gains_(gains), ff_(ff) {}

double VelocityController::compute(double setpoint, double setpointAccel, double measurement, double dt, double limit,
                                   bool* saturated) {
    const double rawDerivative = dt > 0.0 ? (measurement - prevMeasurement_) / dt : 0.0;
    prevMeasurement_ = measurement;
    filteredDerivative_ += derivativeAlpha_ * (rawDerivative - filteredDerivative_);

    double staticTerm = 0.0;
    if (setpoint != 0.0) {
        staticTerm = setpoint > 0.0 ? ff_.ks : -ff_.ks;
    }
    const double feedforward = ff_.ka * setpointAccel + (ff_.kv * setpoint + staticTerm);
    const double error = setpoint - measurement;
    const double unclipped =
        gains_.ki * integral_ + (gains_.kp * error + feedforward) - gains_.kd * filteredDerivative_;

    // Written without std::min so that an output that is not a number stays one instead of
    // becoming the limit.
    const double bound = std::fabs(limit);
    const double output = unclipped < -bound ? -bound : (unclipped > bound ? bound : unclipped);
    const bool clipped = output != unclipped;
    if (saturated != nullptr) {
        *saturated = clipped;
    }

    // Anti-windup: integrate only while unclipped or while the error leads back out of
    // saturation, and bleed the clipped excess into the integral.
    if (dt > 0.0 && gains_.ki > 0.0 && (!clipped || error * (output - unclipped) > 0.0)) {
        integral_ += (error + backCalcGain_ * (output - unclipped)) * dt;
    }
    return output;
}

void VelocityController::reset() {
    integral_ = 0.0;
    prevMeasurement_ = 0.0;
    filteredDerivative_ = 0.0;
}

}  // namespace norl::drive
