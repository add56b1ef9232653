// Tuners on the real clock with the simulated world attached. The simulated clock hides what
// only real time shows: a first control step microseconds after a reset, wheels that were
// still turning when the tuner took over, and waits that wake up late. The trials here start
// right after the wheels were driven, as a tuner does between two trials or two phases; late
// wake-ups are played on a simulated clock that oversleeps.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "foundation/logging.hpp"
#include "norl-autotune/src/motion_tune.hpp"
#include "norl-autotune/src/velocity_tune.hpp"
#include "sim_robot.hpp"
#include "tuner_fakes.hpp"

using norl::autotune::MotionTrialResult;
using norl::autotune::MotionTuneConfig;
using norl::autotune::MotionTuner;
using norl::autotune::ScopedEngineClock;
using norl::autotune::SimulatedClock;
using norl::autotune::VelocityTuner;
using norl::autotune::simtest::anyStartsWith;
using norl::autotune::simtest::logTexts;
using norl::autotune::simtest::RealTimeRobot;
using norl::autotune::simtest::SimRobot;
using norl::autotune::PlantParams;
using norl::autotune::StepResponseData;

namespace {

constexpr const char* kAdapterSource = "modules/norl-drive/src/motor_adapter";
constexpr const char* kMotionSource = "modules/norl-autotune/src/motion_tune";
constexpr double kPi = 3.14159265358979323846;

// Drives the chassis forward for a moment and stops it the way a trial or a velocity step
// ends: the wheels brake while still turning, and the drive last read their encoders before
// they stopped.
void spinWheels(norl::drive::Drive& drive) {
    drive.setVelocity({0.3, 0.0, 0.0});
    for (int i = 0; i < 10; ++i) {
        drive.update(0.01);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    drive.hardStop();
}

struct TrialCase {
    const char* name;
    bool turn;
    double target;  // m, or rad for a turn
};

class RealClockMotionTrialTest : public ::testing::TestWithParam<TrialCase> {};

TEST_P(RealClockMotionTrialTest, ATrialRightAfterTheWheelsTurnedEndsNearItsTargetInTime) {
    const TrialCase& c = GetParam();
    RealTimeRobot robot;
    norl::motion::UnifiedMotionPidConfig pid;
    MotionTuneConfig cfg;
    const MotionTuner tuner(*robot.drive, *robot.odometry, pid);

    spinWheels(*robot.drive);
    const logging::ScopedCapture capture;
    const auto start = std::chrono::steady_clock::now();
    const MotionTrialResult r = c.turn ? tuner.runTurnTrial(c.target, 1.0, cfg)
                                       : tuner.runLinearTrial(norl::motion::LinearAxis::Forward, c.target, 1.0, cfg);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    const std::vector<std::string> adapterWarnings = logTexts(capture, kAdapterSource);
    EXPECT_EQ(adapterWarnings.size(), 0U) << adapterWarnings.front();
    EXPECT_FALSE(anyStartsWith(logTexts(capture, kMotionSource), "[MotionTuner]"));  // no time-out, not stuck
    EXPECT_LT(r.time_s, cfg.min_timeout_s);
    EXPECT_LT(took, cfg.min_timeout_s);
    // The mock odometry reads the true pose from the trial's start.
    const norl::odometry::DistanceFromOrigin moved = robot.odometry->getDistanceFromOrigin();
    EXPECT_NEAR(moved.forward, c.turn ? 0.0 : c.target, 0.03);
    EXPECT_NEAR(moved.lateral, 0.0, 0.03);
    EXPECT_NEAR(robot.odometry->getHeading(), c.turn ? c.target : 0.0, 0.1);
}

INSTANTIATE_TEST_SUITE_P(Trials, RealClockMotionTrialTest,
                         ::testing::Values(TrialCase{"linear", false, 0.15}, TrialCase{"turn", true, kPi / 4.0}),
                         [](const auto& info) { return std::string(info.param.name); });

// A robot on the simulated table whose engine clock wakes up late as a loaded robot computer
// does (every clock reading costs 20 microseconds).
struct LateRobot {
    explicit LateRobot(tuner_fakes::OversleepingClock::Lateness lateness) : late(robot.time.clock, std::move(lateness)) {}

    SimRobot robot;
    tuner_fakes::OversleepingClock late;
    ScopedEngineClock scope{late};
};

tuner_fakes::OversleepingClock::Lateness onTime() {
    return [](int) { return tuner_fakes::OversleepingClock::duration::zero(); };
}

// A 200 Hz vx step response with one wake-up 3 or 4 ms late in its steady part: the time step
// after it is 2 or 1 ms long, and the recorded speed stays what it is on time. The command is
// slow, so that a speed measured over so short a time step shows: the wheels settle at 9 encoder
// ticks a period (1.8 a millisecond), and the ticks read over 2 or 1 ms miss the travel by at
// least a ninth whatever the encoder's phase (about 5 % in the record). At 0.45 m/s, 2 ms hold
// 6.8 ticks, read as 7 at most phases: 3 % off, 1.3 % in the record.
class OneLateWakeUpTest : public ::testing::TestWithParam<int> {};

TEST_P(OneLateWakeUpTest, BarelyMovesTheRecordedSpeed) {
    const double command = 0.235;
    auto record = [&](tuner_fakes::OversleepingClock::Lateness lateness) {
        LateRobot r(std::move(lateness));
        return VelocityTuner(*r.robot.drive, *r.robot.odometry).runStepResponse("vx", command, 1.0, 200);
    };
    const StepResponseData onTimeRun = record(onTime());
    const StepResponseData lateRun =
        record(tuner_fakes::OversleepingClock::once(120, std::chrono::microseconds(GetParam() * 1000)));

    ASSERT_EQ(lateRun.measured.size(), onTimeRun.measured.size());
    for (std::size_t i = 100; i < lateRun.measured.size(); ++i) {
        EXPECT_NEAR(lateRun.measured[i], onTimeRun.measured[i], 0.03 * command) << "sample " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(LateBy, OneLateWakeUpTest, ::testing::Values(3, 4),
                         [](const auto& info) { return std::to_string(info.param) + "ms"; });

// 30 % of the waits wake up 6 to 9 ms late (drawn with a few seeds): the velocity tuner still
// identifies the plant it finds on time, and distance trials run as they do on time.
class ManyLateWakeUpsTest : public ::testing::TestWithParam<unsigned> {};

TEST_P(ManyLateWakeUpsTest, LeaveThePlantAndTheMotionTrialsAsOnTime) {
    auto lateness = [] { return tuner_fakes::OversleepingClock::often(0.3, std::chrono::microseconds(6000), std::chrono::microseconds(9000), GetParam()); };
    auto identify = [](tuner_fakes::OversleepingClock::Lateness clock) {
        LateRobot r(std::move(clock));
        const VelocityTuner tuner(*r.robot.drive, *r.robot.odometry);
        const double command = 0.45;
        const StepResponseData data = tuner.runStepResponse("vx", command, 2.0, 200);
        auto plant = tuner.identifyPlantInflection(data, command);
        return plant ? *plant : tuner.identifyPlantRiseTime(data, command);
    };
    const PlantParams expected = identify(onTime());
    const PlantParams found = identify(lateness());
    EXPECT_NEAR(found.Ks, expected.Ks, 0.03 * expected.Ks);
    EXPECT_NEAR(found.Tg, expected.Tg, 0.3 * expected.Tg);
    EXPECT_NEAR(found.Tu, expected.Tu, 0.015);  // three sample periods

    auto score = [](tuner_fakes::OversleepingClock::Lateness clock) {
        LateRobot r(std::move(clock));
        norl::motion::UnifiedMotionPidConfig pid;
        const MotionTuneConfig cfg;
        const MotionTuner tuner(*r.robot.drive, *r.robot.odometry, pid);
        const logging::ScopedCapture capture;
        double total = 0.0;
        for (double distance : {0.3, -0.3}) {
            const MotionTrialResult t = tuner.runLinearTrial(norl::motion::LinearAxis::Forward, distance, 1.0, cfg);
            total += tuner.scoreMotionTrial("distance", t.time_s, t.overshoot, t.final_error, cfg);
        }
        EXPECT_FALSE(anyStartsWith(logTexts(capture, kMotionSource), "[MotionTuner]"));  // no time-out, not stuck
        return total;
    };
    const double onTimeScore = score(onTime());
    EXPECT_NEAR(score(lateness()), onTimeScore, 0.05 * onTimeScore);
}

INSTANTIATE_TEST_SUITE_P(Seeds, ManyLateWakeUpsTest, ::testing::Values(1U, 2U, 3U, 4U));

}  // namespace

namespace {

// On the real clock a trial's first step comes microseconds after its start. The tuned drive's
// loops have a derivative term, which over such a step would turn the sensors' noise into a
// kick: the turns overshot by a radian. With those loops they end at their target. A loaded
// computer that wakes the loop late adds a few hundredths of a radian, so the bound is a tenth
// of the turn, not what the simulated clock gives.
TEST(RealClockTurnTest, TunedLoopsTurnWithoutAKick) {
    norl::drive::ChassisVelocityControlConfig tuned = RealTimeRobot::defaultGains();
    tuned.vx.pid = {0.8, 8.6, 0.009};
    tuned.wz.pid = {0.9, 10.8, 0.008};
    RealTimeRobot robot(tuned);
    norl::motion::UnifiedMotionPidConfig pid;
    const MotionTuneConfig cfg;
    const MotionTuner tuner(*robot.drive, *robot.odometry, pid);
    const logging::ScopedCapture capture;
    for (const double angle : {kPi / 2.0, -kPi / 2.0}) {
        SCOPED_TRACE(angle);
        const MotionTrialResult r = tuner.runTurnTrial(angle, 1.0, cfg);
        EXPECT_LT(r.overshoot, 0.1 * std::fabs(angle));
        EXPECT_LT(r.final_error, 2.0 * pid.heading_tolerance_rad);
    }
    EXPECT_FALSE(anyStartsWith(logTexts(capture, kMotionSource), "[MotionTuner]"));  // no time-out, not stuck
}

}  // namespace
