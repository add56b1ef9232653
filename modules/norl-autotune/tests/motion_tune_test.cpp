// The motion tuner: its pattern search over synthetic scores, the scoring and trial rules as
// tables, and trials on a fake chassis through the simulated engine clock.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/logging.hpp"
#include "norl-autotune/src/engine_clock.hpp"
#include "norl-autotune/src/motion_tune.hpp"
#include "tuner_fakes.hpp"

using norl::autotune::MotionTrialResult;
using norl::autotune::MotionTuneConfig;
using norl::autotune::MotionTuner;
using norl::autotune::MotionTuneResult;
using norl::autotune::ScopedEngineClock;
using norl::autotune::searchGains;
using norl::autotune::SimulatedClock;
using norl::foundation::PidConfig;
using norl::motion::LinearAxis;
using norl::motion::UnifiedMotionPidConfig;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

struct Probe {
    double kp, kd;
    int trial;
};

// Runs the search from (kp, kd) over `score`, writing each probe into the block as the
// tuner's evaluations do, and records every evaluation.
struct SearchRun {
    template <typename Score>
    MotionTuneResult run(double kp, double kd, const MotionTuneConfig& cfg, Score score) {
        block.kp = kp;
        block.kd = kd;
        return searchGains("distance", block, cfg, [&](double p, double d, std::int32_t trial) {
            block.kp = p;
            block.kd = d;
            probes.push_back({p, d, trial});
            return score(p, d);
        });
    }
    PidConfig block{0.0, 0.0, 0.0, -1.0, 1.0, -2.0, 2.0, 0.3};
    std::vector<Probe> probes;
};

// The score |kp − 1.5| + |kd| has its minimum at (1.5, 0), so each accepted or refused probe below
// can be checked by hand from the seed score 0.5 + 0.2 = 0.7.
TEST(MotionSearchTest, AcceptsOnlyStrictImprovementsShrinksAndConverges) {
    SearchRun s;
    MotionTuneConfig cfg;
    cfg.max_iterations = 20;
    const auto score = [](double kp, double kd) { return std::fabs(kp - 1.5) + std::fabs(kd); };
    const MotionTuneResult r = s.run(1.0, 0.2, cfg, score);

    // Steps 0.25 and 0.05 at first; a probe up that is refused is followed by one down.
    const std::vector<Probe> expected = {
        {1.0, 0.2, 0},                                    // seed, 0.7
        {1.25, 0.2, 1}, {1.25, 0.25, 2}, {1.25, 0.15, 3},  // iter 0: kp up accepted, kd down accepted
        {1.5, 0.15, 4}, {1.5, 0.2, 5}, {1.5, 0.1, 6},     // iter 1
        {1.75, 0.1, 7}, {1.25, 0.1, 8}, {1.5, 0.15, 9}, {1.5, 0.05, 10},  // iter 2: kp refused both ways
        {1.75, 0.05, 11}, {1.25, 0.05, 12}, {1.5, 0.1, 13}, {1.5, 0.0, 14},  // iter 3: kd 0 is a valid probe
        {1.75, 0.0, 15}, {1.25, 0.0, 16}, {1.5, 0.05, 17},  // iter 4: kd -0.05 never tried; shrink
    };
    // The search keeps probing with ever smaller steps until iteration 8, so only the first 18
    // evaluations are pinned and later ones are only checked for sign.
    ASSERT_GE(s.probes.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_NEAR(s.probes[i].kp, expected[i].kp, 1e-12) << i;
        EXPECT_NEAR(s.probes[i].kd, expected[i].kd, 1e-12) << i;
        EXPECT_EQ(s.probes[i].trial, expected[i].trial) << i;
    }
    // Every probe, including those with steps shrunk below 0.01, must keep kd at or above 0 and kp
    // above 0.
    for (const Probe& p : s.probes) {
        EXPECT_GE(p.kd, 0.0);
        EXPECT_GT(p.kp, 0.0);
    }
    // kp step 0.25 reaches below 0.01 after five halvings, the kd step 0.05 after three:
    // iterations 4 to 8 shrink, then the search has converged.
    EXPECT_EQ(r.iterations, 9);
    // The seed is evaluated before any iteration, so initial_score is the score at (1.0, 0.2): 0.5
    // + 0.2 = 0.7.
    EXPECT_EQ(r.param_name, "distance");
    EXPECT_EQ(r.initial_kp, 1.0);
    EXPECT_EQ(r.initial_kd, 0.2);
    EXPECT_DOUBLE_EQ(r.initial_score, 0.7);
    EXPECT_DOUBLE_EQ(r.final_kp, 1.5);
    EXPECT_NEAR(r.final_kd, 0.0, 1e-12);
    EXPECT_NEAR(r.final_score, 0.0, 1e-12);
    // The best gains are left in the block, its other settings untouched.
    EXPECT_EQ(s.block.kp, r.final_kp);
    EXPECT_EQ(s.block.kd, r.final_kd);
    // These non-gain settings have distinct values, so a search that rewrote the whole block would
    // change them.
    EXPECT_EQ(s.block.output_max, 1.0);
    EXPECT_EQ(s.block.d_filter_alpha, 0.3);
}

