// Encoder calibration against the IMU on a fake chassis whose encoder heading turns a set
// fraction of the true turn, run on the simulated engine clock.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "foundation/logging.hpp"
#include "norl-autotune/src/encoder_calibrator.hpp"
#include "norl-autotune/src/engine_clock.hpp"
#include "tuner_fakes.hpp"

using norl::autotune::EncoderCalConfig;
using norl::autotune::EncoderCalibrator;
using norl::autotune::EncoderCalResult;
using norl::autotune::ScopedEngineClock;
using norl::autotune::SimulatedClock;

namespace {

// Non-finite values for the refusal test: a NaN or infinite rate, total or settle time must be
// rejected before the chassis moves.
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The first line of the calibrator that starts with `prefix`, or empty.
std::string logLine(const logging::ScopedCapture& capture, const std::string& prefix) {
    for (const auto& r : capture.records()) {
        if (r.source == "modules/norl-autotune/src/encoder_calibrator" && r.text.rfind(prefix, 0) == 0) {
            return r.text;
        }
    }
    return {};
}

bool logged(const logging::ScopedCapture& capture, const std::string& prefix) {
    return !logLine(capture, prefix).empty();
}

// Each test gets a fresh SimulatedClock, installed as the engine clock for the test's lifetime,
// and a capture of the log. sim is declared before scope, so the clock exists before it is
// installed and the installation ends before the clock is destroyed.
class EncoderCalibratorTest : public ::testing::Test {
protected:
    // Builds a new calibrator on the rig's drive and odometry on every call, so no calibrator
    // state carries over between calls. A default cfg means the config's own defaults.
    EncoderCalResult calibrate(tuner_fakes::Rig& rig, const EncoderCalConfig& cfg = {}) {
        return EncoderCalibrator(*rig.drive, rig.odometry).calibrate(cfg);
    }
    // Snapshot of each motor's ticks_to_rad in rig order. Comparing a snapshot taken before with
    // one taken after shows whether any calibration was rewritten.
    static std::vector<double> scales(const tuner_fakes::Rig& rig) {
        std::vector<double> out;
        for (const auto& m : rig.motors) {
            out.push_back(m->getCalibration().ticks_to_rad);
        }
        return out;
    }

    SimulatedClock sim;
    ScopedEngineClock scope{sim};
    logging::ScopedCapture capture;
};

struct ScaleCase {
    int motors;
    double encoderFactor;  // encoder turn / true turn
    const char* failure;   // empty: success with scale 1 / factor
};

class EncoderScaleTest : public EncoderCalibratorTest, public ::testing::WithParamInterface<ScaleCase> {};

// Every case must reset the odometry once, turn until the IMU passes the default total angle,
// hard-stop and leave the commanded yaw rate at zero. Only after that do the success and failure
// paths split.
TEST_P(EncoderScaleTest, RescalesEveryMotorOnlyForAPlausibleScale) {
    const ScaleCase c = GetParam();
    tuner_fakes::Rig rig(c.motors);
    rig.odometry.encoderFactor = c.encoderFactor;
    const std::vector<double> before = scales(rig);

    const EncoderCalResult r = calibrate(rig);

    EXPECT_EQ(rig.odometry.resets, 1);
    EXPECT_GE(std::fabs(r.imu_total_angle_rad), EncoderCalConfig{}.total_angle_rad);
    // The fake encoder heading is the true heading times encoderFactor, so the odometry total
    // tracks the IMU total by that factor, sign included.
    EXPECT_NEAR(r.odom_total_angle_rad, c.encoderFactor * r.imu_total_angle_rad, 1e-6);
    EXPECT_GE(rig.world.hardStops, 1);
    EXPECT_EQ(rig.world.velocity.wz, 0.0);
    EXPECT_EQ(r.failure_reason, c.failure);
    // On failure the reason is non-empty, the motor calibrations stay as they were and every
    // reported scale factor is zero.
    if (*c.failure != '\0') {
        EXPECT_FALSE(r.success);
        EXPECT_EQ(scales(rig), before);  // nothing rewritten
        EXPECT_EQ(r.scale_factors, (std::array<double, 4>{}));
        return;
    }
    ASSERT_TRUE(r.success);
    // For factor 0.9 the scale is 1 / 0.9 = 1.111, so a motor at 2.0 should end near 2.222, within
    // 1 %.
    const double expected = 1.0 / c.encoderFactor;
    for (std::size_t i = 0; i < rig.motors.size(); ++i) {
        EXPECT_NEAR(scales(rig)[i], before[i] * expected, before[i] * expected * 0.01) << "motor " << i;
        // The result has four slots. With five motors the fifth is still rescaled but not
        // reported, and a warning naming the count is logged.
        if (i < 4) {
            EXPECT_EQ(r.ticks_to_rad[i], scales(rig)[i]);
            EXPECT_EQ(r.scale_factors[i], r.imu_total_angle_rad / r.odom_total_angle_rad);
        }
    }
    for (std::size_t i = rig.motors.size(); i < 4; ++i) {
        EXPECT_EQ(r.ticks_to_rad[i], 0.0);
        EXPECT_EQ(r.scale_factors[i], 0.0);
    }
    EXPECT_EQ(logged(capture, "[EncoderCalibrator] More than 4 motors (5)"), c.motors > 4);
    EXPECT_TRUE(logged(capture, "  Caller must re-publish kinematics config to STM32!"));
}

// The refused factors give scales of about -1.11, 20 and 0.05. A factor of 0 is reported
// separately, as odometry that did not move.
INSTANTIATE_TEST_SUITE_P(
    Cases, EncoderScaleTest,
    ::testing::Values(ScaleCase{2, 0.9, ""}, ScaleCase{5, 0.9, ""}, ScaleCase{3, 1.2, ""},
                      ScaleCase{2, -0.9, "implausible scale factor"},  // encoders turned the other way
                      ScaleCase{2, 0.05, "implausible scale factor"},  // scale 20
                      ScaleCase{2, 20.0, "implausible scale factor"},  // scale 0.05
                      ScaleCase{2, 0.0, "odometry did not move"}));

// stallAfterRad holds the fake heading near 3 rad, short of the π minimum printed in the warning.
// The spin therefore runs into its time-out, the result is a failure and no calibration changes.
TEST_F(EncoderCalibratorTest, HeadingThatStopsShortTimesOutAsInsufficientRotation) {
    tuner_fakes::Rig rig(2);
    rig.kinematics->stallAfterRad = 3.0;
    const std::vector<double> before = scales(rig);

    const EncoderCalResult r = calibrate(rig);

    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.failure_reason, "insufficient rotation");
    EXPECT_NEAR(r.imu_total_angle_rad, 3.0, 0.02);
    EXPECT_EQ(scales(rig), before);
    EXPECT_TRUE(logged(capture, "[EncoderCalibrator] Timeout after 18.8"));
    const std::string warning = logLine(capture, "[EncoderCalibrator] insufficient rotation (|imu|=3.0");
    ASSERT_GT(warning.size(), 10U);
    EXPECT_EQ(warning.substr(warning.size() - 10), " < 3.1416)") << warning;
    // 300 ms before the spin, about 18.85 s of spin, 500 ms of settling.
    EXPECT_NEAR(std::chrono::duration<double>(sim.elapsed()).count(), 0.3 + 18.85 + 0.5, 0.05);
}

