#include "norl-autotune/src/tolerance_deriver.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <fmt/format.h>

#include "foundation/logging.hpp"
#include "norl-autotune/src/tuner_checks.hpp"

namespace norl::autotune {

namespace {
constexpr const char* kSource = "modules/norl-autotune/src/tolerance_deriver";

// One of the two tolerances: its name and unit in the log, its bounds, and where it goes.
struct Tolerance {
    const char* what;
    const char* unit;
    double lo, hi;
    double& setting;
    double& derived;
    bool& updated;
};

// Sets the tolerance from one error estimate: the estimate with its margin, within the bounds
// (an infinite one gives a bound). An estimate that is not a number (a score that is not, or
// a zero score over an error weight of -1e-9 that leaves nothing to divide by) says nothing
// about the error: the tolerance stays as it was.
void setTolerance(const Tolerance& t, double estimate, double margin) {
    const double wanted = margin * estimate;
    if (std::isnan(wanted)) {
        logging::warn(kSource, "[ToleranceDeriver] {}: error estimate is NaN — tolerance unchanged", t.what);
        return;
    }
    const double tolerance = clampLowFirst(wanted, t.lo, t.hi);
    logging::info(kSource,
                  "[ToleranceDeriver] {}: error_est={:.4f}{} -> tolerance={:.4f}{} (margin x{:.2f}, clamped to [{:.4f}, "
                  "{:.4f}])",
                  t.what, estimate, t.unit, tolerance, t.unit, margin, t.lo, t.hi);
    t.derived = t.setting = tolerance;
    t.updated = true;
}

// The larger of the present estimates (a quotient that is not positive counts as 0), or NaN
// when one of them is not a number.
double distanceEstimate(const MotionTuneResult* distance, const MotionTuneResult* lateral, double weight) {
    double estimate = 0.0;
    for (const MotionTuneResult* entry : {distance, lateral}) {
        if (entry == nullptr) {
            continue;
        }
        const double quotient = entry->final_score / weight;
        if (std::isnan(quotient)) {
            return quotient;
        }
        estimate = std::max(estimate, quotient);
    }
    return estimate;
}

const MotionTuneResult* entry(const std::map<std::string, MotionTuneResult>& results, const char* name) {
    const auto found = results.find(name);
    return found == results.end() ? nullptr : &found->second;
}

}  // namespace

void checkToleranceConfig(const ToleranceConfig& cfg) {
    requireFinite(cfg.margin_factor, "margin_factor");
    requireFinite(cfg.min_distance_tolerance_m, "min_distance_tolerance_m");
    requireFinite(cfg.max_distance_tolerance_m, "max_distance_tolerance_m");
    requireFinite(cfg.min_angle_tolerance_rad, "min_angle_tolerance_rad");
    requireFinite(cfg.max_angle_tolerance_rad, "max_angle_tolerance_rad");
    // A minimum above its maximum would put the minimum in place of every derived tolerance.
    auto requireOrdered = [](double lo, double hi, const char* loName, const char* hiName) {
        if (lo > hi) {
            throw std::invalid_argument(fmt::format("{} must not exceed {} (got {} > {})", loName, hiName, lo, hi));
        }
    };
    requireOrdered(cfg.min_distance_tolerance_m, cfg.max_distance_tolerance_m, "min_distance_tolerance_m",
                   "max_distance_tolerance_m");
    requireOrdered(cfg.min_angle_tolerance_rad, cfg.max_angle_tolerance_rad, "min_angle_tolerance_rad",
                   "max_angle_tolerance_rad");
}

ToleranceResult deriveTolerances(const std::map<std::string, MotionTuneResult>& tune_results,
                                 const MotionTuneConfig& tune_config, motion::UnifiedMotionPidConfig& motion_config,
                                 const ToleranceConfig& cfg) {
    checkToleranceConfig(cfg);
    ToleranceResult result{motion_config.distance_tolerance_m, motion_config.heading_tolerance_rad, false, false};
    const double weight = tune_config.score_error_weight + 1e-9;

    const MotionTuneResult* distance = entry(tune_results, "distance");
    const MotionTuneResult* lateral = entry(tune_results, "lateral");
    const MotionTuneResult* heading = entry(tune_results, "heading");

    if (distance != nullptr || lateral != nullptr) {
        setTolerance({"distance", "m", cfg.min_distance_tolerance_m, cfg.max_distance_tolerance_m,
                      motion_config.distance_tolerance_m, result.derived_distance_tolerance_m, result.distance_updated},
                     distanceEstimate(distance, lateral, weight), cfg.margin_factor);
    }
    if (heading != nullptr) {
        setTolerance({"heading", "rad", cfg.min_angle_tolerance_rad, cfg.max_angle_tolerance_rad,
                      motion_config.heading_tolerance_rad, result.derived_angle_tolerance_rad, result.angle_updated},
                     heading->final_score / weight, cfg.margin_factor);
    }
    if (!result.distance_updated && !result.angle_updated) {
        logging::warn(kSource, "[ToleranceDeriver] No usable tune_results — config unchanged");
    }
    return result;
}

}  // namespace norl::autotune
