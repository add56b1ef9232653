/*
 * Tests the MockPlatform singleton. Motor holds run in child processes because the final stop can
 * never be undone within a process. The other tests cover out-of-range ports, the motor model,
 * velocity commands, rounding of position, analog clamping, the digital word, percent conversion
 * and the update timestamp. State persists across tests, so SetUp turns every motor Off and tests
 * that change stored inputs put them back.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <thread>
#include <vector>

#include "norl-platforms/mock/core/MockPlatform.hpp"
#include "norl-util/tests/wait_for_child.hpp"

using platform::mock::core::MockPlatform;
using platform::mock::core::MotorDir;
using platform::mock::core::ServoMode;

namespace {

MockPlatform& mp() { return MockPlatform::instance(); }

class MockPlatformTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (std::uint8_t p = 0; p < 4; ++p) {
            mp().setMotor(p, MotorDir::Off, 0);
        }
    }
};

// The final stop of an ending process cannot be undone, so it runs in a child process.
TEST(MockPlatformFinalStop, HoldsEveryPortOffWhateverIsCommandedAfterIt) {
    // The death-test block runs in a child process, so its final stop never reaches the parent or
    // later tests.
    EXPECT_EXIT(
        {
            mp().setMotor(2, MotorDir::Forward, 240);
            mp().holdMotorsOff();
            mp().setMotor(0, MotorDir::Forward, 400);
            mp().setMotorVelocity(1, -300);
            mp().setMotor(3, MotorDir::Reverse, 4);
            bool allOff = true;
            for (std::uint8_t p = 0; p < 4; ++p) {
                // Each port must read both Off and a value of 0, including ports commanded only
                // after the hold.
                allOff = allOff && mp().motorState(p).dir == MotorDir::Off && mp().motorState(p).value == 0;
            }
            std::exit(allOff ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// While an uncaught exception is printed the motors are held off until the print returns;
// the final stop, coming meanwhile, outlasts that hold.
TEST(MockPlatformFinalStop, APrintHoldEndsWhenReleasedTheFinalStopNever) {
    // The sequence holds for the print, checks the command is swallowed, releases, checks a
    // command passes, then checks that the final stop outlasts a later print release.
    EXPECT_EXIT(
        {
            const auto port2 = [] { return mp().motorState(2).dir; };
            mp().setMotor(2, MotorDir::Forward, 240);
            mp().holdMotorsOff(MockPlatform::Hold::failurePrint);
            mp().setMotor(2, MotorDir::Forward, 200);
            const bool heldWhilePrinting = port2() == MotorDir::Off;
            mp().releaseMotors(MockPlatform::Hold::failurePrint);
            mp().setMotorVelocity(2, 300);
            const bool freeAfterThePrint = port2() == MotorDir::Forward;
            mp().holdMotorsOff(MockPlatform::Hold::failurePrint);
            mp().holdMotorsOff();
            mp().releaseMotors(MockPlatform::Hold::failurePrint);
            mp().setMotor(2, MotorDir::Reverse, 100);
            const bool heldAfterTheFinalStop = port2() == MotorDir::Off;
            std::exit(heldWhilePrinting && freeAfterThePrint && heldAfterTheFinalStop ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// Threads keep driving a wheel of the simulated world forward while the final stop
// comes: a command they had under way as it came must not reach the world after it.
// Each try runs in a child process of its own; the wheel must stay stopped in every one.
TEST(MockPlatformFinalStop, NoCommandUnderWayReachesTheWorldAfterIt) {
    // The failure depends on thread timing, so many tries are needed to catch it.
    constexpr int kTries = 100;
    int wheelStillDriven = 0;
    for (int i = 0; i < kTries; ++i) {
        const pid_t child = ::fork();
        if (child == 0) {
            // Attaches a world with default robot, motor map, map and pose, so the commands also
            // reach the world's wheels.
            mp().configureSim({}, {}, {}, {});
            std::atomic<bool> driving{true};
            std::vector<std::thread> drivers;
            for (int d = 0; d < 3; ++d) {
                drivers.emplace_back([&] {
                    while (driving.load(std::memory_order_relaxed)) {
                        mp().setMotor(0, MotorDir::Forward, 400);
                    }
                });
            }
            // Waiting until a driver's command has landed makes the stop arrive while commands are
            // still flowing.
            while (mp().motorState(0).dir != MotorDir::Forward) {
                std::this_thread::yield();
            }
            mp().holdMotorsOff();
            // The drivers are told to stop only after the hold, so commands keep racing against
            // it.
            driving.store(false);
            for (auto& t : drivers) {
                t.join();
            }
            const int wheel = mp().sim()->portToWheelIndex(0);
            ::_exit(mp().sim()->targetOmega(wheel) == 0.0F ? 0 : 1);
        }
        // A negative result means fork failed, and the test stops there.
        ASSERT_GT(child, 0);
        // Each child exits 0 for a stopped wheel; any other status counts as a failed try.
        wheelStillDriven += norl::test::exitStatusOf(child) != 0;
    }
    EXPECT_EQ(wheelStillDriven, 0) << "of " << kTries << " tries";
}

TEST_F(MockPlatformTest, FreshInputsAndSlots) {
    for (std::uint8_t p = 0; p < 6; ++p) {
        const auto v = mp().getAnalog(p);
        // Noise can move the reading of a stored mid-scale value by one count, so both neighbours
        // are accepted.
        EXPECT_TRUE(v == 511 || v == 512) << "port " << int(p) << " read " << v;
    }
    for (std::uint8_t p = 0; p < 16; ++p) {
        EXPECT_FALSE(mp().getDigital(p));
    }
    for (std::uint8_t p = 0; p < 4; ++p) {
        EXPECT_EQ(mp().servoState(p).mode, ServoMode::Disabled);
        EXPECT_EQ(mp().servoState(p).position, 1500);
    }
    EXPECT_NEAR(mp().getAccelZ(), 9.81F, 0.1F);
    EXPECT_NEAR(mp().getMagZ(), 1.0F, 0.1F);
    EXPECT_NEAR(mp().getGyroX(), 0.0F, 0.1F);
}

TEST_F(MockPlatformTest, PortsOutsideTheTablesAreIgnored) {
    // Each index equals its table size (4, 4, 4, 6 and 16), the first index out of range, so every
    // write is dropped and the reads below return 0.
    mp().setMotor(4, MotorDir::Forward, 400);
    mp().setMotorVelocity(4, 100);
    mp().setServo(4, ServoMode::Enabled, 10);
    mp().setAnalogValue(6, 100);
    mp().setDigitalValue(16, true);
    EXPECT_EQ(mp().getBemf(4), 0.0F);
    EXPECT_EQ(mp().getMotorPosition(4), 0);
    EXPECT_EQ(mp().getAnalog(6), 0);
    EXPECT_FALSE(mp().getDigital(16));
    EXPECT_EQ(mp().getDigitalRaw(), 0);
}

TEST_F(MockPlatformTest, MotorModelMovesPositionAndBemf) {
    const float start = mp().motorState(0).position;
    mp().setMotor(0, MotorDir::Forward, 400);
    for (int i = 0; i < 10; ++i) {
        mp().update();
    }
    // At full power a port moves 0.1 tick per update: ten updates give 1.0 tick, with a back-EMF
    // near 12.
    EXPECT_NEAR(mp().motorState(0).position - start, 1.0F, 1e-5F);
    EXPECT_NEAR(mp().getBemf(0), 12.0F, 0.1F);

    mp().setMotor(0, MotorDir::Reverse, 400);
    mp().update();
    EXPECT_NEAR(mp().getBemf(0), -12.0F, 0.1F);
    // One reverse update at full power takes 0.1 tick back, leaving 0.9.
    EXPECT_NEAR(mp().motorState(0).position - start, 0.9F, 1e-5F);

    mp().setMotor(0, MotorDir::Off, 0);
    mp().update();
    EXPECT_EQ(mp().getBemf(0), 0.0F);
    // An Off port reads exactly 0 back-EMF, which the exact comparison checks, and its position
    // stays put.
    EXPECT_NEAR(mp().motorState(0).position - start, 0.9F, 1e-5F);
}

TEST_F(MockPlatformTest, VelocityCommandsStoreDirectionAndMagnitude) {
    mp().setMotorVelocity(1, -250);
    EXPECT_EQ(mp().motorState(1).dir, MotorDir::Reverse);
    EXPECT_EQ(mp().motorState(1).value, 250U);
    const float before = mp().motorState(1).position;
    mp().update();
    // The position step is value / 4000 signed by direction: 250 / 4000 = 0.0625, backwards.
    EXPECT_NEAR(mp().motorState(1).position - before, -0.0625F, 1e-6F);

    mp().setMotorVelocity(1, INT32_MIN);
    EXPECT_EQ(mp().motorState(1).dir, MotorDir::Reverse);
    // The magnitude of INT32_MIN, 2³¹, fits in the unsigned value field.
    EXPECT_EQ(mp().motorState(1).value, 2147483648U);
    mp().setMotorVelocity(1, 0);
    EXPECT_EQ(mp().motorState(1).dir, MotorDir::Off);
}

TEST_F(MockPlatformTest, PositionRoundsHalvesAwayFromZero) {
    mp().setMotor(2, MotorDir::Reverse, 2000);  // -0.5 ticks per update
    const int before = mp().getMotorPosition(2);
    mp().update();
    // A step of −0.5 ticks rounds away from zero to −1, not to 0.
    EXPECT_EQ(mp().getMotorPosition(2) - before, -1);
}

TEST_F(MockPlatformTest, StoredAnalogValuesClampAndReadWithNoise) {
    mp().setAnalogValue(3, 5000);
    // 5000 is beyond the analog range; the stored value ends up near the top, not wrapped.
    EXPECT_GE(mp().getAnalog(3), 1013);
    mp().setAnalogValue(3, 0);
    for (int i = 0; i < 20; ++i) {
        EXPECT_LE(mp().getAnalog(3), 1);  // negative noisy values clamp to 0
    }
    // Puts the mid-scale value back so later tests read fresh inputs.
    mp().setAnalogValue(3, 512);
}

TEST_F(MockPlatformTest, DigitalWordAndImuValues) {
    mp().setDigitalValue(3, true);
    // Digital port 3 is bit 3 of the word, so the raw word reads 8.
    EXPECT_EQ(mp().getDigitalRaw(), 8);
    EXPECT_TRUE(mp().getDigital(3));
    mp().setDigitalValue(3, false);
    EXPECT_EQ(mp().getDigitalRaw(), 0);

    // The arguments are gyro X, Y, Z, then accel, then mag.
    mp().setIMUValues(1, 2, 3, 4, 5, 6, 7, 8, 9);
    EXPECT_NEAR(mp().getGyroX(), 1, 0.1);
    EXPECT_NEAR(mp().getGyroZ(), 3, 0.1);
    EXPECT_NEAR(mp().getAccelY(), 5, 0.1);
    EXPECT_NEAR(mp().getMagZ(), 9, 0.1);
    // Restores the default IMU values for later tests.
    mp().setIMUValues(0, 0, 0, 0, 0, 9.81F, 0, 0, 1);
}

TEST_F(MockPlatformTest, SignedPercentDividesBeforeTheSign) {
    // 203 / 4 truncates to 50 before the sign is applied, giving −50.
    EXPECT_EQ(mp().motorCommandToSignedPercent(MotorDir::Reverse, 203), -50);
    EXPECT_EQ(mp().motorCommandToSignedPercent(MotorDir::Forward, 400), 100);
    // Off gives 0 whatever value is stored.
    EXPECT_EQ(mp().motorCommandToSignedPercent(MotorDir::Off, 400), 0);
}

TEST_F(MockPlatformTest, LastUpdateTimeAdvances) {
    const auto a = mp().getLastUpdateUs();
    mp().update();
    const auto b = mp().getLastUpdateUs();
    // Checked with ≥ because an update may fall within the same microsecond as the first reading.
    EXPECT_GE(b, a);
}

}  // namespace
