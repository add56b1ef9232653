#pragma once

#include <cstddef>
#include <memory>

#include "foundation/records.hpp"
#include "norl-drive/src/chassis_velocity_control_config.hpp"
#include "norl-drive/src/velocity_controller.hpp"
#include "norl-hal/src/IIMU.hpp"
#include "norl-kinematics/IKinematics.hpp"
#include "norl-kinematics/MotorCommands.hpp"

namespace norl::drive {

// Chassis velocity layer: keeps a target chassis velocity and closes one loop per axis,
// vx and vy on the wheel-estimated velocities and wz on the IMU yaw rate, then turns the
// loop outputs into wheel commands through the kinematics it owns. Used from one thread
// at a time; neither copied nor shared.
class Drive {
public:
    Drive(std::unique_ptr<kinematics::IKinematics> kinematics, const ChassisVelocityControlConfig& config,
          hal::imu::IIMU& imu);
    Drive(const Drive&) = delete;
    Drive& operator=(const Drive&) = delete;

    // Stores the target; nothing moves until the next update.
    void setVelocity(const foundation::ChassisVelocity& target) { target_ = target; }
    // One control step of dt seconds; returns what the kinematics commanded.
    kinematics::MotorCommands update(double dt);

    // Wheel-estimated velocity with wz replaced by the yaw rate read by the last update.
    foundation::ChassisVelocity estimateState() const;
    std::size_t wheelCount() const { return kinematics_->wheelCount(); }

    // Zero target; the loops keep their state and the wheels are not touched.
    void softStop() { target_ = {}; }
    // Zero target, cleared loops, braked wheels.
    void hardStop();
    void resetVelocityControllers();
    void setVelocityControlConfig(const ChassisVelocityControlConfig& config);
    void initControllers();

    kinematics::IKinematics& getKinematics() { return *kinematics_; }
    hal::imu::IIMU& getImu() { return imu_; }
    const ChassisVelocityControlConfig& getVelocityControlConfig() const { return config_; }
    const foundation::ChassisVelocity& getTarget() const { return target_; }

private:
    std::unique_ptr<kinematics::IKinematics> kinematics_;
    foundation::ChassisVelocity target_;
    ChassisVelocityControlConfig config_;
    hal::imu::IIMU& imu_;
    VelocityController vxController_;
    VelocityController vyController_;
    VelocityController wzController_;
    float lastYawRate_ = 0.0F;
};

}  // namespace norl::drive
