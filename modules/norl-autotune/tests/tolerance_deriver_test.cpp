/*
 * Checks how deriveTolerances turns motion-tuning scores into the distance and heading tolerances
 * of the motion PID settings. Each final score divided by the score error weight gives an error
 * estimate. The margin factor widens it, and the configured bounds clamp it. The distance
 * tolerance uses the larger of the distance and lateral estimates. The tests trace ordinary,
 * degenerate and non-finite inputs, the log lines, and the settings the deriver refuses before
 * writing anything.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/logging.hpp"
#include "norl-autotune/src/tolerance_deriver.hpp"

using norl::autotune::deriveTolerances;
using norl::autotune::MotionTuneConfig;
using norl::autotune::MotionTuneResult;
using norl::autotune::ToleranceConfig;
using norl::autotune::ToleranceResult;
using norl::motion::UnifiedMotionPidConfig;

namespace {

// A tuning result that carries only a final score, the one input these cases vary.
MotionTuneResult scored(double finalScore) {
    MotionTuneResult r;
    r.final_score = finalScore;
    return r;
}

TEST(ToleranceDeriverTest, DerivesClampedTolerancesFromTheFinalScores) {
    struct Case {
        std::map<std::string, double> scores;
        double errorWeight;
        double distance, angle;  // expected tolerances; -1 leaves the setting as it was
    };
    const double nan = std::nan("");
    const double inf = std::numeric_limits<double>::infinity();
    // The expectations fit an estimate of score / (weight + 1e-9), times a margin of 1.5, clamped
    // to [0.005, 0.05] m and [0.017, 0.087] rad. For example, 0.05 / 5 = 0.01 m becomes 0.015 m.
    // Weight 0 divides by 1e-9, and weight -1e-9 divides by 0, which gives infinity or, for 0 / 0,
    // NaN.
    const Case cases[] = {
        {{{"distance", 0.05}}, 5.0, 0.015, -1},                  // estimate 0.01 m
        {{{"distance", 0.05}, {"lateral", 0.2}}, 5.0, 0.05, -1},  // lateral's 0.04 m wins, capped
        {{{"lateral", 0.01}, {"distance", 0.05}}, 5.0, 0.015, -1},  // the larger estimate wins
        {{{"heading", 0.1}}, 5.0, -1, 0.03},                     // 0.02 rad
        {{{"distance", 0.001}, {"heading", 0.001}}, 5.0, 0.005, 0.017},  // raised to the minimums
        {{{"distance", -3.0}}, 5.0, 0.005, -1},                  // a negative quotient counts as 0
        {{{"heading", -3.0}}, 5.0, -1, 0.017},
        {{{"distance", 1e-6}, {"heading", 1e-6}}, 0.0, 0.05, 0.087},  // weight 0: divided by 1e-9
        {{{"distance", 0.2}, {"heading", 0.2}}, 10.0, 0.03, 0.03},
        {{{"spin", 0.05}}, 5.0, -1, -1},  // other names are ignored
        {{}, 5.0, -1, -1},
        // An infinite estimate gives a bound, as a weight of 0 does.
        {{{"distance", 0.05}, {"heading", 0.1}}, -1e-9, 0.05, 0.087},  // the divisor is 0
        {{{"distance", 0.05}, {"lateral", -inf}}, 5.0, 0.015, -1},      // counts as 0
        {{{"distance", -inf}, {"heading", -inf}}, 5.0, 0.005, 0.017},
        {{{"distance", 0.05}, {"heading", inf}}, 5.0, 0.015, 0.087},
        {{{"lateral", inf}}, 5.0, 0.05, -1},
        // An estimate that is not a number leaves its tolerance as it was.
        {{{"distance", 0.0}, {"heading", 0.0}}, -1e-9, -1, -1},  // 0 / 0
        {{{"distance", 0.05}, {"heading", 0.1}}, nan, -1, -1},
        {{{"distance", nan}, {"lateral", 0.2}}, 5.0, -1, -1},
    };
    for (const Case& c : cases) {
        // std::map orders the names, so the order in which a case lists them has no effect on the
        // result.
        std::map<std::string, MotionTuneResult> results;
        for (const auto& [name, score] : c.scores) {
            results[name] = scored(score);
        }
        MotionTuneConfig tuning;
        tuning.score_error_weight = c.errorWeight;
        UnifiedMotionPidConfig motion;
        // Starting values the deriver must leave in place for a tolerance it cannot update; the
        // checks below fall back to them.
        motion.distance_tolerance_m = 0.02;
        motion.heading_tolerance_rad = 0.05;
        logging::ScopedCapture capture;

        const ToleranceResult r = deriveTolerances(results, tuning, motion, ToleranceConfig{});

        const std::string label = ::testing::PrintToString(c.scores);
        EXPECT_EQ(r.distance_updated, c.distance >= 0) << label;
        EXPECT_EQ(r.angle_updated, c.angle >= 0) << label;
        // NEAR rather than EQ, since the derived values differ from the rounded expectations in
        // far decimals.
        EXPECT_NEAR(r.derived_distance_tolerance_m, c.distance >= 0 ? c.distance : 0.02, 1e-9) << label;
        EXPECT_NEAR(r.derived_angle_tolerance_rad, c.angle >= 0 ? c.angle : 0.05, 1e-9) << label;
        EXPECT_EQ(motion.distance_tolerance_m, r.derived_distance_tolerance_m) << label;
        EXPECT_EQ(motion.heading_tolerance_rad, r.derived_angle_tolerance_rad) << label;
        const auto records = capture.records();
        // The warning is the last record, and it appears only when neither tolerance was updated.
        const bool warned = !records.empty() &&
                            records.back().text == "[ToleranceDeriver] No usable tune_results — config unchanged";
        EXPECT_EQ(warned, c.distance < 0 && c.angle < 0) << label;
    }
}

TEST(ToleranceDeriverTest, LogsEachDerivation) {
    std::map<std::string, MotionTuneResult> results{{"distance", scored(0.05)}, {"heading", scored(0.1)}};
    UnifiedMotionPidConfig motion;
    logging::ScopedCapture capture;
    deriveTolerances(results, MotionTuneConfig{}, motion, ToleranceConfig{});
    const auto records = capture.records();
    // One line per derived tolerance, distance before heading, each with four decimals and the
    // margin and clamp range of the default settings.
    ASSERT_EQ(records.size(), 2U);
    EXPECT_EQ(records[0].source, "modules/norl-autotune/src/tolerance_deriver");
    EXPECT_EQ(records[0].text,
              "[ToleranceDeriver] distance: error_est=0.0100m -> tolerance=0.0150m (margin x1.50, clamped to "
              "[0.0050, 0.0500])");
    EXPECT_EQ(records[1].text,
              "[ToleranceDeriver] heading: error_est=0.0200rad -> tolerance=0.0300rad (margin x1.50, clamped to "
              "[0.0170, 0.0870])");
}

// Settings that are not finite, and a minimum above its maximum (which would write the
// minimum as every derived tolerance), are refused before the motion settings change.
TEST(ToleranceDeriverTest, RefusesSettingsThatCannotBoundATolerance) {
    const std::map<std::string, MotionTuneResult> results{{"distance", scored(0.05)}, {"heading", scored(0.1)}};
    std::vector<ToleranceConfig> refused;
    // Through a pointer to member, sets one field at a time to NaN and to each infinity on an
    // otherwise default config, which makes fifteen configs. Two more follow with a minimum of 1e9
    // above its maximum.
    for (double ToleranceConfig::*field :
         {&ToleranceConfig::margin_factor, &ToleranceConfig::min_distance_tolerance_m,
          &ToleranceConfig::max_distance_tolerance_m, &ToleranceConfig::min_angle_tolerance_rad,
          &ToleranceConfig::max_angle_tolerance_rad}) {
        for (const double bad : {std::nan(""), std::numeric_limits<double>::infinity(),
                                 -std::numeric_limits<double>::infinity()}) {
            refused.emplace_back().*field = bad;
        }
    }
    refused.emplace_back().min_distance_tolerance_m = 1e9;
    refused.emplace_back().min_angle_tolerance_rad = 1e9;
    for (const ToleranceConfig& cfg : refused) {
        UnifiedMotionPidConfig motion;
        motion.distance_tolerance_m = 0.02;
        motion.heading_tolerance_rad = 0.05;
        // Each must throw invalid_argument and leave both tolerances at their starting values.
        EXPECT_THROW(deriveTolerances(results, MotionTuneConfig{}, motion, cfg), std::invalid_argument);
        EXPECT_EQ(motion.distance_tolerance_m, 0.02);
        EXPECT_EQ(motion.heading_tolerance_rad, 0.05);
    }
}

}  // namespace
