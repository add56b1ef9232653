/*
 * Serves the mock IMU's readings from the MockPlatform singleton: the accelerometer, gyro and
 * magnetometer values come from the platform's getters, which the header says add noise. Heading,
 * linear acceleration and integrated velocity are constant zeros, calibration only logs, and
 * readiness is immediate. The static flag lets only the first live instance initialise the
 * platform.
 */
#include "norl-platforms/mock/imu/src/MPU9250.hpp"

#include <stdexcept>

#include "foundation/logging.hpp"
#include "norl-platforms/mock/core/MockPlatform.hpp"

namespace norl::hal::imu {
namespace {

// Every log line of this file carries this source; the tests compare against it literally.
constexpr const char* kSource = "modules/norl-platforms/mock/imu/src/MPU9250";
using platform::mock::core::MockPlatform;

// Callers check the pointer for null first; this helper writes exactly three floats.
void writeZeros(float* xyz) {
    xyz[0] = 0.0F;
    xyz[1] = 0.0F;
    xyz[2] = 0.0F;
}

}  // namespace

bool IMU::imuInstanceCreated = false;

IMU::IMU() {
    if (imuInstanceCreated) {
        logging::warn(kSource, "IMU is already initialized!");
        return;
    }
    imuInstanceCreated = true;
    // Only the instance that set the flag reaches this, so a second live IMU never calls init.
    MockPlatform::instance().init();
}

IMU::~IMU() { imuInstanceCreated = false; }

void IMU::read(float* accel, float* gyro, float* mag) {
    // All three pointers are checked before any is written, so a failed read leaves every output
    // buffer untouched.
    if (accel == nullptr || gyro == nullptr || mag == nullptr) {
        throw std::runtime_error("IMU read failed! One or more output pointers are null.");
    }
    const MockPlatform& mp = MockPlatform::instance();
    // The output order is accel, gyro, mag, which differs from the gyro, accel, mag argument order
    // of setIMUValues.
    accel[0] = mp.getAccelX();
    accel[1] = mp.getAccelY();
    accel[2] = mp.getAccelZ();
    gyro[0] = mp.getGyroX();
    gyro[1] = mp.getGyroY();
    gyro[2] = mp.getGyroZ();
    mag[0] = mp.getMagX();
    mag[1] = mp.getMagY();
    mag[2] = mp.getMagZ();
}

void IMU::calibrate() { logging::info(kSource, "[IMU Mock] Calibration complete (simulated)."); }

// There is no integration on the mock, so the heading is 0 whatever the gyro reads.
float IMU::getHeading() { return 0.0F; }

void IMU::getAngularVelocity(float* xyz) {
    if (xyz == nullptr) {
        throw std::runtime_error("IMU getAngularVelocity failed! Output pointer is null.");
    }
    const MockPlatform& mp = MockPlatform::instance();
    xyz[0] = mp.getGyroX();
    xyz[1] = mp.getGyroY();
    xyz[2] = mp.getGyroZ();
}

void IMU::getLinearAcceleration(float* xyz) {
    if (xyz == nullptr) {
        throw std::runtime_error("IMU getLinearAcceleration failed! Output pointer is null.");
    }
    writeZeros(xyz);
}

void IMU::getIntegratedVelocity(float* xyz) {
    if (xyz == nullptr) {
        throw std::runtime_error("IMU getIntegratedVelocity failed! Output pointer is null.");
    }
    writeZeros(xyz);
}

void IMU::resetIntegratedVelocity() {}

bool IMU::waitForReady(int /*timeoutMs*/) { return true; }

}  // namespace norl::hal::imu
