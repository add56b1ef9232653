#pragma once

#include <cstdint>

#include "foundation/records.hpp"
#include "norl-motion/src/trapezoidal_profile.hpp"

namespace norl::motion {

// The one record of motion settings: read by the motions at construction and on every
// update, rewritten in place by the tuners. The defaults suit a small two-wheel robot.
struct UnifiedMotionPidConfig {
    // Position loop of straight and sideways motions: error in m, output in m/s.
    foundation::PidConfig distance_pid{2.0, 0.0, 0.0};
    // Heading hold of the linear motion and position loop of the turn: rad in, rad/s out.
    foundation::PidConfig heading_pid{3.0, 0.0, 0.0};
    // Gain on the profile's setpoint velocity, added to the loop outputs.
    double velocity_ff = 1.0;

    // Derating of the linear motion while the wheels saturate with a large heading error,
    // and recovery once they no longer do.
    double linear_derate_factor = 0.9;
    double min_linear_scale = 0.3;
    double linear_recover_step = 0.05;
    double heading_derate_factor = 0.9;
    double min_heading_scale = 0.5;
    double heading_recover_step = 0.05;
    std::int32_t recover_cycles = 10;
    double recover_below_scale = 1.0;

    double distance_tolerance_m = 0.01;
    double heading_tolerance_rad = 0.035;
    double derate_heading_error_rad = 0.15;
    double recover_heading_error_rad = 0.05;

    TrapezoidalProfile::Constraints forward_limits{0.3, 0.6, 0.6};
    TrapezoidalProfile::Constraints lateral_limits{0.3, 0.6, 0.6};
    TrapezoidalProfile::Constraints angular_limits{2.0, 4.0, 4.0};
};

enum class PidType : int { Distance = 0, Heading = 1 };

}  // namespace norl::motion
