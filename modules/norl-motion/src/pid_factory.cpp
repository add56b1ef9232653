/*
 * Builds a new, separately owned PID controller from one of the two gain sets in the shared motion
 * settings.
 */
#include "norl-motion/src/pid_factory.hpp"

namespace norl::motion {

std::unique_ptr<foundation::PidController> createPidController(const UnifiedMotionPidConfig& config, PidType type) {
    return std::make_unique<foundation::PidController>(type == PidType::Heading ? config.heading_pid
                                                                                : config.distance_pid);
}

}  // namespace norl::motion
