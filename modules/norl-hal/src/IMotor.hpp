#pragma once

#include "foundation/api.hpp"
#include "foundation/records.hpp"

namespace norl::hal::motor {

// The motor interface. Other modules drive wheels only through these virtual
// operations, so their order is part of the interface.
class TAVRIN_API IMotor {
public:
    virtual ~IMotor() = default;
    virtual void setSpeed(int percent) = 0;  // raw power, -100..100
    virtual void setVelocity(int velocity) = 0;  // back-EMF units, followed by the firmware PID
    virtual void moveToPosition(int velocity, int goalPosition) = 0;
    virtual void moveRelative(int velocity, int deltaPosition) = 0;
    virtual int getPosition() const = 0;  // encoder ticks
    virtual int getBemf() const = 0;
    virtual bool isDone() const = 0;
    virtual void brake() = 0;
    virtual void off() = 0;
    virtual void resetPositionCounter() = 0;
    virtual const foundation::MotorCalibration& getCalibration() const = 0;
    virtual void setCalibration(const foundation::MotorCalibration& calibration) = 0;
    virtual int getPort() const = 0;
    virtual bool isInverted() const = 0;
    virtual void setFirmwarePidGains(float kp, float ki, float kd) = 0;
    virtual void getLastFirmwarePidGains(float& kp, float& ki, float& kd) const = 0;
};

}  // namespace norl::hal::motor
