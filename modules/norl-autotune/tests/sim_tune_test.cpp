// Motion tuning, tolerance derivation and encoder calibration on the simulated table: a
// differential robot on the mock platform, driven through the mock motors and measured by
// the mock odometry and IMU, with the simulated engine clock stepping the world.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>

#include "foundation/logging.hpp"

#include "norl-autotune/src/encoder_calibrator.hpp"
#include "norl-autotune/src/engine_clock.hpp"
#include "norl-autotune/src/motion_tune.hpp"
#include "norl-autotune/src/tolerance_deriver.hpp"
#include "norl-hal/src/Motor.hpp"
#include "norl-kinematics/DifferentialKinematics.hpp"
#include "norl-platforms/mock/core/MockOdometry.hpp"
#include "norl-platforms/mock/core/MockPlatform.hpp"
#include "norl-platforms/mock/imu/src/MPU9250.hpp"
#include "tuner_fakes.hpp"

using namespace norl::autotune;
using platform::mock::core::MockPlatform;

namespace {

class SimTuneTest : public ::testing::Test {
protected:
    void SetUp() override {
        norl::sim::RobotConfig robot;
        MockPlatform::instance().configureSim(robot, norl::sim::SimMotorMap{}, norl::map::WorldMap{},
                                              norl::sim::Pose2D{150.0F, 150.0F, 0.0F});
        clock = std::make_unique<SimulatedClock>();
        scope = std::make_unique<ScopedEngineClock>(*clock);
        auto kin = std::make_unique<norl::kinematics::differential::DifferentialKinematics>(
            &left, &right, robot.trackWidthM, robot.wheelRadiusM);
        drive = std::make_unique<norl::drive::Drive>(std::move(kin), tuner_fakes::driveGains(), imu);
        odometry = platform::mock::core::createMockOdometry(nullptr);
    }
    void TearDown() override {
        scope.reset();
        clock.reset();
        left.off();
        right.off();
        MockPlatform::instance().detachSim();
    }

