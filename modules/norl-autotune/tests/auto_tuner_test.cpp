// The auto-tune pipeline on the simulated table, run through the simulated clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/logging.hpp"
#include "norl-autotune/src/auto_tuner.hpp"
#include "norl-autotune/tests/sim_robot.hpp"

using namespace norl::autotune;
using norl::autotune::simtest::SimRobot;

namespace {

// Wheels with stiction, drag and back-EMF noise, as on a real robot.
norl::sim::SimMotorMap frictionAndNoise() {
    norl::sim::SimMotorMap motors;
    motors.coulombFriction = 20.0F;
    motors.viscousFriction = 0.5F;
    motors.bemfNoiseSigma = 1.5F;
    return motors;
}

// A configuration with every phase switched off.
AutoTuneConfig nothing() {
    AutoTuneConfig cfg;
    cfg.tune_vel_lpf = false;
    cfg.tune_static_friction = false;
    cfg.tune_firmware_pid = false;
    cfg.tune_encoder_cal = false;
    cfg.tune_characterize = false;
    cfg.tune_velocity = false;
    cfg.tune_motion = false;
    cfg.tune_tolerances = false;
    return cfg;
}

bool logged(const std::string& text) {
    for (const logging::Record& r : logging::captured()) {
        if (r.text == text) {
            return true;
        }
    }
    return false;
}

class AutoTunerTest : public ::testing::Test {
protected:
    AutoTunerTest() {
        useMotors(frictionAndNoise());
        tuner.setConfirmCallback([this](const std::string& key) { keys.push_back(key); });
    }

    static void useMotors(const norl::sim::SimMotorMap& motors) {
        SimRobot::platform().sim()->configure(norl::sim::RobotConfig{}, motors);
    }

    SimRobot robot;
    norl::motion::UnifiedMotionPidConfig motion;
    AutoTuner tuner{*robot.drive, *robot.odometry, motion};
    std::vector<std::string> keys;
    logging::ScopedCapture capture;
};

TEST_F(AutoTunerTest, DefaultConfigurationRunsEveryPhaseInOrder) {
    const AutoTuneResult r = tuner.tuneAll(AutoTuneConfig{});

    const std::vector<std::string> expected = {"vel_lpf",          "static_friction",   "encoder_cal",
                                               "characterize:forward", "characterize:angular", "velocity:vx",
                                               "velocity:wz",      "motion:distance",   "motion:heading",
                                               "tolerances"};
    EXPECT_EQ(keys, expected);
    EXPECT_TRUE(r.vel_lpf_ran && r.static_friction_ran && r.encoder_cal_ran && r.characterize_ran &&
                r.velocity_ran && r.motion_ran && r.tolerances_ran);
    EXPECT_FALSE(r.firmware_pid_ran);
    EXPECT_TRUE(r.firmware_pid.empty());

    // Every phase found something on the simulated robot.
    ASSERT_EQ(r.vel_lpf.size(), 2U);
    ASSERT_EQ(r.static_friction.size(), 2U);
    for (const auto& [port, s] : r.static_friction) {
        EXPECT_TRUE(s.measured) << "port " << port;
        EXPECT_GT(s.ks_avg_pct, 2) << "port " << port;
    }
    EXPECT_TRUE(r.encoder_cal.success) << r.encoder_cal.failure_reason;
    ASSERT_EQ(r.characterize.size(), 2U);
    EXPECT_GT(r.characterize.at("forward").max_velocity, 0.3);
    EXPECT_GT(r.characterize.at("angular").max_velocity, 3.0);
    ASSERT_EQ(r.velocity.size(), 2U);
    ASSERT_EQ(r.motion.size(), 2U);
    EXPECT_TRUE(r.tolerances.distance_updated && r.tolerances.angle_updated);
    EXPECT_EQ(motion.distance_tolerance_m, r.tolerances.derived_distance_tolerance_m);
    EXPECT_EQ(motion.heading_tolerance_rad, r.tolerances.derived_angle_tolerance_rad);
    EXPECT_TRUE(SimRobot::motorsStopped());
    EXPECT_TRUE(logged("  AUTO-TUNE COMPLETE"));
}

TEST_F(AutoTunerTest, SilentBackEmfSkipsTheFilterPhaseOnly) {
    norl::sim::SimMotorMap motors = frictionAndNoise();
    motors.bemfNoiseSigma = 0.0F;
    motors.bemfScale = 1.0e5F;  // the wheels turn, their readings stay at 0
    useMotors(motors);
    AutoTuneConfig cfg = nothing();
    cfg.tune_vel_lpf = true;
    cfg.tune_static_friction = true;
    cfg.static_friction_cfg.max_pct = 10;
    cfg.tune_characterize = true;
    cfg.characterize_axes = {"forward"};
    cfg.characterize_cfg.trials = 1;

    const AutoTuneResult r = tuner.tuneAll(cfg);

    EXPECT_EQ(keys, (std::vector<std::string>{"vel_lpf", "static_friction", "characterize:forward"}));
    EXPECT_FALSE(r.vel_lpf_ran);
    EXPECT_TRUE(r.vel_lpf.empty());
    EXPECT_TRUE(logged("[AutoTuner] BEMF not responding (peak=0) — BEMF-dependent phase will be skipped"));
    EXPECT_TRUE(logged("[AutoTuner] vel_lpf: BEMF unavailable — skipped"));
    EXPECT_TRUE(r.static_friction_ran);
    EXPECT_TRUE(r.characterize_ran);
    EXPECT_GT(r.characterize.at("forward").max_velocity, 0.3);  // the odometry still sees the robot move
}

TEST_F(AutoTunerTest, MaximumBackEmfSpeedsNeedEveryMotorToAnswer) {
    const auto speeds = tuner.estimateMaxBemfSpeeds();
    ASSERT_TRUE(speeds.has_value());
    ASSERT_EQ(speeds->size(), 2U);
    for (const auto& [port, speed] : *speeds) {
        EXPECT_GT(speed, 10) << "port " << port;
    }
    EXPECT_TRUE(SimRobot::motorsStopped());

    norl::sim::SimMotorMap silent = frictionAndNoise();
    silent.bemfNoiseSigma = 0.0F;
    silent.bemfScale = 1.0e5F;
    useMotors(silent);
    EXPECT_FALSE(tuner.estimateMaxBemfSpeeds().has_value());
    EXPECT_TRUE(logged("[AutoTuner] motor port=0 BEMF not responding (peak=0) — firmware PID tune unavailable"));
    EXPECT_TRUE(SimRobot::motorsStopped());
}

TEST_F(AutoTunerTest, VelocityAxesWithoutAPositiveMaximumAreSkipped) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    for (double bad : {0.0, -0.5, nan, inf}) {
        keys.clear();
        logging::clear_captured();
        AutoTuneConfig cfg = nothing();
        cfg.tune_velocity = true;
        cfg.velocity_cfg.step_duration_s = 0.3;
        cfg.max_velocities = {{"vx", bad}, {"wz", 3.0}};

        const AutoTuneResult r = tuner.tuneAll(cfg);

        EXPECT_EQ(keys, std::vector<std::string>{"velocity:wz"}) << bad;
        EXPECT_TRUE(logged("[AutoTuner] velocity[vx]: no positive max — skipping")) << bad;
        EXPECT_EQ(r.velocity.count("vx"), 0U) << bad;
        EXPECT_EQ(r.velocity.count("wz"), 1U) << bad;
        EXPECT_TRUE(r.velocity_ran);
        EXPECT_EQ(cfg.max_velocities.size(), 2U);
    }
}

