/*
 * Tests the engine-clock switch. engineClock() gives the real clock until a ScopedEngineClock
 * installs another one, and the real clock is restored when that scope ends. A SimulatedClock
 * moves virtual time forward on sleeps without waiting. Pacer waits on fixed deadlines counted
 * from a start time. Sleeping on the simulated clock steps the mock platform's attached
 * simulation.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "norl-autotune/src/engine_clock.hpp"
#include "norl-platforms/mock/core/MockPlatform.hpp"

using namespace std::chrono_literals;
using norl::autotune::EngineClock;
using norl::autotune::engineClock;
using norl::autotune::Pacer;
using norl::autotune::ScopedEngineClock;
using norl::autotune::SimulatedClock;
using platform::mock::core::MockPlatform;
using platform::mock::core::MotorDir;

namespace {

// A clock that jumps by a fixed amount on each reading, to make a loop run late.
class LateClock final : public EngineClock {
public:
    // Each reading first adds 7 ms, so a deadline taken from one reading has already passed by the
    // next reading.
    time_point now() override { return t_ += 7ms; }
    void sleepUntil(time_point deadline) override { sleeps.push_back(deadline); }
    void sleepFor(duration) override {}
    std::vector<time_point> sleeps;

private:
    time_point t_{};
};

TEST(EngineClockTest, RealClockByDefaultAndScopedInstallRestoresIt) {
    EngineClock* real = &engineClock();
    {
        SimulatedClock sim;
        ScopedEngineClock scope(sim);
        EXPECT_EQ(&engineClock(), &sim);
        const auto before = engineClock().now();
        engineClock().sleepFor(10s);  // returns at once
        EXPECT_EQ(engineClock().now() - before, 10s);
        EXPECT_EQ(sim.elapsed(), 10s);
        engineClock().sleepUntil(before);  // in the past: nothing happens
        EXPECT_EQ(sim.elapsed(), 10s);
    }
    EXPECT_EQ(&engineClock(), real);
}

// The period is given as 5000, and each wait advances the simulated clock by exactly 5 ms, with
// deadlines counted from t0.
TEST(EngineClockTest, PacerKeepsDeadlinesAndNeverCatchesUp) {
    SimulatedClock sim;
    ScopedEngineClock scope(sim);
    const auto t0 = sim.now();
    Pacer pacer(t0, 5000);
    for (int i = 1; i <= 4; ++i) {
        pacer.wait();
        EXPECT_EQ(sim.now() - t0, i * 5ms);
    }

    LateClock late;
    ScopedEngineClock lateScope(late);
    Pacer latePacer(late.now(), 5000);  // every reading is 7 ms on: always late
    latePacer.wait();
    latePacer.wait();
    EXPECT_TRUE(late.sleeps.empty());
}

// Two motors at 400 and a 500 ms simulated sleep must advance the mock simulation: back-EMF rises
// and the pose leaves x = 100. Afterwards auto-tick is off. The motors are stopped and the sim
// detached so the platform singleton carries nothing into other tests.
TEST(EngineClockTest, SleepingStepsTheAttachedWorld) {
    auto& platform = MockPlatform::instance();
    platform.configureSim(norl::sim::RobotConfig{}, norl::sim::SimMotorMap{}, {}, {100.0F, 100.0F, 0.0F});
    {
        SimulatedClock sim;
        ScopedEngineClock scope(sim);
        platform.setMotor(0, MotorDir::Forward, 400);
        platform.setMotor(1, MotorDir::Forward, 400);
        const float bemfBefore = platform.getBemf(0);
        engineClock().sleepFor(500ms);
        EXPECT_GT(platform.getBemf(0), bemfBefore);
        const auto pose = platform.simPose();
        EXPECT_NE(pose.x, 100.0F);
    }
    EXPECT_FALSE(platform.isAutoTickEnabled());
    platform.setMotor(0, MotorDir::Off, 0);
    platform.setMotor(1, MotorDir::Off, 0);
    platform.detachSim();
}

}  // namespace