// At zero gains the seed score is 0, and each probe scores its own step, so nothing is ever
// accepted.
TEST(MotionSearchTest, ZeroGainsProbeWithTheSmallestStepAndNeverGoNegative) {
    SearchRun s;
    MotionTuneConfig cfg;
    cfg.max_iterations = 3;
    // Every probe is worse: the iteration tries kp up and kd up by the smallest step (kp - step
    // and kd - step are below 0 and never tried), then shrinks both steps below it.
    const MotionTuneResult r = s.run(0.0, 0.0, cfg, [](double kp, double kd) { return kp + kd; });
    // Three evaluations: the seed at (0, 0), then (0.01, 0) and (0, 0.01), each scoring 0.01 > 0.
    ASSERT_EQ(s.probes.size(), 3U);
    EXPECT_EQ(s.probes[1].kp, 0.01);
    EXPECT_EQ(s.probes[1].kd, 0.0);
    EXPECT_EQ(s.probes[2].kp, 0.0);
    EXPECT_EQ(s.probes[2].kd, 0.01);
    // One iteration is enough, because both steps are halved below the 0.01 bound after it and the
    // search stops before max_iterations of 3.
    EXPECT_EQ(r.iterations, 1);
    EXPECT_EQ(r.final_kp, 0.0);
    EXPECT_EQ(r.final_score, 0.0);
}

TEST(MotionSearchTest, NoIterationsEvaluatesOnlyTheSeed) {
    // A zero or negative iteration limit is treated the same way: the seed alone is scored and
    // returned as both initial and final.
    for (const int iterations : {0, -3}) {
        SearchRun s;
        MotionTuneConfig cfg;
        cfg.max_iterations = iterations;
        const MotionTuneResult r = s.run(2.0, 0.1, cfg, [](double, double) { return 4.0; });
        EXPECT_EQ(s.probes.size(), 1U);
        EXPECT_EQ(r.iterations, 0);
        EXPECT_EQ(r.initial_score, 4.0);
        EXPECT_EQ(r.final_score, 4.0);
        EXPECT_EQ(r.final_kp, 2.0);
    }
}

// The default config is used here, so the first steps are the same as in the first test: trial 1
// is kp 1.25, trial 2 is kd 0.25.
TEST(MotionSearchTest, AnErrorInAnEvaluationLeavesTheBestGainsFoundSoFar) {
    SearchRun s;
    MotionTuneConfig cfg;
    // Trial 1 (kp up) improves; trial 2 (kd up) fails with the probe's gains in the block.
    EXPECT_THROW(s.run(1.0, 0.2, cfg,
                       [&](double kp, double) {
                           // The probe is pushed before score is called, so size 3 means the seed,
                           // trial 1 and trial 2, the kd-up probe.
                           if (s.probes.size() == 3) {
                               throw std::runtime_error("trial failed");
                           }
                           return std::fabs(kp - 1.5);
                       }),
                 std::runtime_error);
    // The lambda has already written kd 0.25 into the block, so reading kd 0.2 shows the search
    // restored its best gains (1.25, 0.2) while the error propagated.
    EXPECT_EQ(s.block.kp, 1.25);
    EXPECT_EQ(s.block.kd, 0.2);
}

