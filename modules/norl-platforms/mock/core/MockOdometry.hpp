#pragma once

#include <memory>

#include "foundation/api.hpp"
#include "norl-kinematics/IKinematics.hpp"
#include "norl-odometry/IOdometry.hpp"

namespace platform::mock::core {

// The mock platform's odometry: it reports the pose of the simulated world's robot
// (metres, relative to the platform's origin) instead of dead reckoning. `kinematics` is
// held for the odometry's lifetime and never called; an empty pointer is accepted.
TAVRIN_API std::shared_ptr<norl::odometry::IOdometry> createMockOdometry(
    std::shared_ptr<norl::kinematics::IKinematics> kinematics);

}  // namespace platform::mock::core
