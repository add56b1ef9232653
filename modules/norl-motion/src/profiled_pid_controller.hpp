#pragma once

#include "foundation/pid_controller.hpp"
#include "foundation/records.hpp"
#include "norl-motion/src/trapezoidal_profile.hpp"

namespace norl::motion {

// Position loop around a moving trapezoidal setpoint: each step advances the profile,
// runs the PID on the distance between setpoint and measurement and adds a
// feedforward on the setpoint velocity. The owner sets goal and setpoint and resets
// the inner PID when a motion starts.
class ProfiledPidController {
public:
    using State = TrapezoidalProfile::State;
    using Constraints = TrapezoidalProfile::Constraints;

    ProfiledPidController(const foundation::PidConfig& config, double velocityFf, const Constraints& constraints);

    // Advances the profile by dt and returns the command; dt <= 0 returns 0 and changes nothing.
    double calculate(double measurement, double dt);

    void setGoal(const State& goal) { goal_ = goal; }
    const State& goal() const { return goal_; }
    void setSetpoint(const State& setpoint) { setpoint_ = setpoint; }
    const State& setpoint() const { return setpoint_; }
    const Constraints& constraints() const { return constraints_; }
    double velocityFf() const { return velocityFf_; }
    foundation::PidController& pid() { return pid_; }

    // Treats positions as angles on a circle of width (maximum - minimum).
    void enableContinuousInput(double minimum, double maximum);
    void disableContinuousInput() { continuous_ = false; }

private:
    foundation::PidConfig config_;
    double velocityFf_;
    Constraints constraints_;
    foundation::PidController pid_;
    State goal_;
    State setpoint_;
    bool continuous_ = false;
    double minimumInput_ = 0.0;
    double maximumInput_ = 0.0;
};

}  // namespace norl::motion