// Values the pipeline would only meet late are refused before its first phase moves anything.
TEST_F(AutoTunerTest, NonFiniteSettingsAreRefusedBeforeAnythingMoves) {
    const auto start = robot.time.clock.elapsed();
    EXPECT_THROW(tuner.runVelocityPhase({"vx"}, {{"vx", std::nan("")}}, VelocityTuneConfig{}), std::invalid_argument);
    AutoTuneConfig lateTolerances;  // every default phase, then the tolerances
    lateTolerances.tolerance_cfg.margin_factor = std::nan("");
    AutoTuneConfig lateVelocity;
    lateVelocity.velocity_cfg.step_command_frac = std::numeric_limits<double>::infinity();
    motion.distance_tolerance_m = 0.02;
    for (const AutoTuneConfig& cfg : {lateTolerances, lateVelocity}) {
        EXPECT_THROW(tuner.tuneAll(cfg), std::invalid_argument);
    }
    EXPECT_TRUE(keys.empty());
    EXPECT_EQ(robot.time.clock.elapsed(), start);
    EXPECT_EQ(motion.distance_tolerance_m, 0.02);
}

TEST_F(AutoTunerTest, VelocityAxesFallBackToDefaultMaximaWithoutCharacterisation) {
    AutoTuneConfig cfg = nothing();
    cfg.tune_velocity = true;
    cfg.velocity_cfg.step_duration_s = 0.3;

    tuner.tuneAll(cfg);

    EXPECT_EQ(keys, (std::vector<std::string>{"velocity:vx", "velocity:wz"}));
    EXPECT_TRUE(logged("[VelocityTuner] [vx] Running baseline step response (command=0.1500)"));
    EXPECT_TRUE(logged("[VelocityTuner] [wz] Running baseline step response (command=1.0000)"));
}

