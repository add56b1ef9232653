#pragma once

#include "foundation/records.hpp"

namespace norl::drive {

// Gains of the three chassis velocity loops, one block per axis (m/s or rad/s in).
struct ChassisVelocityControlConfig {
    struct Axis {
        foundation::PidGains pid;
        foundation::Feedforward ff;
    };
    Axis vx;
    Axis vy;
    Axis wz;
};

}  // namespace norl::drive
