#pragma once

#include <map>
#include <string>

#include "norl-autotune/src/motion_tune.hpp"
#include "norl-motion/src/unified_motion_pid_config.hpp"

namespace norl::autotune {

struct ToleranceConfig {
    double margin_factor = 1.5;
    double min_distance_tolerance_m = 0.005;
    double max_distance_tolerance_m = 0.05;
    double min_angle_tolerance_rad = 0.017;
    double max_angle_tolerance_rad = 0.087;
};

struct ToleranceResult {
    double derived_distance_tolerance_m = 0.01;
    double derived_angle_tolerance_rad = 0.035;
    bool distance_updated = false;
    bool angle_updated = false;
};

// Refuses (std::invalid_argument) a margin or bound that is not finite.
void checkToleranceConfig(const ToleranceConfig& cfg);

// Sets the motions' finishing tolerances from the final scores of a motion tuning run,
// within the configured bounds. No motion, no waiting. Settings that are not finite are
// refused before anything changes; a tolerance whose error estimate is NaN stays.
ToleranceResult deriveTolerances(const std::map<std::string, MotionTuneResult>& tune_results,
                                 const MotionTuneConfig& tune_config, motion::UnifiedMotionPidConfig& motion_config,
                                 const ToleranceConfig& cfg);

}  // namespace norl::autotune
