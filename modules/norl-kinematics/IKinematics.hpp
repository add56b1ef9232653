#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "foundation/api.hpp"
#include "foundation/records.hpp"
#include "norl-hal/src/IMotor.hpp"
#include "norl-kinematics/MotorCommands.hpp"
#include "norl-kinematics/StmOdometryConfig.hpp"

namespace norl::kinematics {

// Chassis kinematics: chassis velocity in, wheel commands out, and the chassis velocity
// estimated back from the wheels. Units are metres, radians and seconds. Other modules
// call only these virtual operations, so their order is part of the interface.
class TAVRIN_API IKinematics {
public:
    virtual ~IKinematics() = default;

    virtual std::size_t wheelCount() const = 0;

    // Commands the wheel motors for `cmd`; `dt` is the time since the previous call,
    // used by the wheel-velocity estimators.
    virtual MotorCommands applyCommand(const foundation::ChassisVelocity& cmd, double dt) = 0;

    virtual foundation::ChassisVelocity estimateState() const = 0;

    // Brakes every wheel motor.
    virtual void hardStop() = 0;

    virtual bool supportsLateralMotion() const = 0;

    // Forgets encoder baselines and filtered wheel velocities (no stale delta next time).
    virtual void resetEncoders() = 0;

    virtual double getWheelRadius() = 0;

    // The wheel motors in wheel order; not owned by the kinematics.
    virtual std::vector<hal::motor::IMotor*> getMotors() = 0;

    virtual StmOdometryConfig getStmOdometryConfig() = 0;

    // Open-loop power: `direction` gives the wheel ratios, `power_percent` the magnitude.
    virtual void applyPowerCommand(const foundation::ChassisVelocity& direction, std::int32_t power_percent) = 0;
};

}  // namespace norl::kinematics
