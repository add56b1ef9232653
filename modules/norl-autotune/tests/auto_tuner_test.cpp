// The auto-tune pipeline on the simulated table, run through the simulated clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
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
    // Static friction gives the breakaway ramp a threshold above its starting power, and the
    // back-EMF noise gives the filter tuner something to smooth.
    motors.coulombFriction = 20.0F;
    motors.viscousFriction = 0.5F;
    motors.bemfNoiseSigma = 1.5F;
    return motors;
}

// A configuration with every phase switched off.
AutoTuneConfig nothing() {
    // Tests start from this and switch on only the phases they exercise, so the confirm keys and
    // logs come from those phases alone.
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

// The whole record text must match exactly; a substring does not count.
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
    // Every test starts with the noisy, frictional motors. The callback records each key the tuner
    // confirms, in order, which is how the tests see which phases started.
    AutoTunerTest() {
        useMotors(frictionAndNoise());
        tuner.setConfirmCallback([this](const std::string& key) { keys.push_back(key); });
    }

    // Configures the shared simulated platform, so a test can swap the motor model midway and the
    // next tuner call sees it.
    static void useMotors(const norl::sim::SimMotorMap& motors) {
        SimRobot::platform().sim()->configure(norl::sim::RobotConfig{}, motors);
    }

    SimRobot robot;
    norl::motion::UnifiedMotionPidConfig motion;
    // Declared after robot and motion, so those exist before the tuner takes references to their
    // drive, odometry and motion settings.
    AutoTuner tuner{*robot.drive, *robot.odometry, motion};
    std::vector<std::string> keys;
    // Records log output for the test's lifetime; logged() reads it.
    logging::ScopedCapture capture;
};

TEST_F(AutoTunerTest, DefaultConfigurationRunsEveryPhaseInOrder) {
    const AutoTuneResult r = tuner.tuneAll(AutoTuneConfig{});

    // Characterisation and velocity tuning confirm each axis separately, while the other phases
    // each confirm once. firmware_pid is absent because the default config leaves it off.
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
    // The tolerances phase writes into `motion` through the tuner's reference, so the applied and
    // reported values must be identical.
    EXPECT_EQ(motion.distance_tolerance_m, r.tolerances.derived_distance_tolerance_m);
    EXPECT_EQ(motion.heading_tolerance_rad, r.tolerances.derived_angle_tolerance_rad);
    EXPECT_TRUE(SimRobot::motorsStopped());
    EXPECT_TRUE(logged("  AUTO-TUNE COMPLETE"));
}

TEST_F(AutoTunerTest, SilentBackEmfSkipsTheFilterPhaseOnly) {
    norl::sim::SimMotorMap motors = frictionAndNoise();
    motors.bemfNoiseSigma = 0.0F;
    // With the wheels turning but their readings at 0, the tuner still confirms vel_lpf before it
    // finds the back-EMF silent and skips that phase.
    motors.bemfScale = 1.0e5F;  // the wheels turn, their readings stay at 0
    useMotors(motors);
    AutoTuneConfig cfg = nothing();
    cfg.tune_vel_lpf = true;
    cfg.tune_static_friction = true;
    // Caps the breakaway ramp at 10% so the test stays short.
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
    // Each of the two motors must report a peak; the call must also leave the motors stopped.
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
    // With silent motors the whole estimate is empty, and the log names port 0 as the first motor
    // that did not answer.
    EXPECT_FALSE(tuner.estimateMaxBemfSpeeds().has_value());
    EXPECT_TRUE(logged("[AutoTuner] motor port=0 BEMF not responding (peak=0) — firmware PID tune unavailable"));
    EXPECT_TRUE(SimRobot::motorsStopped());
}

TEST_F(AutoTunerTest, VelocityAxesWithoutAPositiveMaximumAreSkipped) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Zero, negative, NaN and infinite maxima are all expected to skip vx with the same message,
    // while wz still runs.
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
        // The caller's config keeps both entries, so the skip does not remove the bad axis from
        // it.
        EXPECT_EQ(cfg.max_velocities.size(), 2U);
    }
}

// Values the pipeline would only meet late are refused before its first phase moves anything.
TEST_F(AutoTunerTest, NonFiniteSettingsAreRefusedBeforeAnythingMoves) {
    // The simulated clock must not advance during any refused call, which shows that nothing
    // waited or moved.
    const auto start = robot.time.clock.elapsed();
    // The velocity phase on its own refuses a NaN maximum, because the step command would not be
    // finite.
    EXPECT_THROW(tuner.runVelocityPhase({"vx"}, {{"vx", std::nan("")}}, VelocityTuneConfig{}), std::invalid_argument);
    AutoTuneConfig lateTolerances;  // every default phase, then the tolerances
    lateTolerances.tolerance_cfg.margin_factor = std::nan("");
    AutoTuneConfig lateVelocity;
    lateVelocity.velocity_cfg.step_command_frac = std::numeric_limits<double>::infinity();
    // A value the tolerances phase would overwrite; it must survive because refusal comes before
    // any phase runs.
    motion.distance_tolerance_m = 0.02;
    for (const AutoTuneConfig& cfg : {lateTolerances, lateVelocity}) {
        EXPECT_THROW(tuner.tuneAll(cfg), std::invalid_argument);
    }
    EXPECT_TRUE(keys.empty());
    EXPECT_EQ(robot.time.clock.elapsed(), start);
    EXPECT_EQ(motion.distance_tolerance_m, 0.02);
}

