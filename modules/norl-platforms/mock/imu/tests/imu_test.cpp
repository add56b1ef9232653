/*
 * Checks the mock IMU against the MockPlatform singleton: the order of read's outputs, the
 * constant zero readings, the null-pointer errors and the first-instance flag. Because the
 * platform is shared by every test in the process, each test ends by putting its IMU values back
 * to the defaults.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>

#include "foundation/logging.hpp"
#include "norl-platforms/mock/core/MockPlatform.hpp"
#include "norl-platforms/mock/imu/src/MPU9250.hpp"

using norl::hal::imu::IMU;
using platform::mock::core::MockPlatform;

namespace {

// At that deviation the tolerance is ten standard deviations, so noise alone should not fail a
// check.
constexpr float kTol = 0.1F;  // the platform's noise has a standard deviation of 0.01

class MockImu : public ::testing::Test {
protected:
    // Restores the default gyro (0,0,0), accel (0,0,9.81) and mag (0,0,1); without this a later
    // test would read the values 1 to 9 set below.
    void TearDown() override { MockPlatform::instance().setIMUValues(0, 0, 0, 0, 0, 9.81F, 0, 0, 1); }
};

TEST_F(MockImu, ReadsAccelerationRateAndFieldInOrder) {
    IMU imu;
    float a[3], g[3], m[3];
    imu.read(a, g, m);
    const float expected[9] = {0, 0, 9.81F, 0, 0, 0, 0, 0, 1};
    const float* got[3] = {a, g, m};
    for (int i = 0; i < 9; ++i) {
        // i / 3 picks the array and i % 3 the axis; for example, i = 5 reads g[2], the Z rate.
        EXPECT_NEAR(got[i / 3][i % 3], expected[i], kTol) << i;
    }

    // setIMUValues takes gyro first, so the accelerometer receives 4, 5, 6 and read reports those
    // first.
    MockPlatform::instance().setIMUValues(1, 2, 3, 4, 5, 6, 7, 8, 9);
    imu.read(a, g, m);
    const float stored[9] = {4, 5, 6, 1, 2, 3, 7, 8, 9};  // accel, gyro, mag
    for (int i = 0; i < 9; ++i) {
        EXPECT_NEAR(got[i / 3][i % 3], stored[i], kTol) << i;
    }
    float rates[3];
    imu.getAngularVelocity(rates);
    EXPECT_NEAR(rates[0], 1.0F, kTol);
    EXPECT_NEAR(rates[2], 3.0F, kTol);

    // The test expects the mode text to be normalised to "body_x" and the leading minus to negate
    // the yaw rate, so a gyro X of 1 reads as -1.
    imu.setYawRateAxisMode("-Body X");
    EXPECT_EQ(imu.getYawRateAxisModeName(), "body_x");
    EXPECT_NEAR(imu.getYawRate(), -1.0F, kTol);
    imu.setYawRateAxisMode("Body_Y");
    // Without a sign, the Body Y axis gives the stored gyro Y of 2 unchanged.
    EXPECT_NEAR(imu.getYawRate(), 2.0F, kTol);
}

TEST_F(MockImu, LinearAccelerationIntegratedVelocityAndHeadingAreZero) {
    IMU imu;
    MockPlatform::instance().setIMUValues(1, 2, 3, 4, 5, 6, 7, 8, 9);
    // Prefilling with 9 shows that the zeros are really written, not left over.
    float lin[3] = {9, 9, 9};
    float vel[3] = {9, 9, 9};
    imu.getLinearAcceleration(lin);
    imu.getIntegratedVelocity(vel);
    imu.resetIntegratedVelocity();
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(lin[i], 0.0F);
        EXPECT_EQ(vel[i], 0.0F);
    }
    EXPECT_EQ(imu.getHeading(), 0.0F);
    EXPECT_TRUE(imu.waitForReady(0));

    // Collects the log records written while it lives, so the calibration message can be checked
    // exactly.
    logging::ScopedCapture capture;
    imu.calibrate();
    ASSERT_EQ(capture.records().size(), 1U);
    EXPECT_EQ(capture.records()[0].level, logging::Level::info);
    EXPECT_EQ(capture.records()[0].text, "[IMU Mock] Calibration complete (simulated).");
}

TEST_F(MockImu, NullOutputsThrowAndWriteNothing) {
    IMU imu;
    float a[3] = {5, 5, 5};
    float g[3] = {5, 5, 5};
    // Fails if the call returns normally; otherwise it compares the runtime_error message with the
    // expected text.
    const auto expectRuntimeError = [](const auto& call, const std::string& text) {
        try {
            call();
            ADD_FAILURE() << text;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), text);
        }
    };
    expectRuntimeError([&] { imu.read(a, g, nullptr); }, "IMU read failed! One or more output pointers are null.");
    // A null in the first position fails just as one in the last does, and the loops below confirm
    // that nothing was written.
    expectRuntimeError([&] { imu.read(nullptr, a, g); }, "IMU read failed! One or more output pointers are null.");
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(a[i], 5.0F);
        EXPECT_EQ(g[i], 5.0F);
    }
    expectRuntimeError([&] { imu.getAngularVelocity(nullptr); },
                       "IMU getAngularVelocity failed! Output pointer is null.");
    expectRuntimeError([&] { imu.getLinearAcceleration(nullptr); },
                       "IMU getLinearAcceleration failed! Output pointer is null.");
    expectRuntimeError([&] { imu.getIntegratedVelocity(nullptr); },
                       "IMU getIntegratedVelocity failed! Output pointer is null.");
}

TEST_F(MockImu, OnlyTheFirstLiveImuInitialisesAndAnyDestructionClearsTheMark) {
    logging::ScopedCapture capture;
    auto first = std::make_unique<IMU>();
    EXPECT_TRUE(IMU::imuInstanceCreated);
    {
        IMU second;  // warns, still usable
        float rates[3];
        second.getAngularVelocity(rates);
    }
    // The flag does not count instances, so destroying the second IMU clears it while the first
    // IMU is still alive.
    EXPECT_FALSE(IMU::imuInstanceCreated);  // cleared although the first still lives
    {
        IMU third;  // initialises again without a warning
        EXPECT_TRUE(IMU::imuInstanceCreated);
    }
    first.reset();
    const auto records = capture.records();
    // Only the second IMU's warning is captured; the first and third constructors log nothing
    // here.
    ASSERT_EQ(records.size(), 1U);
    EXPECT_EQ(records[0].level, logging::Level::warn);
    EXPECT_EQ(records[0].source, "modules/norl-platforms/mock/imu/src/MPU9250");
    EXPECT_EQ(records[0].text, "IMU is already initialized!");
}

}  // namespace
