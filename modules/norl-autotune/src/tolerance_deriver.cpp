#include "norl-autotune/src/tolerance_deriver.hpp"

#include "foundation/logging.hpp"
#include "norl-autotune/src/tuner_checks.hpp"

namespace norl::autotune {

namespace {
constexpr const char* kSource = "modules/norl-autotune/src/tolerance_deriver";

// The tolerance for one error estimate: the estimate with its margin, within the bounds.
double derive(const char* what, const char* unit, double estimate, double margin, double lo, double hi) {
    const double tolerance = clampLowFirst(margin * estimate, lo, hi);
    logging::info(kSource,
                  "[ToleranceDeriver] {}: error_est={:.4f}{} -> tolerance={:.4f}{} (margin x{:.2f}, clamped to [{:.4f}, "
                  "{:.4f}])",
                  what, estimate, unit, tolerance, unit, margin, lo, hi);
    return tolerance;
}

}  // namespace

ToleranceResult deriveTolerances(const std::map<std::string, MotionTuneResult>& tune_results,
                                 const MotionTuneConfig& tune_config, motion::UnifiedMotionPidConfig& motion_config,
                                 const ToleranceConfig& cfg) {
    ToleranceResult result{motion_config.distance_tolerance_m, motion_config.heading_tolerance_rad, false, false};
    const double weight = tune_config.score_error_weight + 1e-9;

    const auto distance = tune_results.find("distance");
    const auto lateral = tune_results.find("lateral");
    const auto heading = tune_results.find("heading");

    double estimate = 0.0;
    if (distance != tune_results.end() && distance->second.final_score / weight > 0.0) {
        estimate = distance->second.final_score / weight;
    }
    if (lateral != tune_results.end() && lateral->second.final_score / weight > estimate) {
        estimate = lateral->second.final_score / weight;
    }
    if (distance != tune_results.end() || lateral != tune_results.end()) {
        result.derived_distance_tolerance_m = motion_config.distance_tolerance_m = derive(
            "distance", "m", estimate, cfg.margin_factor, cfg.min_distance_tolerance_m, cfg.max_distance_tolerance_m);
        result.distance_updated = true;
    }
    if (heading != tune_results.end()) {
        result.derived_angle_tolerance_rad = motion_config.heading_tolerance_rad =
            derive("heading", "rad", heading->second.final_score / weight, cfg.margin_factor,
                   cfg.min_angle_tolerance_rad, cfg.max_angle_tolerance_rad);
        result.angle_updated = true;
    }
    if (!result.distance_updated && !result.angle_updated) {
        logging::warn(kSource, "[ToleranceDeriver] No usable tune_results — config unchanged");
    }
    return result;
}

}  // namespace norl::autotune