// Sample rates of 0, 1 and -5 all behave as 1 Hz. A 10 rad total cannot be reached, so each run
// ends on its time-out, and the recorded drive steps show the pacing.
TEST_F(EncoderCalibratorTest, SlowLoopRatesRunAtOneHertzWithShortDriveSteps) {
    for (const int hz : {0, 1, -5}) {
        tuner_fakes::Rig rig(2);
        EncoderCalConfig cfg;
        cfg.sample_hz = hz;
        cfg.total_angle_rad = 10.0;  // out of reach: 1 s then 0.05 s steps at about 1 rad/s
        cfg.min_required_angle_rad = 0.0;
        // Measured from t0 because the same simulated clock keeps running across the three loop
        // passes.
        const auto t0 = sim.elapsed();
        calibrate(rig, cfg);
        // Steps paced one second apart until past the time-out of 10 * 1.5 s: t = 0, 1, ..., 16.
        std::vector<double> expected(17, 0.05);
        expected[0] = 1.0;
        EXPECT_EQ(rig.kinematics->steps, expected) << hz;
        EXPECT_NEAR(std::chrono::duration<double>(sim.elapsed() - t0).count(), 0.3 + 16.0 + 0.5, 1e-6) << hz;
    }
}

// Zero motors are rejected before any command reaches the world or the odometry is reset.
TEST_F(EncoderCalibratorTest, NoMotorsFailsWithoutMoving) {
    tuner_fakes::Rig rig(0);
    const EncoderCalResult r = calibrate(rig);
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.failure_reason, "no motors on drive");
    EXPECT_EQ(rig.world.commands, 0);
    EXPECT_EQ(rig.odometry.resets, 0);
    EXPECT_TRUE(logged(capture, "[EncoderCalibrator] no motors on drive"));
}

TEST_F(EncoderCalibratorTest, RatesAndDurationsThatCannotFinishAreRefusedBeforeAnythingMoves) {
    struct Bad {
        double rate, total, settle;
    };
    // The cases include a tiny negative rate and a finite but huge settle time of 1e300 s, which
    // must be refused just like NaN and infinity.
    for (const Bad b : {Bad{0.0, 12.0, 0.5}, Bad{-0.0005, 12.0, 0.5}, Bad{kNan, 12.0, 0.5}, Bad{kInf, 12.0, 0.5},
                        Bad{1.0, kInf, 0.5}, Bad{1.0, kNan, 0.5}, Bad{1.0, 12.0, kInf}, Bad{1.0, 12.0, 1e300}}) {
        tuner_fakes::Rig rig(2);
        EncoderCalConfig cfg;
        cfg.angular_velocity_rad_s = b.rate;
        cfg.total_angle_rad = b.total;
        cfg.settle_s = b.settle;
        EXPECT_THROW(calibrate(rig, cfg), std::invalid_argument) << b.rate << " " << b.total << " " << b.settle;
        EXPECT_EQ(rig.world.commands, 0);
        EXPECT_EQ(rig.odometry.resets, 0);
    }
    // The clock has not moved after all eight refusals, so the checks come before any sleep.
    EXPECT_EQ(sim.elapsed(), SimulatedClock::duration::zero());
}

// With failOdometryAt set, the fake odometry throws partway through the spin. The calibrator must
// then hard-stop once, leave the yaw target at zero and let the runtime_error through without
// touching the calibrations.
TEST_F(EncoderCalibratorTest, ErrorDuringTheSpinStopsTheChassisAndPassesOn) {
    tuner_fakes::Rig rig(2);
    rig.world.failOdometryAt = 40;
    const std::vector<double> before = scales(rig);
    EXPECT_THROW(calibrate(rig), std::runtime_error);
    EXPECT_EQ(rig.world.hardStops, 1);
    EXPECT_EQ(rig.drive->getTarget().wz, 0.0);
    EXPECT_EQ(scales(rig), before);
}

}  // namespace