// The tuner over a fake chassis, with everything it computes without moving.
class MotionTunerTest : public ::testing::Test {
protected:
    // A fresh tuner per call works on the fixture's pid object: evaluateGains writes gains into
    // it, as the trial test checks.
    MotionTuner tuner() { return MotionTuner(*rig.drive, rig.odometry, pid); }

    SimulatedClock sim;
    // Installs sim as the engine clock for the fixture's lifetime; it must be declared after sim,
    // which it holds.
    ScopedEngineClock scope{sim};
    tuner_fakes::Rig rig;
    UnifiedMotionPidConfig pid;
    MotionTuneConfig cfg;
};

TEST_F(MotionTunerTest, ScoresTrialsAgainstTheSoftLimitsOfTheirKind) {
    struct Case {
        const char* name;
        double time, overshoot, error, score;
    };
    // Breach terms for turns: the excess over each soft limit, times 400 for overshoot or 250 for
    // error, plus 25 each.
    const double turnBreach = (0.1 - 0.05236) * 400 + 25 + (0.05 - 0.03491) * 250 + 25;
    for (const Case c : {
             // Distance trials cost time + 10 × overshoot + 5 × error; an overshoot above 0.01
             // adds 2000 × excess + 25 and an error above 0.01 adds 1000 × excess + 25.
             Case{"distance", 2.0, 0.02, 0.005, 2 + 0.2 + 0.025 + (0.01 * 2000 + 25)},  // 47.225
             Case{"lateral", 2.0, 0.02, 0.005, 47.225},
             Case{"distance", 1.5, 0.005, 0.02, 1.5 + 0.05 + 0.1 + (0.01 * 1000 + 25)},
             Case{"distance", 1.5, 0.01, 0.01, 1.5 + 0.1 + 0.05},  // on the limits: no breach
             Case{"distance", 50.0, 0.0, -0.1, 49.5},  // timed out past the target
             Case{"heading", 2.0, 0.1, 0.05, 2 + 1 + 0.25 + turnBreach},
             Case{"spin", 2.0, 0.1, 0.05, 2 + 1 + 0.25 + turnBreach},  // any other name: turn limits
             Case{"heading", 2.0, 0.02, 0.005, 2 + 0.2 + 0.025},
         }) {
        // Names other than "distance" and "lateral" fall to the turn weights and limits, as the
        // "spin" case shows.
        EXPECT_NEAR(tuner().scoreMotionTrial(c.name, c.time, c.overshoot, c.error, cfg), c.score, 1e-9)
            << c.name << " " << c.time << " " << c.overshoot << " " << c.error;
    }
}

TEST_F(MotionTunerTest, TrialDistancesFollowTheAxisLimit) {
    struct Case {
        LinearAxis axis;
        double forward, lateral, distance;
    };
    // The distance is 0.8 times the axis limit: 0.4 gives 0.32 and a lateral 0.3 gives 0.24; 1.0
    // is cut to 0.5 and 0.1 is raised to 0.2; zero, negative or 5e-7 limits give 0.5.
    for (const Case c : {Case{LinearAxis::Forward, 0.4, 1.0, 0.32}, Case{LinearAxis::Forward, 1.0, 0.4, 0.5},
                         Case{LinearAxis::Forward, 0.0, 0.4, 0.5}, Case{LinearAxis::Forward, -1.0, 0.4, 0.5},
                         Case{LinearAxis::Forward, 0.1, 0.4, 0.2}, Case{LinearAxis::Lateral, 0.4, 0.3, 0.24},
                         Case{LinearAxis::Lateral, 0.4, 5e-7, 0.5}}) {
        pid.forward_limits.max_velocity = c.forward;
        pid.lateral_limits.max_velocity = c.lateral;
        EXPECT_NEAR(tuner().linearTargetDistance(c.axis, cfg), c.distance, 1e-12) << c.forward << " " << c.lateral;
    }
    // With no usable velocity limit, the configured test distance is returned as it is, here 0.7.
    cfg.linear_test_distance_m = 0.7;
    pid.forward_limits.max_velocity = 0.0;
    EXPECT_EQ(tuner().linearTargetDistance(LinearAxis::Forward, cfg), 0.7);
}

