// Tuners on the real clock with the simulated world attached. The simulated clock hides what
// only real time shows: a first control step microseconds after a reset, wheels that were
// still turning when the tuner took over, and a wait that overruns. The trials here start
// right after the wheels were driven, as a tuner does between two trials or two phases; the
// late wake-up is played on a simulated clock that overruns once.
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

// The loops that hand the drive their time steps, on a clock whose fifth deadline is missed
// by three periods: the step after it is not the microseconds the next reading takes.
struct LoopCase {
    const char* name;
    double period;
    void (*run)(tuner_fakes::Rig& rig);
};

class LateWakeUpTest : public ::testing::TestWithParam<LoopCase> {};

TEST_P(LateWakeUpTest, TheStepAfterALateWakeUpIsAWholePeriod) {
    const LoopCase& c = GetParam();
    SimulatedClock sim;
    const std::chrono::duration<double> period(c.period);
    tuner_fakes::OverrunningClock late(sim, 5, std::chrono::duration_cast<SimulatedClock::duration>(3 * period),
                                       std::chrono::microseconds(20));
    const ScopedEngineClock scope(late);
    tuner_fakes::Rig rig;
    c.run(rig);

    const std::vector<double>& steps = rig.kinematics->steps;
    ASSERT_GT(steps.size(), 8U);
    EXPECT_EQ(steps.front(), c.period);
    for (std::size_t i = 0; i < steps.size(); ++i) {
        EXPECT_GE(steps[i], 0.5 * c.period) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Loops, LateWakeUpTest,
    ::testing::Values(LoopCase{"motionTrial", 0.01,
                               [](tuner_fakes::Rig& rig) {
                                   norl::motion::UnifiedMotionPidConfig pid;
                                   MotionTuner(*rig.drive, rig.odometry, pid)
                                       .runLinearTrial(norl::motion::LinearAxis::Forward, 0.1, 1.0, MotionTuneConfig{});
                               }},
                      LoopCase{"velocityStep", 0.005,
                               [](tuner_fakes::Rig& rig) {
                                   VelocityTuner(*rig.drive, rig.odometry).runStepResponse("vx", 0.2, 0.1, 200);
                               }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
