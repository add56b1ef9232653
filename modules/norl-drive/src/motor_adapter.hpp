#pragma once

#include <cstdint>

#include "norl-hal/src/IMotor.hpp"
#include "norl-util/measuring_window.hpp"

namespace norl::drive {

// One wheel motor seen by a kinematics object: wheel rad/s in, firmware velocity target
// out, and the wheel's rad/s estimated from encoder deltas with a low-pass filter. A step
// shorter than half the one before it is measured together with the next (the estimate holds
// meanwhile), so no wheel speed is made from the ticks of a few microseconds. The motor's
// calibration is read afresh at every use. The motor is not owned.
class MotorAdapter {
public:
    explicit MotorAdapter(hal::motor::IMotor* motor);

    // One estimator step. A time step that is not positive changes nothing; after one that is
    // not a finite number (its length is unknown) the next step takes a fresh baseline, so the
    // travel over it is never measured.
    void updateEncoderVelocity(double dt);
    double getVelocity() const { return velocity_; }

    // Commands the wheel at `omega` rad/s and, outside speed mode, runs one estimator
    // step. `saturated` (optional) is always cleared: the adapter never saturates.
    void setVelocity(double omega, double dt, bool* saturated = nullptr);

    void brake();
    void resetEncoderTracking();

    hal::motor::IMotor* motor() { return motor_; }
    const hal::motor::IMotor* motor() const { return motor_; }

private:
    hal::motor::IMotor* motor_;
    double velocity_ = 0.0;
    std::int64_t lastTicks_ = 0;
    bool initialized_ = false;
    // The time since lastTicks_ was read, gathered over the steps joined so far.
    util::MeasuringWindow window_;
};

}  // namespace norl::drive