TEST_F(MotionTunerTest, TrialTimeoutsScaleWithTheDistanceWithinBounds) {
    struct Case {
        double distance, velocity, scale, timeout;
    };
    // The time-out grows with |distance| against velocity × scale within 4 s and 10 s: 0.5 m at
    // 0.4 m/s gives 4.75 for either sign, scale 0.1 reaches the 10 s ceiling, and 0.1 m at 1 m/s
    // stays at the 4 s floor.
    for (const Case c : {Case{0.5, 0.4, 1.0, 4.75}, Case{-0.5, 0.4, 1.0, 4.75}, Case{0.5, 0.4, 0.1, 10.0},
                         Case{0.1, 1.0, 1.0, 4.0}, Case{0.3, 0.0, 1.0, 10.0}, Case{0.05, 0.0, 1.0, 4.0},
                         Case{0.5, 0.2, 0.5, 10.0}}) {
        EXPECT_NEAR(tuner().trialTimeoutS(c.distance, c.velocity, c.scale, cfg), c.timeout, 1e-12)
            << c.distance << " " << c.velocity << " " << c.scale;
    }
}

TEST_F(MotionTunerTest, LinearTrialsHoldTheStartingHeadingAndAlternateDirection) {
    // An odometry whose absolute heading differs from its heading since the reset.
    rig.odometry.absoluteOffset = 1.0;
    pid.distance_pid.kp = 2.5;
    pid.distance_pid.kd = 0.1;
    // 0.24 m is 0.8 × the default forward velocity limit of this config.
    const double distance = tuner().linearTargetDistance(LinearAxis::Forward, cfg);  // 0.24 m

    // Trial 0 drives forward by the full distance while holding heading 0 since the reset, not the
    // odometry's absolute heading of 1.0.
    const double first = tuner().evaluateGains("distance", 3.0, 0.2, 0, cfg);
    EXPECT_NEAR(rig.world.x, distance, 0.02);
    EXPECT_NEAR(rig.world.heading, 0.0, 1e-6);
    EXPECT_EQ(pid.distance_pid.kp, 3.0);
    EXPECT_EQ(pid.distance_pid.kd, 0.2);
    EXPECT_LT(first, 10.0);  // finished: a few seconds, no penalty

    // Odd trial numbers drive back the other way, returning x to about 0.
    tuner().evaluateGains("distance", 3.0, 0.2, 1, cfg);
    EXPECT_NEAR(rig.world.x, 0.0, 0.04);
    EXPECT_NEAR(rig.world.heading, 0.0, 1e-6);

    tuner().evaluateGains("lateral", 3.0, 0.2, 2, cfg);
    EXPECT_NEAR(rig.world.y, distance, 0.02);
    // Each evaluation resets the odometry once and leaves the drive commanded to zero.
    EXPECT_EQ(rig.odometry.resets, 3);
    EXPECT_EQ(rig.drive->getTarget().vx, 0.0);
}

