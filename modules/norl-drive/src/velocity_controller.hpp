#pragma once

#include "foundation/records.hpp"

namespace norl::drive {

// One chassis-axis velocity loop: PID with the derivative on the low-passed
// measurement, static/velocity/acceleration feedforward, an output clip and
// back-calculation anti-windup.
class VelocityController {
public:
    VelocityController(foundation::PidGains gains, foundation::Feedforward ff);

    // One loop step. `limit` clips the output to [-|limit|, |limit|]; when `saturated`
    // is given it receives whether the output was clipped.
    double compute(double setpoint, double setpointAccel, double measurement, double dt, double limit,
                   bool* saturated);

    void setGains(const foundation::PidGains& gains) { gains_ = gains; }
    void setFF(const foundation::Feedforward& ff) { ff_ = ff; }
    void reset();

    double integral() const { return integral_; }
    double filteredDerivative() const { return filteredDerivative_; }

private:
    foundation::PidGains gains_;
    foundation::Feedforward ff_;
    double integral_ = 0.0;
    double prevMeasurement_ = 0.0;
    double filteredDerivative_ = 0.0;
    double derivativeAlpha_ = 0.3;
    double backCalcGain_ = 0.4;
};

}  // namespace norl::drive