// The message of the std::invalid_argument that `call` raises; empty when it raises none.
template <typename Call>
std::string refusalOf(Call&& call) {
    // Only std::invalid_argument is turned into a message; any other exception propagates to the
    // test.
    try {
        call();
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "";
}

// One setting of one phase that the phase itself refuses.
struct PhaseRefusal {
    const char* name;
    // Pointer to the phase's enable flag, so the same case can run the pipeline with the phase on
    // and then off.
    bool AutoTuneConfig::*flag;
    std::function<void(AutoTuneConfig&)> spoil;
    std::function<void(AutoTuner&, const AutoTuneConfig&)> runPhase;  // the phase on its own
};

std::vector<PhaseRefusal> phaseRefusals() {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    return {
        {"vel_lpf", &AutoTuneConfig::tune_vel_lpf, [=](AutoTuneConfig& c) { c.vel_lpf_cfg.measure_duration_s = inf; },
         [](AutoTuner& t, const AutoTuneConfig& c) { t.runVelLpfPhase(c.vel_lpf_cfg); }},
        {"firmware_pid", &AutoTuneConfig::tune_firmware_pid,
         [=](AutoTuneConfig& c) { c.firmware_pid_cfg.coast_duration_s = nan; },
         [](AutoTuner& t, const AutoTuneConfig& c) { t.runFirmwarePidPhase(c.firmware_pid_cfg, c.max_bemf_speeds); }},
        {"encoder_cal", &AutoTuneConfig::tune_encoder_cal,
         [](AutoTuneConfig& c) { c.encoder_cal_cfg.angular_velocity_rad_s = 0.0; },
         [](AutoTuner& t, const AutoTuneConfig& c) { t.runEncoderCalibrationPhase(c.encoder_cal_cfg); }},
        {"characterize", &AutoTuneConfig::tune_characterize,
         [](AutoTuneConfig& c) { c.characterize_cfg.trials = std::numeric_limits<std::int32_t>::max(); },
         [](AutoTuner& t, const AutoTuneConfig& c) { t.runCharacterizePhase({"forward"}, c.characterize_cfg); }},
        {"velocity", &AutoTuneConfig::tune_velocity, [=](AutoTuneConfig& c) { c.velocity_cfg.step_duration_s = inf; },
         [](AutoTuner& t, const AutoTuneConfig& c) { t.runVelocityPhase({"vx"}, {{"vx", 0.3}}, c.velocity_cfg); }},
        {"velocity, a configured maximum", &AutoTuneConfig::tune_velocity,
         [](AutoTuneConfig& c) {
             // The product overflows to infinity, so the configured maximum's step command is
             // refused.
             c.max_velocities = {{"vx", 1e308}};
             c.velocity_cfg.step_command_frac = 10.0;
         },
         [](AutoTuner& t, const AutoTuneConfig& c) { t.runVelocityPhase({"vx"}, c.max_velocities, c.velocity_cfg); }},
        {"velocity, the default maximum", &AutoTuneConfig::tune_velocity,
         [=](AutoTuneConfig& c) {
             // With characterisation off, the velocity phase falls back to its default maxima, and
             // an infinite share makes that command infinite.
             c.tune_characterize = false;
             c.velocity_cfg.step_command_frac = inf;
         },
         [](AutoTuner& t, const AutoTuneConfig& c) { t.runVelocityPhase({"vx"}, {{"vx", 0.3}}, c.velocity_cfg); }},
        {"motion", &AutoTuneConfig::tune_motion, [=](AutoTuneConfig& c) { c.motion_cfg.motion_timeout_s = inf; },
         [](AutoTuner& t, const AutoTuneConfig& c) { t.runMotionPhase({"distance"}, c.motion_cfg); }},
        {"tolerances", &AutoTuneConfig::tune_tolerances,
         [](AutoTuneConfig& c) { c.tolerance_cfg.min_distance_tolerance_m = 1.0; },
         [](AutoTuner& t, const AutoTuneConfig& c) { t.runTolerancesPhase({}, c.motion_cfg, c.tolerance_cfg); }},
    };
}

// What a phase that ran would have left on the robot: the time it took, the pose, the motor
// commands, calibrations and firmware gains, the drive's loops and the motion settings.
std::vector<double> robotState(const SimRobot& robot, const norl::motion::UnifiedMotionPidConfig& motion) {
    // Elapsed simulated seconds come first, so any phase that waited changes the state even if it
    // left nothing else behind.
    std::vector<double> state = {std::chrono::duration<double>(robot.time.clock.elapsed()).count()};
    const norl::sim::Pose2D pose = SimRobot::platform().simPose();
    state.insert(state.end(), {pose.x, pose.y, pose.theta});
    for (const norl::hal::motor::Motor* motor : {&robot.left, &robot.right}) {
        const auto slot = SimRobot::platform().motorState(static_cast<std::uint8_t>(motor->getPort()));
        float kp = 0.0F;
        float ki = 0.0F;
        float kd = 0.0F;
        motor->getLastFirmwarePidGains(kp, ki, kd);
        state.insert(state.end(), {static_cast<double>(slot.dir), static_cast<double>(slot.value),
                                   motor->getCalibration().ticks_to_rad, motor->getCalibration().vel_lpf_alpha, kp,
                                   ki, kd});
    }
    const auto& loops = robot.drive->getVelocityControlConfig();
    for (const auto* axis : {&loops.vx, &loops.vy, &loops.wz}) {
        state.insert(state.end(), {axis->pid.kp, axis->pid.ki, axis->pid.kd});
    }
    state.insert(state.end(), {motion.distance_pid.kp, motion.distance_pid.kd, motion.heading_pid.kp,
                               motion.heading_pid.kd, motion.distance_tolerance_m, motion.heading_tolerance_rad});
    return state;
}

// tuneAll refuses a setting of any enabled phase as that phase does, before any phase asks the
// callback or moves the robot; the setting of a disabled phase stops nothing.
TEST_F(AutoTunerTest, EveryRefusalOfAnEnabledPhaseComesBeforeTheFirstPhase) {
    for (const PhaseRefusal& c : phaseRefusals()) {
        SCOPED_TRACE(c.name);
        AutoTuneConfig cfg;
        c.spoil(cfg);
        cfg.*c.flag = true;
        keys.clear();
        logging::clear_captured();
        const std::vector<double> before = robotState(robot, motion);

        // The message the phase produces on its own; tuneAll must refuse with exactly the same
        // text.
        const std::string own = refusalOf([&] { c.runPhase(tuner, cfg); });
        ASSERT_FALSE(own.empty());
        EXPECT_EQ(refusalOf([&] { tuner.tuneAll(cfg); }), own);

        EXPECT_TRUE(keys.empty());
        EXPECT_EQ(robotState(robot, motion), before);
        EXPECT_FALSE(logged("  AUTO-TUNE PIPELINE"));

        // With the phase disabled, its spoiled setting must not stop the pipeline from completing.
        cfg.*c.flag = false;
        EXPECT_NO_THROW(tuner.tuneAll(cfg));
        EXPECT_TRUE(logged("  AUTO-TUNE COMPLETE"));
    }
}

TEST_F(AutoTunerTest, VelocityAxesFallBackToDefaultMaximaWithoutCharacterisation) {
    AutoTuneConfig cfg = nothing();
    cfg.tune_velocity = true;
    cfg.velocity_cfg.step_duration_s = 0.3;

    tuner.tuneAll(cfg);

    EXPECT_EQ(keys, (std::vector<std::string>{"velocity:vx", "velocity:wz"}));
    // At the default share of 0.5, these commands imply default maxima of 0.3 for vx and 2.0 for
    // wz.
    EXPECT_TRUE(logged("[VelocityTuner] [vx] Running baseline step response (command=0.1500)"));
    EXPECT_TRUE(logged("[VelocityTuner] [wz] Running baseline step response (command=1.0000)"));
}

TEST_F(AutoTunerTest, NoMotionResultsMeansNoTolerances) {
    AutoTuneConfig motionOff = nothing();
    motionOff.tune_tolerances = true;
    AutoTuneConfig unknownParam = motionOff;
    unknownParam.tune_motion = true;
    // An unknown parameter gives no motion results, so the tolerances phase is never confirmed or
    // run.
    unknownParam.motion_params = {"bogus"};
    for (const AutoTuneConfig& cfg : {motionOff, unknownParam}) {
        keys.clear();
        const AutoTuneResult r = tuner.tuneAll(cfg);
        EXPECT_EQ(std::count(keys.begin(), keys.end(), "tolerances"), 0);
        EXPECT_TRUE(r.motion.empty());
        EXPECT_FALSE(r.tolerances_ran);
        // These are ToleranceResult's defaults and the motion config's values, both untouched.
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
    // A 3 rad spin cannot reach a 100 rad minimum, so the first case fails; 2.5 rad is reachable,
    // so the second succeeds.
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
        // A negative acceleration makes the motion profile refuse its limits once motion:distance
        // starts. In the other case the limit is valid and the callback's throw is the error.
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
        // Beyond the stopped motors, the drive's own target must also be zero, so nothing restarts
        // the wheels afterwards.
        const auto target = robot.drive->getTarget();
        EXPECT_EQ(target.vx, 0.0);
        EXPECT_EQ(target.wz, 0.0);
    }
}

TEST_F(AutoTunerTest, ACallbackMayReplaceItselfWhileItRuns) {
    const std::string tag = "a callback whose captures live on the heap: ";
    // The running callback replaces itself first, then still uses its captured tag. From the
    // second confirm on, the replacement records plain keys.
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