TEST_F(AutoTunerTest, NoMotionResultsMeansNoTolerances) {
    AutoTuneConfig motionOff = nothing();
    motionOff.tune_tolerances = true;
    AutoTuneConfig unknownParam = motionOff;
    unknownParam.tune_motion = true;
    unknownParam.motion_params = {"bogus"};
    for (const AutoTuneConfig& cfg : {motionOff, unknownParam}) {
        keys.clear();
        const AutoTuneResult r = tuner.tuneAll(cfg);
        EXPECT_EQ(std::count(keys.begin(), keys.end(), "tolerances"), 0);
        EXPECT_TRUE(r.motion.empty());
        EXPECT_FALSE(r.tolerances_ran);
        EXPECT_EQ(r.tolerances.derived_distance_tolerance_m, 0.01);
        EXPECT_EQ(r.tolerances.derived_angle_tolerance_rad, 0.035);
        EXPECT_FALSE(r.tolerances.distance_updated || r.tolerances.angle_updated);
        EXPECT_EQ(motion.distance_tolerance_m, 0.01);
        EXPECT_EQ(motion.heading_tolerance_rad, 0.035);
    }
}

TEST_F(AutoTunerTest, EncoderCalibrationResetsTheOdometryOnlyOnSuccess) {
    struct Case {
        double minimumRad;
        bool success;
    };
    for (const Case c : {Case{100.0, false}, Case{2.5, true}}) {
        logging::clear_captured();
        AutoTuneConfig cfg = nothing();
        cfg.tune_encoder_cal = true;
        cfg.encoder_cal_cfg.angular_velocity_rad_s = 3.0;
        cfg.encoder_cal_cfg.total_angle_rad = 3.0;
        cfg.encoder_cal_cfg.min_required_angle_rad = c.minimumRad;

        const AutoTuneResult r = tuner.tuneAll(cfg);

        EXPECT_TRUE(r.encoder_cal_ran);
        EXPECT_EQ(r.encoder_cal.success, c.success);
        EXPECT_EQ(logged("[AutoTuner] encoder_cal failed: insufficient rotation"), !c.success);
        EXPECT_EQ(logged("[AutoTuner] encoder_cal: republishing kinematics + resetting odometry"), c.success);
        // The spin turned the robot by about 3 rad; only a reset brings the heading back to 0.
        EXPECT_EQ(std::fabs(robot.odometry->getHeading()) < 0.01, c.success) << robot.odometry->getHeading();
    }
}

TEST_F(AutoTunerTest, AnErrorLeavesTheCallWithTheRobotStopped) {
    // The callback starts the wheels, then the error comes from the callback itself or from
    // the phase after it (a motion profile that refuses its limits).
    struct Case {
        std::string failingKey;
        bool callbackThrows;
    };
    for (const Case& c : {Case{"characterize:forward", true}, Case{"motion:distance", false}}) {
        motion.forward_limits.max_acceleration = c.callbackThrows ? 0.6 : -1.0;
        tuner.setConfirmCallback([&](const std::string& key) {
            if (key == c.failingKey) {
                robot.left.setSpeed(80);
                robot.right.setSpeed(-80);
                if (c.callbackThrows) {
                    throw std::runtime_error("operator said no");
                }
            }
        });
        AutoTuneConfig cfg = nothing();
        cfg.tune_characterize = c.callbackThrows;
        cfg.tune_motion = !c.callbackThrows;
        cfg.motion_params = {"distance"};

        if (c.callbackThrows) {
            EXPECT_THROW(tuner.tuneAll(cfg), std::runtime_error);
        } else {
            EXPECT_THROW(tuner.tuneAll(cfg), std::invalid_argument);
        }
        EXPECT_TRUE(SimRobot::motorsStopped()) << c.failingKey;
        const auto target = robot.drive->getTarget();
        EXPECT_EQ(target.vx, 0.0);
        EXPECT_EQ(target.wz, 0.0);
    }
}

TEST_F(AutoTunerTest, ACallbackMayReplaceItselfWhileItRuns) {
    const std::string tag = "a callback whose captures live on the heap: ";
    tuner.setConfirmCallback([this, tag](const std::string& key) {
        tuner.setConfirmCallback([this](const std::string& next) { keys.push_back(next); });
        keys.push_back(tag + key);  // the captures of the running callback are still in use
    });
    AutoTuneConfig cfg = nothing();
    cfg.tune_velocity = true;
    cfg.velocity_cfg.step_duration_s = 0.3;

    tuner.tuneAll(cfg);

    EXPECT_EQ(keys, (std::vector<std::string>{tag + "velocity:vx", "velocity:wz"}));
}

}  // namespace
