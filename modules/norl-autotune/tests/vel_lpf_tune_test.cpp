/*
 * Tests a tuner that picks a velocity low-pass filter factor for a motor. Each test scripts a
 * FakeMotor's back-EMF readings with a lambda keyed on `readsSinceCommand`. It then runs
 * `tuneMotor` or `tune` while the simulated clock is installed, and checks the chosen factor, the
 * score and whether the result was written into the motor's calibration. It also checks the order
 * of "brake" and "calibration" events the motor recorded. The last test tunes a real Motor against
 * the mock platform's simulation at two back-EMF noise levels.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "fake_motor.hpp"
#include "foundation/logging.hpp"
#include "norl-autotune/src/engine_clock.hpp"
#include "norl-autotune/src/vel_lpf_tune.hpp"
#include "norl-hal/src/Motor.hpp"
#include "norl-platforms/mock/core/MockPlatform.hpp"
#include "sim_robot.hpp"

using norl::autotune::ScopedEngineClock;
using norl::autotune::SimulatedClock;
using norl::autotune::VelLpfConfig;
using norl::autotune::VelLpfResult;
using norl::autotune::VelLpfTuner;
using norl::autotune::testing::FakeMotor;

namespace {

// Readings 0, 4, 0, 4, ... one per call.
void alternates(FakeMotor& m) {
    m.bemf = [](const FakeMotor& self) { return self.readsSinceCommand % 2 == 0 ? 4 : 0; };
}

class VelLpfTest : public ::testing::Test {
protected:
    SimulatedClock sim;
    // Declared after `sim`, so the scope is built after the clock it installs and destroyed before
    // it.
    ScopedEngineClock scope{sim};
    // The constructor argument is the port, which comes back as `motor_port`.
    FakeMotor motor{1};
    VelLpfConfig cfg;
};

TEST_F(VelLpfTest, AlternatingReadingsPickTheBalancedFactorAndWriteIt) {
    alternates(motor);
    motor.calibration.ticks_to_rad = 0.01;
    motor.calibration.pid_gains = norl::foundation::PidGains{1.0, 2.0, 3.0};
    const VelLpfResult r = VelLpfTuner({}).tuneMotor(&motor, cfg);
    EXPECT_EQ(r.motor_port, 1);
    // `initial_alpha` is the factor stored in the calibration before tuning.
    EXPECT_EQ(r.initial_alpha, 0.5);
    EXPECT_NEAR(r.tuned_alpha, 0.45, 1e-12);
    EXPECT_TRUE(std::isfinite(r.min_score));
    EXPECT_TRUE(r.applied);
    EXPECT_EQ(motor.events.front(), "brake");
    EXPECT_TRUE(motor.lastEventIs("calibration"));  // braked before recording, never released
    EXPECT_EQ(motor.brakes, 1);
    EXPECT_NEAR(motor.calibration.vel_lpf_alpha, 0.45, 1e-12);
    // Writing the factor back leaves the other calibration fields as they were.
    EXPECT_EQ(motor.calibration.ticks_to_rad, 0.01);
    ASSERT_TRUE(motor.calibration.pid_gains.has_value());
    EXPECT_EQ(motor.calibration.pid_gains->kd, 3.0);
    EXPECT_EQ(motor.readsSinceCommand, 200);  // 1 s at 200 Hz
}

TEST_F(VelLpfTest, SweepAccumulatesCandidatesUpToTheInclusiveEnd) {
    // One spike in a still recording, scored without the noise term: the penalty falls as
    // the factor grows, so the last candidate wins.
    struct Case {
        double min, max, step, last;
    };
    const std::vector<Case> cases = {
        {0.05, 0.95, 0.05, 0.95},  // 19 candidates; the accumulated end stays within the allowance
        {0.1, 0.3, 0.1, 0.3},      // 0.1 + 0.1 + 0.1 is just above 0.3
        {0.0, 1.3, 0.25, 1.0},     // candidates above 1 are evaluated as 1
        {0.05, 0.2, 0.0, 0.2},     // a step of 0 sweeps by 0.05
        {0.05, 0.2, -1.0, 0.2},
    };
    // A fresh motor and config per case, so the read count and spike position start over each
    // time.
    for (const Case& c : cases) {
        FakeMotor m(0);
        // The single spike lands at read 101 of the 200 reads in one second at 200 Hz.
        m.bemf = [](const FakeMotor& self) { return self.readsSinceCommand == 101 ? 10 : 0; };
        VelLpfConfig k;
        k.noise_weight = 0.0;
        k.alpha_min = c.min;
        k.alpha_max = c.max;
        k.alpha_step = c.step;
        const VelLpfResult r = VelLpfTuner({}).tuneMotor(&m, k);
        EXPECT_NEAR(r.tuned_alpha, c.last, 1e-12) << c.min << ".." << c.max << " by " << c.step;
    }
}

// A fine step is refused only when candidates times readings is too much work: millions of
// candidates over a short recording are swept.
TEST_F(VelLpfTest, AFineSweepOfAShortRecordingRuns) {
    // Readings 0, 10, 0 without the noise term: the penalty is least at a factor of one half.
    motor.bemf = [](const FakeMotor& self) { return self.readsSinceCommand == 2 ? 10 : 0; };
    cfg.noise_weight = 0.0;
    cfg.alpha_step = 1e-7;
    // At the default 200 Hz, 0.015 s gives 0.015 × 200 = 3 readings. About nine million candidates
    // times 3 readings is accepted, unlike the 1000 readings refused at 153.
    cfg.measure_duration_s = 0.015;
    const VelLpfResult r = VelLpfTuner({}).tuneMotor(&motor, cfg);
    EXPECT_EQ(motor.readsSinceCommand, 3);
    EXPECT_TRUE(r.applied);
    EXPECT_NEAR(r.tuned_alpha, 0.5, 1e-6);
}

TEST_F(VelLpfTest, EqualScoresKeepTheFirstCandidate) {
    motor.bemf = [](const FakeMotor&) { return 7; };  // constant: every score is lag_weight * 1e9
    // A first candidate below zero is reported as 0.0, the winner when every score ties.
    cfg.alpha_min = -0.2;
    VelLpfResult r = VelLpfTuner({}).tuneMotor(&motor, cfg);
    EXPECT_EQ(r.tuned_alpha, 0.0);
    // 0.5e9 is the default `lag_weight` of 0.5 times 1e9.
    EXPECT_DOUBLE_EQ(r.min_score, 0.5e9);

    FakeMotor two(2);  // exactly two readings: one step, no spread
    alternates(two);
    VelLpfConfig k;
    k.sample_hz = 1;
    k.measure_duration_s = 2.0;
    r = VelLpfTuner({}).tuneMotor(&two, k);
    EXPECT_EQ(two.readsSinceCommand, 2);
    // 0.05 is the first candidate of the default sweep, kept on the tie.
    EXPECT_EQ(r.tuned_alpha, 0.05);
}

TEST_F(VelLpfTest, NoSweepOrTooShortARecording) {
    alternates(motor);
    motor.calibration.vel_lpf_alpha = 0.3;
    // A minimum above the maximum gives no candidates: the stored 0.3 is kept, the best score
    // stays infinite and the factor is still written.
    cfg.alpha_min = 0.9;
    cfg.alpha_max = 0.2;
    VelLpfResult r = VelLpfTuner({}).tuneMotor(&motor, cfg);
    EXPECT_EQ(r.tuned_alpha, 0.3);
    EXPECT_TRUE(std::isinf(r.min_score));
    EXPECT_TRUE(r.applied);
    EXPECT_TRUE(motor.lastEventIs("calibration"));

    FakeMotor idle(4);
    VelLpfConfig k;
    // A zero duration records no samples, so nothing is written, the score is 0 and the motor is
    // left braked.
    k.measure_duration_s = 0.0;
    logging::ScopedCapture capture;
    r = VelLpfTuner({}).tuneMotor(&idle, k);
    EXPECT_FALSE(r.applied);
    EXPECT_EQ(r.tuned_alpha, 0.5);
    EXPECT_EQ(r.min_score, 0.0);
    EXPECT_TRUE(idle.lastEventIs("brake"));
    EXPECT_TRUE(norl::autotune::simtest::anyStartsWith(
        norl::autotune::simtest::logTexts(capture, "modules/norl-autotune/src/vel_lpf_tune"),
        "[VelLpfTuner] port=4 too few samples (0) — skipping"));
}

TEST_F(VelLpfTest, RefusesSettingsThatWouldHangBeforeTouchingTheMotor) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Each config breaks one limit; both entry points must throw before the motor records any
    // event.
    std::vector<VelLpfConfig> bad(8);
    bad[0].measure_duration_s = inf;
    bad[1].measure_duration_s = nan;
    bad[2].measure_duration_s = 1e300;
    bad[3].alpha_max = inf;
    bad[4].alpha_min = nan;
    bad[5].alpha_step = 1e-8;  // ninety million candidates over 200 readings
    bad[6].alpha_max = 1e12;
    bad[7].alpha_step = 1e-7;  // nine million candidates over 1000 readings
    bad[7].sample_hz = 1000;
    for (const VelLpfConfig& k : bad) {
        FakeMotor m(0);
        EXPECT_THROW(VelLpfTuner({&m}).tune(k), std::invalid_argument);
        EXPECT_THROW(VelLpfTuner({}).tuneMotor(&m, k), std::invalid_argument);
        EXPECT_TRUE(m.events.empty());
    }
}

TEST_F(VelLpfTest, AnErrorLeavesTheMotorBraked) {
    motor.bemf = [](const FakeMotor& self) -> int {
        if (self.readsSinceCommand > 10) {
            throw std::runtime_error("bus error");
        }
        return 0;
    };
    EXPECT_THROW(VelLpfTuner({}).tuneMotor(&motor, cfg), std::runtime_error);
    EXPECT_TRUE(motor.lastEventIs("brake"));
    // Two brakes: one before recording and one on the error path.
    EXPECT_EQ(motor.brakes, 2);
}

TEST_F(VelLpfTest, TuneSkipsNullMotorsAndKeepsTheLaterOfTwoPorts) {
    FakeMotor a(3);
    // Two motors on the same port: results are keyed by port, so one entry remains, holding `b`'s
    // result.
    FakeMotor b(3);
    alternates(a);
    b.bemf = [](const FakeMotor&) { return 1; };
    const auto results = VelLpfTuner({nullptr, &a, &b}).tune(cfg);
    ASSERT_EQ(results.size(), 1U);
    EXPECT_TRUE(a.lastEventIs("calibration"));
    EXPECT_EQ(results.at(3).tuned_alpha, 0.05);  // b's constant recording

    // A null motor gives port −1 and nothing applied instead of an error.
    const VelLpfResult none = VelLpfTuner({}).tuneMotor(nullptr, cfg);
    EXPECT_EQ(none.motor_port, -1);
    EXPECT_FALSE(none.applied);
}

// A wheel held by the brake reads only the back-EMF noise of the simulated world.
double tunedAlphaWithNoise(float sigma) {
    norl::sim::SimMotorMap motors;
    motors.bemfNoiseSigma = sigma;
    auto& mp = platform::mock::core::MockPlatform::instance();
    mp.configureSim(norl::sim::RobotConfig{}, motors, norl::map::WorldMap{}, norl::sim::Pose2D{100.0F, 100.0F, 0.0F});
    SimulatedClock sim;
    ScopedEngineClock scope(sim);
    norl::hal::motor::Motor left(0, false, {});
    // The Motor on port 0 reads from the simulation; `tune` writes the factor into its
    // calibration, compared at 202.
    const auto results = VelLpfTuner({&left}).tune(VelLpfConfig{});
    mp.detachSim();
    EXPECT_TRUE(results.at(0).applied);
    EXPECT_EQ(left.getCalibration().vel_lpf_alpha, results.at(0).tuned_alpha);
    return results.at(0).tuned_alpha;
}

TEST(VelLpfSimTest, ANoisierWorldGetsASmallerFactor) {
    const double quiet = tunedAlphaWithNoise(1.0F);
    const double noisy = tunedAlphaWithNoise(8.0F);
    // More noise must pull the factor down.
    EXPECT_LT(noisy, quiet);
}

}  // namespace