TEST_F(MotionTunerTest, FinishedTrialsReportTimeOvershootAndError) {
    // A negative target drives backward, and the trial reports how long it took, how far it went
    // past the target, and the error left at the end.
    const MotionTrialResult linear = tuner().runLinearTrial(LinearAxis::Forward, -0.3, 1.0, cfg);
    EXPECT_GT(linear.time_s, 1.0);
    EXPECT_LT(linear.time_s, 4.0);
    EXPECT_LE(linear.final_error, pid.distance_tolerance_m);
    EXPECT_GE(linear.overshoot, 0.0);
    EXPECT_LT(linear.overshoot, 0.02);
    EXPECT_NEAR(rig.world.x, -0.3, pid.distance_tolerance_m + 0.005);

    const MotionTrialResult turn = tuner().runTurnTrial(M_PI / 2, 1.0, cfg);
    EXPECT_GT(turn.time_s, 0.5);
    EXPECT_LT(turn.time_s, 4.0);
    EXPECT_LE(turn.final_error, pid.heading_tolerance_rad + 0.02);
    EXPECT_GE(turn.overshoot, 0.0);
    EXPECT_NEAR(rig.world.heading, M_PI / 2, pid.heading_tolerance_rad + 0.02);
}

TEST_F(MotionTunerTest, StuckAndTimedOutTrialsCostThePenalty) {
    logging::ScopedCapture capture;
    // The world ignores commands, so no trial makes progress; the penalty replaces the trial time,
    // and the final error is the whole target.
    rig.world.moving = false;
    cfg.score_timeout_penalty = 42.0;

    auto t0 = sim.elapsed();
    MotionTrialResult r = tuner().runLinearTrial(LinearAxis::Forward, 0.3, 1.0, cfg);
    EXPECT_EQ(r.time_s, 42.0);
    EXPECT_EQ(r.overshoot, 0.0);
    EXPECT_DOUBLE_EQ(r.final_error, 0.3);
    // The stuck check ends the trial at 1.5 s of no progress, after 0.05 s of additional engine
    // time.
    EXPECT_NEAR(std::chrono::duration<double>(sim.elapsed() - t0).count(), 0.05 + 1.5, 0.011);

    t0 = sim.elapsed();
    r = tuner().runTurnTrial(-M_PI / 2, 1.0, cfg);
    EXPECT_EQ(r.time_s, 42.0);
    EXPECT_DOUBLE_EQ(r.final_error, M_PI / 2);
    EXPECT_NEAR(std::chrono::duration<double>(sim.elapsed() - t0).count(), 0.05 + 1.5, 0.011);

    // With the stuck check pushed past the trial, the 4 s time-out floor for 0.3 m ends it
    // instead.
    cfg.stuck_timeout_s = 100.0;  // no stuck test: the time-out ends the trial
    t0 = sim.elapsed();
    r = tuner().runLinearTrial(LinearAxis::Forward, 0.3, 1.0, cfg);
    EXPECT_EQ(r.time_s, 42.0);
    EXPECT_DOUBLE_EQ(r.final_error, 0.3);
    EXPECT_NEAR(std::chrono::duration<double>(sim.elapsed() - t0).count(), 0.05 + 4.0, 0.011);

    std::vector<std::string> warnings;
    for (const auto& rec : capture.records()) {
        if (rec.level == logging::Level::warn && rec.source == "modules/norl-autotune/src/motion_tune") {
            warnings.push_back(rec.text);
        }
    }
    EXPECT_EQ(warnings, (std::vector<std::string>{"[MotionTuner] Linear trial stuck at t=1.50s, progress=0.0000m",
                                                  "[MotionTuner] Turn trial stuck at t=1.50s, heading=0.0000rad",
                                                  "[MotionTuner] Linear trial timed out after 4.00s"}));
    // Each of the three failed trials stops the chassis at least once.
    EXPECT_GE(rig.world.hardStops, 3);
}

TEST_F(MotionTunerTest, ZeroOrNegativeLoopRatesRunAtOneHertz) {
    for (const int hz : {0, -10}) {
        cfg.sample_hz = hz;
        // Steps are cleared each round so that front() is the first step of this trial.
        rig.kinematics->steps.clear();
        const MotionTrialResult r = tuner().runTurnTrial(0.5, 1.0, cfg);
        EXPECT_TRUE(std::isfinite(r.final_error));
        ASSERT_FALSE(rig.kinematics->steps.empty());
        // A rate of zero or below is replaced by 1 Hz, so the first kinematics step is 1 s long.
        EXPECT_EQ(rig.kinematics->steps.front(), 1.0);
    }
}