    norl::hal::motor::Motor left{0, false, {}};
    norl::hal::motor::Motor right{1, false, {}};
    norl::hal::imu::IMU imu;
    std::unique_ptr<SimulatedClock> clock;
    std::unique_ptr<ScopedEngineClock> scope;
    std::unique_ptr<norl::drive::Drive> drive;
    std::shared_ptr<norl::odometry::IOdometry> odometry;
};

TEST_F(SimTuneTest, MotionTuningKeepsOrImprovesTheScoresAndTheTolerancesFollow) {
    norl::motion::UnifiedMotionPidConfig pid;
    MotionTuneConfig cfg;
    cfg.max_iterations = 3;
    const auto results = MotionTuner(*drive, *odometry, pid).tune({"distance", "heading"}, cfg);

    ASSERT_EQ(results.size(), 2U);
    for (const auto& [name, r] : results) {
        SCOPED_TRACE(name);
        EXPECT_GT(r.iterations, 0);
        EXPECT_LE(r.final_score, r.initial_score);
        EXPECT_LT(r.final_score, cfg.score_timeout_penalty);  // the best trial finished
        EXPECT_TRUE(std::isfinite(r.final_kp));
        EXPECT_GT(r.final_kp, 0.0);
        EXPECT_GE(r.final_kd, 0.0);
        const auto& block = name == "heading" ? pid.heading_pid : pid.distance_pid;
        EXPECT_EQ(block.kp, r.final_kp);
        EXPECT_EQ(block.kd, r.final_kd);
    }

    const ToleranceResult t = deriveTolerances(results, cfg, pid, ToleranceConfig{});
    EXPECT_TRUE(t.distance_updated);
    EXPECT_TRUE(t.angle_updated);
    EXPECT_EQ(pid.distance_tolerance_m, t.derived_distance_tolerance_m);
    EXPECT_EQ(pid.heading_tolerance_rad, t.derived_angle_tolerance_rad);
    EXPECT_GE(t.derived_distance_tolerance_m, 0.005);
    EXPECT_LE(t.derived_distance_tolerance_m, 0.05);
}

TEST_F(SimTuneTest, EncoderCalibrationAgreesWithTheSimulatedImu) {
    const double before = left.getCalibration().ticks_to_rad;
    const EncoderCalResult r = EncoderCalibrator(*drive, *odometry).calibrate(EncoderCalConfig{});
    ASSERT_TRUE(r.success) << r.failure_reason;
    EXPECT_GE(std::fabs(r.imu_total_angle_rad), EncoderCalConfig{}.total_angle_rad);
    EXPECT_NEAR(r.scale_factors[0], 1.0, 0.05);
    EXPECT_EQ(r.scale_factors[1], r.scale_factors[0]);
    EXPECT_DOUBLE_EQ(left.getCalibration().ticks_to_rad, before * r.scale_factors[0]);
    EXPECT_EQ(r.ticks_to_rad[2], 0.0);
}

TEST_F(SimTuneTest, EncoderCalibrationAfterTheDriveRanTakesNoEarlierTravelAsSpeed) {
    // The drive last read the encoders metres of wheel travel ago; the calibration then
    // zeroes the position counters. Neither jump is wheel speed.
    drive->setVelocity({0.6, 0.0, 0.0});
    for (int i = 0; i < 10; ++i) {
        drive->update(0.01);
    }
    left.setSpeed(100);
    right.setSpeed(100);
    clock->sleepFor(std::chrono::seconds(2));
    drive->hardStop();
    clock->sleepFor(std::chrono::seconds(1));

    const logging::ScopedCapture capture;
    const auto before = MockPlatform::instance().simPose();
    const EncoderCalResult r = EncoderCalibrator(*drive, *odometry).calibrate(EncoderCalConfig{});
    const auto after = MockPlatform::instance().simPose();

    ASSERT_TRUE(r.success) << r.failure_reason;
    for (const auto& record : capture.records()) {
        EXPECT_NE(record.source, "modules/norl-drive/src/motor_adapter") << record.text;
    }
    EXPECT_LT(std::hypot(after.x - before.x, after.y - before.y), 2.0);  // cm: a spin in place
}

// A motion trial after the wheels were driven without the drive (another tuner's full-power
// run): they turned for metres since the drive last read their encoders, and that travel is
// no speed of the trial. The robot starts forward at once and ends at its target.
TEST_F(SimTuneTest, AMotionTrialTakesNoEarlierTravelAsSpeed) {
    drive->setVelocity({0.45, 0.0, 0.0});
    for (int i = 0; i < 10; ++i) {
        drive->update(0.01);
        clock->sleepFor(std::chrono::milliseconds(10));
    }
    left.setSpeed(100);
    right.setSpeed(100);
    clock->sleepFor(std::chrono::milliseconds(300));
    drive->hardStop();
    clock->sleepFor(std::chrono::milliseconds(300));

    norl::motion::UnifiedMotionPidConfig pid;
    const MotionTuneConfig cfg;
    const logging::ScopedCapture capture;
    const float startX = MockPlatform::instance().simPose().x;  // cm; the robot faces +x
    float least = 0.0F;
    tuner_fakes::WatchingClock watching(*clock, [&] {
        least = std::min(least, MockPlatform::instance().simPose().x - startX);
    });
    const ScopedEngineClock watch(watching);
    const MotionTrialResult r =
        MotionTuner(*drive, *odometry, pid).runLinearTrial(norl::motion::LinearAxis::Forward, 0.2, 1.0, cfg);

    EXPECT_GT(least, -0.5F);
    EXPECT_NEAR(MockPlatform::instance().simPose().x - startX, 20.0F, 100.0 * pid.distance_tolerance_m);
    EXPECT_LT(r.time_s, cfg.min_timeout_s);  // finished, neither timed out nor stuck
    for (const auto& record : capture.records()) {
        EXPECT_NE(record.source, "modules/norl-drive/src/motor_adapter") << record.text;
    }
}

}  // namespace
