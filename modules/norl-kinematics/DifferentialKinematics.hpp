#pragma once

#include "norl-drive/src/motor_adapter.hpp"
#include "norl-kinematics/IKinematics.hpp"

namespace norl::kinematics::differential {

// Two-wheel differential drive: a left and a right wheel on one axle, no lateral motion.
// The motors are not owned; wheel order is left, then right.
class DifferentialKinematics : public IKinematics {
public:
    // Throws std::invalid_argument for a null motor or a wheelbase or wheel radius that
    // is not a positive finite number.
    DifferentialKinematics(hal::motor::IMotor* left_motor, hal::motor::IMotor* right_motor, double wheelbase,
                           double wheelRadius);

    // Desaturation limit in rad/s; zero or less disables it.
    void setMaxWheelSpeed(double maxWheelSpeed) { maxWheelSpeed_ = maxWheelSpeed; }
    double getMaxWheelSpeed() const { return maxWheelSpeed_; }

    std::size_t wheelCount() const override { return 2; }
    MotorCommands applyCommand(const foundation::ChassisVelocity& cmd, double dt) override;
    foundation::ChassisVelocity estimateState() const override;
    void hardStop() override;
    bool supportsLateralMotion() const override { return false; }
    void resetEncoders() override;
    double getWheelRadius() override { return wheelRadius_; }
    std::vector<hal::motor::IMotor*> getMotors() override;
    StmOdometryConfig getStmOdometryConfig() override;
    void applyPowerCommand(const foundation::ChassisVelocity& direction, std::int32_t power_percent) override;

private:
    double wheelbase_;
    double wheelRadius_;
    double maxWheelSpeed_ = 0.0;
    drive::MotorAdapter left_;
    drive::MotorAdapter right_;
};

}  // namespace norl::kinematics::differential
