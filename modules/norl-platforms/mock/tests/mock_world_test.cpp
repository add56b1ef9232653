#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include "norl-hal/src/Motor.hpp"
#include "norl-platforms/mock/core/MockPlatform.hpp"

using norl::sim::Pose2D;
using norl::sim::RobotConfig;
using norl::sim::SimMotorMap;
using norl::sim::SimWorld;
using platform::mock::core::MockPlatform;
using platform::mock::core::MotorDir;

namespace {

constexpr float kPi = static_cast<float>(M_PI);

MockPlatform& mp() { return MockPlatform::instance(); }

// A clock the test moves by hand.
struct ManualClock {
    static inline std::atomic<double> now{0.0};
    static double read() { return now.load(); }
};

class MockWorldTest : public ::testing::Test {
protected:
    void SetUp() override {
        ManualClock::now = 0.0;
        for (std::uint8_t p = 0; p < 4; ++p) {
            mp().setMotor(p, MotorDir::Off, 0);
        }
    }
    void TearDown() override {
        mp().detachSim();
        mp().setAutoTickEnabled(false);
        mp().setClockSource({});
        mp().setAutoTickMaxStep(0.05F);
        for (std::uint8_t p = 0; p < 4; ++p) {
            mp().setMotor(p, MotorDir::Off, 0);
        }
    }

    static void attach(Pose2D start = {}, norl::map::WorldMap worldMap = {}) {
        mp().configureSim(RobotConfig{}, SimMotorMap{}, std::move(worldMap), start);
    }

    // A world built the same way, ticked by hand: the reference for auto-tick steps.
    static SimWorld reference(Pose2D start = {}) {
        SimWorld w;
        w.configure(RobotConfig{}, SimMotorMap{});
        w.setPose(start);
        return w;
    }

