#pragma once

namespace norl::motion {

// One step of a trapezoidal velocity profile with separate acceleration and
// deceleration limits. Stateless: the caller keeps the current setpoint.
class TrapezoidalProfile {
public:
    struct Constraints {
        double max_velocity = 0.0;      // > 0, per second
        double max_acceleration = 0.0;  // > 0, per second^2, used while speeding up
        double max_deceleration = 0.0;  // >= 0, per second^2, used while slowing down; 0: same as max_acceleration
    };

    struct State {
        double position = 0.0;
        double velocity = 0.0;
    };

    // The state the profile reaches `dt` seconds after `current` on its way to `goal`.
    // Throws std::invalid_argument when the constraints are not usable.
    static State calculate(const State& current, const State& goal, const Constraints& constraints, double dt);
};

}  // namespace norl::motion
