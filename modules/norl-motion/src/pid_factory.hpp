#pragma once

#include <memory>

#include "foundation/pid_controller.hpp"
#include "norl-motion/src/unified_motion_pid_config.hpp"

namespace norl::motion {

// A new controller from `heading_pid` for PidType::Heading, from `distance_pid` otherwise.
std::unique_ptr<foundation::PidController> createPidController(const UnifiedMotionPidConfig& config, PidType type);

}  // namespace norl::motion
