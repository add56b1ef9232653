#pragma once

#include "foundation/api.hpp"
#include "foundation/records.hpp"

namespace norl::foundation {

// Textbook PID: u = kp*e + ki*integral(e) + kd*de/dt, with the integral clamped to
// [integral_min, integral_max], the derivative low-passed by d_filter_alpha and the
// output clamped to [output_min, output_max].
class TAVRIN_API PidController {
public:
    explicit PidController(PidConfig config = {});

    double update(double error, double dt);
    void reset();

    const PidConfig& config() const { return config_; }

private:
    PidConfig config_;
    double integral_ = 0.0;
    double previousError_ = 0.0;
    double derivative_ = 0.0;
    bool hasPrevious_ = false;
};

}  // namespace norl::foundation