    static void expectSamePose(const Pose2D& a, const Pose2D& b) {
        EXPECT_FLOAT_EQ(a.x, b.x);
        EXPECT_FLOAT_EQ(a.y, b.y);
        EXPECT_FLOAT_EQ(a.theta, b.theta);
    }
};

TEST_F(MockWorldTest, WithoutAWorldNothingChanges) {
    EXPECT_FALSE(mp().hasSim());
    EXPECT_EQ(mp().sim(), nullptr);
    mp().setAutoTickEnabled(true);
    mp().tickSim(0.1F);
    mp().autoTickIfEnabled();
    const Pose2D p = mp().simPose();
    const Pose2D r = mp().simRelativePose();
    EXPECT_EQ(p.x + p.y + p.theta + r.x + r.y + r.theta, 0.0F);
    EXPECT_EQ(mp().simYawRate(), 0.0F);
    mp().setMotor(0, MotorDir::Forward, 400);
    EXPECT_EQ(mp().getBemf(0), 0.0F);  // the stored slot, which only update() moves
    const auto analog = mp().getAnalog(2);
    EXPECT_TRUE(analog == 511 || analog == 512);
}

TEST_F(MockWorldTest, MotorCommandsReachTheWorld) {
    attach();
    SimWorld* world = mp().sim();
    ASSERT_NE(world, nullptr);
    {
        norl::hal::motor::Motor left(0, false, {});
        norl::hal::motor::Motor right(1, true, {});
        left.setSpeed(50);
        right.setSpeed(50);
        EXPECT_FLOAT_EQ(world->targetOmega(0), 15.0F);   // +50 %
        EXPECT_FLOAT_EQ(world->targetOmega(1), -15.0F);  // the inverted motor sends -50 %
        left.setVelocity(300);
        EXPECT_FLOAT_EQ(world->targetOmega(0), 300 * 0.004363323F * 200.0F);
        left.off();
        right.off();
    }
    mp().setMotor(2, MotorDir::Reverse, 203);
    EXPECT_FLOAT_EQ(world->targetOmega(0), 0.0F);
    mp().setMotor(1, MotorDir::Reverse, 203);  // -50 %
    EXPECT_FLOAT_EQ(world->targetOmega(1), -15.0F);

    // Readings come from the world while it is attached; the stored slots stay untouched.
    mp().setMotor(0, MotorDir::Forward, 400);
    for (int i = 0; i < 50; ++i) {
        mp().tickSim(0.01F);
    }
    EXPECT_EQ(mp().getBemf(0), static_cast<float>(world->motorBemf(0)));
    EXPECT_GT(mp().getBemf(0), 20.0F);
    EXPECT_EQ(mp().getMotorPosition(0), world->motorPositionTicks(0));
    EXPECT_GT(mp().getMotorPosition(0), 100);
    EXPECT_EQ(mp().motorState(0).bemf, 0.0F);
    // An analog port without a world sensor keeps its stored value.
    const auto analog = mp().getAnalog(2);
    EXPECT_TRUE(analog == 511 || analog == 512);
    // With a line sensor on it, the world answers.
    world->attachLineSensor(2, 0, 0, "centre");
    EXPECT_EQ(mp().getAnalog(2), 1023);
}

TEST_F(MockWorldTest, AutoTickStepsByTheClockWithACap) {
    attach();
    mp().setClockSource(&ManualClock::read);
    mp().setMotor(0, MotorDir::Forward, 400);
    mp().setMotor(1, MotorDir::Forward, 200);
    SimWorld ref = reference();
    ref.setMotorCommand(0, 100);
    ref.setMotorCommand(1, 50);

    mp().autoTickIfEnabled();  // off: nothing
    EXPECT_EQ(mp().sim()->trail().size(), 1U);

    mp().setAutoTickEnabled(true);  // reference reading 0.0
    ManualClock::now = 0.01;
    mp().autoTickIfEnabled();
    ref.tick(0.01F);
    expectSamePose(mp().simPose(), ref.pose());

    ManualClock::now = 0.5;  // a long pause advances one capped step of 0.05 s
    (void)mp().getAnalog(0);
    ref.tick(0.05F);
    expectSamePose(mp().simPose(), ref.pose());

    ManualClock::now = 0.3;  // backwards: nothing moves, but it becomes the reference
    (void)mp().getGyroZ();
    EXPECT_EQ(mp().sim()->trail().size(), 3U);
    ManualClock::now = 0.32;
    mp().autoTickIfEnabled();
    ref.tick(0.02F);
    expectSamePose(mp().simPose(), ref.pose());

    for (const float ignored : {0.0F, -1.0F, std::nanf("")}) {
        mp().setAutoTickMaxStep(ignored);
    }
    ManualClock::now = 5.0;
    mp().autoTickIfEnabled();
    ref.tick(0.05F);
    expectSamePose(mp().simPose(), ref.pose());
    mp().setAutoTickMaxStep(0.02F);
    ManualClock::now = 6.0;
    mp().autoTickIfEnabled();
    ref.tick(0.02F);
    expectSamePose(mp().simPose(), ref.pose());

    // Readings that do not advance the world.
    const std::size_t ticks = mp().sim()->trail().size();
    ManualClock::now = 7.0;
    (void)mp().getBemf(0);
    (void)mp().getMotorPosition(0);
    (void)mp().getGyroX();
    (void)mp().getAccelZ();
    EXPECT_EQ(mp().sim()->trail().size(), ticks);

    // The default clock again: the next step measures from the moment it was installed.
    mp().setClockSource({});
    mp().autoTickIfEnabled();
    ASSERT_EQ(mp().sim()->trail().size(), ticks + 1);
    const Pose2D before = mp().sim()->trail()[ticks - 1];
    EXPECT_LT(mp().simPose().x - before.x, 1.0F);  // far less than a 0.05 s step at ~0.7 m/s
}

TEST_F(MockWorldTest, AClockThatThrowsIsNotInstalled) {
    attach();
    mp().setClockSource(&ManualClock::read);
    mp().setAutoTickEnabled(true);
    mp().setMotor(0, MotorDir::Forward, 400);
    ManualClock::now = 0.01;
    EXPECT_THROW(mp().setClockSource([]() -> double { throw std::runtime_error("no clock"); }), std::runtime_error);
    // The manual clock and its reference stay: the next step still measures 0.01 s from 0.
    EXPECT_NO_THROW(mp().autoTickIfEnabled());
    SimWorld ref = reference();
    ref.setMotorCommand(0, 100);
    ref.tick(0.01F);
    expectSamePose(mp().simPose(), ref.pose());
}

TEST_F(MockWorldTest, ANonFiniteStartPoseIsRefusedAndTheWorldStays) {
    attach(Pose2D{3, 4, 0.5F});
    for (const Pose2D& bad : {Pose2D{std::nanf(""), 0, 0}, Pose2D{0, 0, INFINITY}}) {
        EXPECT_THROW(mp().configureSim(RobotConfig{}, SimMotorMap{}, {}, bad), std::invalid_argument);
    }
    ASSERT_TRUE(mp().hasSim());
    EXPECT_EQ(mp().simPose().x, 3.0F);
    EXPECT_EQ(mp().simRelativePose().x, 0.0F);
    for (const float dt : {INFINITY, -INFINITY, std::nanf(""), -0.5F}) {
        mp().tickSim(dt);
    }
    EXPECT_EQ(mp().sim()->trail().size(), 1U);
}

TEST_F(MockWorldTest, GyroZReportsTheWorldsYawRate) {
    attach();
    mp().setMotor(0, MotorDir::Reverse, 400);
    mp().setMotor(1, MotorDir::Forward, 400);
    for (int i = 0; i < 100; ++i) {
        mp().tickSim(0.01F);
    }
    const float rate = mp().simYawRate();
    EXPECT_NEAR(rate, 0.03F * 60.0F / 0.15F, 0.01F);
    EXPECT_NEAR(mp().getGyroZ(), rate, 0.1F);
}

TEST_F(MockWorldTest, RelativePoseOriginAndReplacement) {
    attach(Pose2D{10, 20, kPi / 2});
    mp().sim()->setPose(Pose2D{10, 50, kPi / 2});  // 30 cm straight ahead of the origin
    Pose2D r = mp().simRelativePose();
    EXPECT_NEAR(r.x, 30.0F, 1e-4F);
    EXPECT_NEAR(r.y, 0.0F, 1e-4F);
    EXPECT_NEAR(r.theta, 0.0F, 1e-6F);
    mp().sim()->setPose(Pose2D{0, 20, kPi});  // 10 cm to the left of the origin, turned a quarter
    r = mp().simRelativePose();
    EXPECT_NEAR(r.x, 0.0F, 1e-4F);
    EXPECT_NEAR(r.y, 10.0F, 1e-4F);
    EXPECT_NEAR(r.theta, kPi / 2, 1e-6F);

    mp().resetSimOrigin();
    r = mp().simRelativePose();
    EXPECT_EQ(r.x, 0.0F);
    EXPECT_EQ(r.y, 0.0F);
    EXPECT_EQ(r.theta, 0.0F);

    attach(Pose2D{5, 6, 0});  // replaces the world; the origin becomes the new start
    mp().sim()->setPose(Pose2D{5, 6, 3.5F});
    r = mp().simRelativePose();
    EXPECT_NEAR(r.theta, 3.5F - 2.0F * kPi, 1e-5F);
    EXPECT_EQ(mp().simPose().x, 5.0F);
    EXPECT_EQ(mp().simYawRate(), 0.0F);

    mp().detachSim();
    EXPECT_FALSE(mp().hasSim());
    EXPECT_EQ(mp().simRelativePose().theta, 0.0F);
    mp().resetSimOrigin();  // nothing without a world
}

// Many threads drive every entry point at once while the world is replaced and removed.
// The clock is read under the sim lock and itself takes the state lock: if any operation
// held the state lock while waiting for the sim lock, this would deadlock.
TEST_F(MockWorldTest, TwoLocksUnderConcurrentUse) {
    mp().setClockSource([] {
        (void)mp().getAccelX();
        return MockPlatform::steadyClockSeconds();
    });
    mp().setAutoTickMaxStep(0.001F);
    mp().setAutoTickEnabled(true);
    norl::map::WorldMap table;
    table.loadFromDict(200, 100, {{"line", 0, 50, 200, 50, 1}, {"wall", 150, 0, 150, 100, 2}});
    attach(Pose2D{50, 50, 0}, table);

    std::atomic<bool> stop{false};
    auto work = std::async(std::launch::async, [&] {
        std::vector<std::thread> threads;
        threads.emplace_back([&] {
            for (int i = 0; !stop && i < 20000; ++i) {
                mp().setMotor(static_cast<std::uint8_t>(i % 4), i % 2 ? MotorDir::Forward : MotorDir::Reverse, 400);
                mp().setMotorVelocity(static_cast<std::uint8_t>(i % 4), (i % 600) - 300);
            }
        });
        threads.emplace_back([&] {
            for (int i = 0; !stop && i < 20000; ++i) {
                (void)mp().getBemf(0);
                (void)mp().getMotorPosition(1);
                (void)mp().getAnalog(static_cast<std::uint8_t>(i % 6));
                (void)mp().getGyroZ();
            }
        });
        threads.emplace_back([&] {
            for (int i = 0; !stop && i < 20000; ++i) {
                mp().autoTickIfEnabled();
                mp().tickSim(0.002F);
                (void)mp().simRelativePose();
                (void)mp().simYawRate();
                if (i % 100 == 0) {
                    mp().resetSimOrigin();
                }
            }
        });
        threads.emplace_back([&] {
            for (int i = 0; !stop && i < 2000; ++i) {
                if (i % 3 == 2) {
                    mp().detachSim();
                } else {
                    attach(Pose2D{50, 50, 0}, table);
                }
                mp().setIMUValues(0, 0, static_cast<float>(i), 0, 0, 9.81F, 0, 0, 1);
                mp().update();
            }
        });
        for (std::thread& t : threads) {
            t.join();
        }
    });
    if (work.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        std::fprintf(stderr, "mock platform locks deadlocked\n");
        std::_Exit(1);
    }
    work.get();
    mp().setIMUValues(0, 0, 0, 0, 0, 9.81F, 0, 0, 1);
}

}  // namespace
