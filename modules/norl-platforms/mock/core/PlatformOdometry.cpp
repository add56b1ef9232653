// Platform::createOdometry of the mock platform bundle: the odometry reads the simulated world.
#include <utility>

#include "norl-hal/src/Platform.hpp"
#include "norl-platforms/mock/core/MockOdometry.hpp"

namespace norl::hal::platform {

std::shared_ptr<odometry::IOdometry> Platform::createOdometry(std::shared_ptr<kinematics::IKinematics> kinematics) {
    return ::platform::mock::core::createMockOdometry(std::move(kinematics));
}

}  // namespace norl::hal::platform