TEST_F(MotionTunerTest, ErrorsInsideATrialStopTheChassisAndKeepTheBestGains) {
    cfg.max_iterations = 2;
    pid.distance_pid.kp = 2.0;
    pid.distance_pid.kd = 0.0;
    // The seed trial takes some distance reads; fail a few reads into the next trial.
    tuner().evaluateGains("distance", 2.0, 0.0, 0, cfg);
    const int seedReads = rig.odometry.distanceReads;
    // Inside tuneParam the seed trial consumes seedReads reads again, so the read that fails is 5
    // reads into the first probe.
    rig.odometry.failDistanceAt = rig.odometry.distanceReads + seedReads + 5;
    const int stopsOfATrial = rig.world.hardStops;

    EXPECT_THROW(tuner().tuneParam("distance", cfg), std::runtime_error);
    // One trial's worth of stops comes from the earlier evaluation, the same from tuneParam's
    // seed, and one more from the trial the error interrupts.
    EXPECT_EQ(rig.world.hardStops, 2 * stopsOfATrial + 1);  // the seed trial's stops, then the failing one
    EXPECT_EQ(rig.drive->getTarget().vx, 0.0);
    EXPECT_EQ(pid.distance_pid.kp, 2.0);  // the seed, not the failing probe's 2.5
    EXPECT_EQ(pid.distance_pid.kd, 0.0);
}

TEST_F(MotionTunerTest, DurationsThatAreNotFiniteAreRefusedBeforeAnythingMoves) {
    // Each field is tried through three entry points; the same config is reused with NaN after
    // infinity.
    for (double MotionTuneConfig::*field : {&MotionTuneConfig::settle_s, &MotionTuneConfig::motion_timeout_s,
                                            &MotionTuneConfig::min_timeout_s, &MotionTuneConfig::stuck_timeout_s,
                                            &MotionTuneConfig::primary_speed_scale}) {
        MotionTuneConfig bad;
        bad.*field = kInf;
        EXPECT_THROW(tuner().tune({"distance"}, bad), std::invalid_argument);
        bad.*field = std::nan("");
        EXPECT_THROW(tuner().tuneParam("heading", bad), std::invalid_argument);
        EXPECT_THROW(tuner().runLinearTrial(LinearAxis::Forward, 0.2, 1.0, bad), std::invalid_argument);
    }
    MotionTuneConfig huge;
    huge.settle_s = 1e300;
    // A finite but huge settle time is refused as well.
    EXPECT_THROW(tuner().evaluateGains("heading", 1.0, 0.0, 0, huge), std::invalid_argument);
    // No command, reset or gain change reached the rig, so the checks come before any motion.
    EXPECT_EQ(rig.world.commands, 0);
    EXPECT_EQ(rig.odometry.resets, 0);
    EXPECT_EQ(pid.heading_pid.kp, UnifiedMotionPidConfig{}.heading_pid.kp);
}

TEST_F(MotionTunerTest, TuneSkipsUnknownNamesAndOrdersResultsByName) {
    logging::ScopedCapture capture;
    cfg.max_iterations = 0;
    // With no iterations each name costs only its seed trial; results come back in a map keyed by
    // name.
    const auto results = tuner().tune({"heading", "bogus", "distance"}, cfg);
    ASSERT_EQ(results.size(), 2U);
    EXPECT_EQ(results.begin()->first, "distance");
    EXPECT_EQ(results.at("heading").param_name, "heading");
    int skipped = 0;
    for (const auto& rec : capture.records()) {
        // The unknown name is logged once and then left out of the results.
        skipped += rec.text == "[MotionTuner] Unknown param 'bogus' — skipping";
    }
    EXPECT_EQ(skipped, 1);
}

}  // namespace
