#pragma once

#include "norl-hal/src/IIMU.hpp"

namespace norl::hal::imu {

// The IMU of the mock platform: readings are the platform's stored values with noise.
// Only the first IMU alive initialises the platform; a further one only warns.
class IMU : public IIMU {
public:
    IMU();
    ~IMU() override;

    IMU(const IMU&) = delete;
    IMU& operator=(const IMU&) = delete;

    void read(float* accel, float* gyro, float* mag) override;
    void calibrate() override;
    float getHeading() override;
    void getAngularVelocity(float* xyz) override;
    void getLinearAcceleration(float* xyz) override;
    void getIntegratedVelocity(float* xyz) override;
    void resetIntegratedVelocity() override;
    bool waitForReady(int timeoutMs) override;

    // Set while the first IMU lives; cleared by the destruction of any IMU.
    // One flag per module that carries this code.
    static bool imuInstanceCreated;
};

}  // namespace norl::hal::imu
