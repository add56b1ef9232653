#pragma once

#include <cstdint>
#include <vector>

namespace norl::kinematics {

// What a kinematics object commanded: wheel angular velocities in rad/s in wheel
// order (after desaturation) and whether they had to be scaled down.
struct MotorCommands {
    std::vector<double> wheelSpeeds;
    bool saturated = false;
    std::int32_t status = 0;  // always 0 in this build
};

}  // namespace norl::kinematics
