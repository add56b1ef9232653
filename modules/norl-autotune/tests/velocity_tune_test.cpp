/*
 * Tests a tuner that fits each chassis velocity axis (vx, vy, wz) on a simulated robot. It runs a
 * step response and derives gains, keeping them only if the ISE improves. The fixture builds a
 * SimRobot with weak proportional gains and a VelocityTuner bound to its drive and odometry. Tests
 * call `tune`, `tuneAxis` and `runStepResponse`, then check the results and the velocity-control
 * config installed on the drive. They also check log text captured from the tuner's source, the
 * simulated pose, elapsed clock time, and that the motors end stopped. Invalid inputs must throw
 * before anything moves, and a clock error mid-run must stop the robot and pass through.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/logging.hpp"
#include "norl-autotune/src/velocity_tune.hpp"
#include "sim_robot.hpp"
#include "tuner_fakes.hpp"

using norl::autotune::EngineClock;
using norl::autotune::engineClock;
using norl::autotune::ScopedEngineClock;
using norl::autotune::VelocityTuneConfig;
using norl::autotune::VelocityTuner;
using norl::autotune::VelocityTuneResult;
using norl::autotune::simtest::anyStartsWith;
using norl::autotune::simtest::SimRobot;
using norl::autotune::simtest::simTopSpeed;
using namespace std::chrono_literals;

namespace {

// The tuner's log source; `textsFrom` keeps only its messages.
constexpr const char* kSource = "modules/norl-autotune/src/velocity_tune";

std::vector<std::string> textsFrom(const logging::ScopedCapture& capture) {
    return norl::autotune::simtest::logTexts(capture, kSource);
}

// Exact comparison of every PID and feed-forward term on all three axes, used to show a rejected
// outcome left the drive's config untouched.
bool sameGains(const norl::drive::ChassisVelocityControlConfig& a, const norl::drive::ChassisVelocityControlConfig& b) {
    auto same = [](const norl::drive::ChassisVelocityControlConfig::Axis& x,
                   const norl::drive::ChassisVelocityControlConfig::Axis& y) {
        return x.pid.kp == y.pid.kp && x.pid.ki == y.pid.ki && x.pid.kd == y.pid.kd && x.ff.ks == y.ff.ks &&
               x.ff.kv == y.ff.kv && x.ff.ka == y.ff.ka;
    };
    return same(a.vx, b.vx) && same(a.vy, b.vy) && same(a.wz, b.wz);
}

// A short configuration that keeps the simulated runs small.
VelocityTuneConfig shortConfig() {
    VelocityTuneConfig cfg;
    cfg.step_duration_s = 1.0;
    return cfg;
}

// Proportional loops without feed-forward: the chassis settles well short of its target, a
// baseline that the tuner can improve on.
norl::drive::ChassisVelocityControlConfig weakGains() {
    norl::drive::ChassisVelocityControlConfig c;
    c.vx = {{0.3, 0.0, 0.0}, {0.0, 0.0, 0.0}};
    c.vy = c.vx;
    c.wz = c.vx;
    return c;
}

class VelocityTuneTest : public ::testing::Test {
protected:
    // Declared before `tuner`, which holds the robot's drive and odometry: the robot is built
    // first and destroyed last.
    SimRobot robot{weakGains()};
    VelocityTuner tuner{*robot.drive, *robot.odometry};
};

TEST_F(VelocityTuneTest, AcceptsChrGainsWithALowerIseOnTheSimulatedRobot) {
    logging::ScopedCapture capture;
    // The differential robot cannot move sideways: vy is skipped for too small a response.
    const auto results = tuner.tune({"vy", "vx"}, {{"vx", simTopSpeed()}, {"vy", simTopSpeed()}}, VelocityTuneConfig{});
    ASSERT_EQ(results.size(), 2U);
    // The first entry is vx although vy was requested first; the log header at 304 keeps the
    // requested order.
    EXPECT_EQ(results.begin()->first, "vx");
    EXPECT_EQ(results.at("vy").plant.method, "insufficient_response");

    const VelocityTuneResult& vx = results.at("vx");
    EXPECT_EQ(vx.axis, "vx");
    EXPECT_TRUE(vx.accepted) << vx.plant.method << " Ks=" << vx.plant.Ks << " Tu=" << vx.plant.Tu
                             << " Tg=" << vx.plant.Tg << " baseline=" << vx.baseline_ise << " tuned=" << vx.tuned_ise;
    EXPECT_LT(vx.tuned_ise, vx.baseline_ise);
    EXPECT_GT(vx.plant.Ks, 0.0);
    EXPECT_GT(vx.pid.kp, 0.0);
    const auto& installed = robot.drive->getVelocityControlConfig();
    EXPECT_EQ(installed.vx.pid.kp, vx.pid.kp);
    EXPECT_EQ(installed.vx.pid.ki, vx.pid.ki);
    // Accepted gains are installed with a `kv` of 1.0, while vy keeps its weak baseline.
    EXPECT_EQ(installed.vx.ff.kv, 1.0);
    EXPECT_EQ(installed.vy.pid.kp, weakGains().vy.pid.kp);
    EXPECT_TRUE(SimRobot::motorsStopped());

    const auto texts = textsFrom(capture);
    ASSERT_GE(texts.size(), 4U);
    EXPECT_EQ(texts[0], std::string(60, '='));
    EXPECT_EQ(texts[1], "  VELOCITY TUNING");
    EXPECT_EQ(texts[2], "  Axes: vy, vx");
    EXPECT_TRUE(anyStartsWith(texts, "[VelocityTuner] [vx] Gains ACCEPTED (ISE improved "));
    // The summary ends the log: vx third from last, vy second from last.
    EXPECT_NE(texts[texts.size() - 3].find("  vx: accepted=yes, Ks="), std::string::npos);
    EXPECT_EQ(texts[texts.size() - 2].find("  vy: accepted=no, Ks=0.0000"), 0U);
}

TEST_F(VelocityTuneTest, SkippedAxesMoveNothing) {
    const auto before = SimRobot::platform().simPose();
    const auto start = robot.time.clock.elapsed();
    logging::ScopedCapture capture;
    // Axis names are case-sensitive: "VX" is unknown, yet a result with `kv` 1.0 is still
    // returned.
    const VelocityTuneResult unknown = tuner.tuneAxis("VX", 0.5, VelocityTuneConfig{});
    EXPECT_EQ(unknown.axis, "VX");
    EXPECT_FALSE(unknown.accepted);
    EXPECT_EQ(unknown.ff.kv, 1.0);
    // "x" is unknown but requested, so it gets an entry; "vy" has no max velocity and gets none.
    const auto results = tuner.tune({"x", "vy"}, {{"x", 0.5}}, VelocityTuneConfig{});
    EXPECT_EQ(results.size(), 1U);
    EXPECT_EQ(results.at("x").axis, "x");

    const auto texts = textsFrom(capture);
    EXPECT_TRUE(anyStartsWith(texts, "[VelocityTuner] Unknown axis 'VX' — skipping"));
    EXPECT_TRUE(anyStartsWith(texts, "[VelocityTuner] No max_velocity for axis 'vy' — skipping"));
    EXPECT_EQ(SimRobot::platform().simPose().x, before.x);
    EXPECT_EQ(robot.time.clock.elapsed() - start, 500ms);  // only the pause after the tuned (unknown) axis
}

TEST_F(VelocityTuneTest, OutcomesThatKeepTheDriveSettings) {
    const auto saved = robot.drive->getVelocityControlConfig();
    struct Case {
        const char* name;
        double maxVelocity;
        VelocityTuneConfig cfg;
        const char* method;
        const char* message;
    };
    std::vector<Case> cases;
    // Each case starts from `shortConfig` and applies its own edit.
    auto add = [&](const char* name, double maxVelocity, auto change, const char* method, const char* message) {
        VelocityTuneConfig cfg = shortConfig();
        change(cfg);
        cases.push_back({name, maxVelocity, cfg, method, message});
    };
    // A zero max velocity commands nothing, so the fitted Ks is not positive.
    add("zero command", 0.0, [](VelocityTuneConfig&) {}, "rise_time", "[VelocityTuner] [vx] Ks <= 0 — rejecting");
    add("response too small", simTopSpeed(), [](VelocityTuneConfig& c) { c.min_response_frac = 5.0; },
        "insufficient_response", "[VelocityTuner] [vx] Insufficient response: tail=");
    add("low dead time", simTopSpeed(),
        [](VelocityTuneConfig& c) {
            c.low_dead_time_ratio = 100.0;
            c.low_dead_time_gain_tol = 100.0;
        },
        "+low_dead_time_baseline", "[VelocityTuner] [vx] Low dead-time (Tu/Tg=");
    // An empty method string matches any method, since `find("")` returns 0.
    add("kp not positive", simTopSpeed(), [](VelocityTuneConfig& c) { c.chr_kp_scale = 0.0; }, "",
        "[VelocityTuner] [vx] CHR gave kp <= 0 — rejecting");
    add("worse gains", simTopSpeed(), [](VelocityTuneConfig& c) { c.chr_kp_scale = 30.0; }, "",
        "[VelocityTuner] [vx] Gains REJECTED (ISE did not improve) — reverting");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        logging::ScopedCapture capture;
        const VelocityTuneResult result = tuner.tuneAxis("vx", c.maxVelocity, c.cfg);
        EXPECT_FALSE(result.accepted);
        EXPECT_NE(result.plant.method.find(c.method), std::string::npos) << result.plant.method;
        EXPECT_TRUE(anyStartsWith(textsFrom(capture), c.message));
        EXPECT_TRUE(sameGains(robot.drive->getVelocityControlConfig(), saved));
        EXPECT_TRUE(SimRobot::motorsStopped());
        // On the low dead-time path the baseline is kept, so both ISEs match and no kp is fitted.
        if (std::string(c.name) == "low dead time") {
            EXPECT_EQ(result.tuned_ise, result.baseline_ise);
            EXPECT_EQ(result.pid.kp, 0.0);
        }
        if (std::string(c.name) == "worse gains") {
            EXPECT_GT(result.pid.kp, 0.0);  // the rejected gains stay in the result
            EXPECT_GE(result.tuned_ise, result.baseline_ise);
        }
    }
}

TEST_F(VelocityTuneTest, StepResponseSamplesAtTheRateAndStopsTheDrive) {
    const auto data = tuner.runStepResponse("vx", 0.3, 0.1, 200);
    // 0.1 s at 200 Hz gives 20 samples 5 ms apart.
    ASSERT_EQ(data.times.size(), 20U);
    EXPECT_EQ(data.commanded.size(), 20U);
    EXPECT_EQ(data.measured.size(), 20U);
    EXPECT_NEAR(data.times[1] - data.times[0], 0.005, 1e-9);
    EXPECT_GT(data.measured.back(), 0.05);
    EXPECT_TRUE(SimRobot::motorsStopped());
    EXPECT_EQ(robot.drive->getTarget().vx, 0.0);

    // Rates below 1 Hz are sampled at 1 Hz.
    for (const int hz : {0, -200}) {
        // 1.5 s sampled at 1 Hz yields two samples.
        EXPECT_EQ(tuner.runStepResponse("wz", 1.0, 1.5, hz).times.size(), 2U) << hz;
    }
}

TEST_F(VelocityTuneTest, WheelTravelBeforeARecordingIsNotTakenForSpeed) {
    // Another tuner drives the wheels directly, then brakes them and pauses: the drive's
    // estimator last ran before all that travel.
    robot.drive->update(0.005);
    robot.left.setSpeed(60);
    robot.right.setSpeed(60);
    engineClock().sleepFor(std::chrono::milliseconds(800));
    robot.left.brake();
    robot.right.brake();
    engineClock().sleepFor(std::chrono::milliseconds(300));

    const auto data = tuner.runStepResponse("vx", 0.3, 0.1, 200);
    ASSERT_FALSE(data.measured.empty());
    // 0.3 is the commanded step; a first sample at or above it would count travel from before the
    // recording.
    EXPECT_LT(std::fabs(data.measured.front()), 0.3);
}

TEST_F(VelocityTuneTest, UnsamplableDurationsAreRefusedBeforeAnythingMoves) {
    const auto before = SimRobot::platform().simPose();
    // Infinite, NaN and huge durations must throw from all three entry points, leaving the pose
    // and target unchanged.
    for (const double seconds : {std::numeric_limits<double>::infinity(), std::nan(""), 1e300}) {
        SCOPED_TRACE(seconds);
        VelocityTuneConfig cfg;
        cfg.step_duration_s = seconds;
        EXPECT_THROW(tuner.tuneAxis("vx", 0.5, cfg), std::invalid_argument);
        EXPECT_THROW(tuner.tune({"vx"}, {{"vx", 0.5}}, cfg), std::invalid_argument);
        EXPECT_THROW(tuner.runStepResponse("vx", 0.5, seconds, 200), std::invalid_argument);
    }
    EXPECT_EQ(SimRobot::platform().simPose().x, before.x);
    EXPECT_EQ(robot.drive->getTarget().vx, 0.0);
}

// A step command that is not finite is refused before anything moves, in tune before the
// first axis runs.
TEST_F(VelocityTuneTest, NonFiniteStepCommandsAreRefusedBeforeAnythingMoves) {
    const auto before = SimRobot::platform().simPose();
    const auto start = robot.time.clock.elapsed();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double maximum, share;
    };
    // Each case makes the step command non-finite: 1e308 × 10 overflows to infinity.
    for (const Case c : {Case{std::nan(""), 0.5}, Case{inf, 0.5}, Case{-inf, 0.5}, Case{0.5, std::nan("")},
                         Case{1e308, 10.0}}) {
        SCOPED_TRACE(::testing::Message() << c.maximum << " x " << c.share);
        VelocityTuneConfig cfg = shortConfig();
        cfg.step_command_frac = c.share;
        EXPECT_THROW(tuner.tuneAxis("wz", c.maximum, cfg), std::invalid_argument);
        // vx is valid, but `tune` must refuse the bad wz before running vx, so no clock time
        // passes.
        EXPECT_THROW(tuner.tune({"vx", "wz"}, {{"vx", 0.5}, {"wz", c.maximum}}, cfg), std::invalid_argument);
    }
    EXPECT_EQ(SimRobot::platform().simPose().x, before.x);
    EXPECT_EQ(robot.time.clock.elapsed(), start);
    // Entries of axes that are not tuned are not looked at.
    EXPECT_TRUE(tuner.tune({"vy2"}, {{"vy2", std::nan("")}, {"wz", std::nan("")}}, shortConfig()).count("vy2"));
}

// The simulated clock, failing after a number of sleeps while the robot drives.
struct FailingClock {
    // `wasDriving` and `left` are declared before `clock`, so both are set before the callback can
    // run.
    FailingClock(EngineClock& inner, int sleeps)
        : left(sleeps), clock(inner, [this] {
              // The callback runs on each sleep; at the chosen count it records whether the motors
              // were running, then throws.
              if (--left == 0) {
                  wasDriving = !SimRobot::motorsStopped();
                  throw std::runtime_error("clock failed");
              }
          }) {}
    bool wasDriving = false;
    int left;
    tuner_fakes::WatchingClock clock;
};

TEST_F(VelocityTuneTest, AnErrorDuringARecordingStopsTheRobotAndPassesThrough) {
    // The 50th sleep falls during a recording while the robot drives.
    FailingClock failing(robot.time.clock, 50);
    {
        // The failing clock is installed only inside this block and removed before the checks.
        ScopedEngineClock scope(failing.clock);
        try {
            tuner.tuneAxis("vx", simTopSpeed(), shortConfig());
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "clock failed");
        }
    }
    EXPECT_TRUE(failing.wasDriving);
    EXPECT_TRUE(SimRobot::motorsStopped());
    // After the error passes through, the motors are stopped and the vx target is zeroed.
    EXPECT_EQ(robot.drive->getTarget().vx, 0.0);
}

}  // namespace
