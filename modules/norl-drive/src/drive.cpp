#include "norl-drive/src/drive.hpp"

#include <cmath>
#include <stdexcept>
#include <utility>

namespace norl::drive {
namespace {

bool isFinite(const foundation::ChassisVelocity& v) {
    return std::isfinite(v.vx) && std::isfinite(v.vy) && std::isfinite(v.wz);
}

std::unique_ptr<kinematics::IKinematics> requireKinematics(std::unique_ptr<kinematics::IKinematics> kinematics) {
    if (!kinematics) {
        throw std::invalid_argument("Kinematics pointer cannot be null");
    }
    return kinematics;
}

}  // namespace

Drive::Drive(std::unique_ptr<kinematics::IKinematics> kinematics, const ChassisVelocityControlConfig& config,
             hal::imu::IIMU& imu)
    : kinematics_(requireKinematics(std::move(kinematics))),
      config_(config),
      imu_(imu),
      vxController_(config_.vx.pid, config_.vx.ff),
      vyController_(config_.vy.pid, config_.vy.ff),
      wzController_(config_.wz.pid, config_.wz.ff) {}

kinematics::MotorCommands Drive::update(double dt) {
    const foundation::ChassisVelocity measured = kinematics_->estimateState();
    lastYawRate_ = imu_.getYawRate();
    // A target or a time step that is not finite, or a loop that produced no finite output (an
    // infinite gain, a measurement that is not a number), commands every wheel to stand still.
    // The loops do not run on such a target or step, so it leaves no trace in their integrals
    // and derivatives; the wheels' estimators take no speed over a step of unknown length.
    foundation::ChassisVelocity command;
    if (isFinite(target_) && std::isfinite(dt)) {
        command.vx = vxController_.compute(target_.vx, 0.0, measured.vx, dt, INFINITY, nullptr);
        command.vy = vyController_.compute(target_.vy, 0.0, measured.vy, dt, INFINITY, nullptr);
        command.wz = wzController_.compute(target_.wz, 0.0, lastYawRate_, dt, INFINITY, nullptr);
        if (!isFinite(command)) {
            command = {};
        }
    }
    return kinematics_->applyCommand(command, dt);
}

foundation::ChassisVelocity Drive::estimateState() const {
    foundation::ChassisVelocity state = kinematics_->estimateState();
    state.wz = static_cast<double>(lastYawRate_);
    return state;
}

void Drive::hardStop() {
    target_ = {};
    resetVelocityControllers();
    kinematics_->hardStop();
}

void Drive::resetVelocityControllers() {
    vxController_.reset();
    vyController_.reset();
    wzController_.reset();
}

void Drive::setVelocityControlConfig(const ChassisVelocityControlConfig& config) {
    config_ = config;
    initControllers();
}

void Drive::initControllers() {
    vxController_ = VelocityController(config_.vx.pid, config_.vx.ff);
    vyController_ = VelocityController(config_.vy.pid, config_.vy.ff);
    wzController_ = VelocityController(config_.wz.pid, config_.wz.ff);
}

}  // namespace norl::drive
