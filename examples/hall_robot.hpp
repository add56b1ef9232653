// The simulated robot of the main job (examples/tune_robot.cpp), as a robot on a table sees
// it: wheels whose encoders are current when read, and a watch of how near the robot comes
// to the table's walls.
#pragma once

#include <limits>
#include <optional>
#include <string>

#include "norl-hal/src/IMotor.hpp"
#include "norl-map/WorldMap.hpp"
#include "norl-platforms/mock/core/MockPlatform.hpp"
#include "norl-sim/collision.hpp"
#include "norl-sim/types.hpp"

namespace hall_robot {

// Watches the robot on the table: how near its centre comes to a wall, and whether its box
// comes within kWallMarginCm of one, which counts as touching it (a robot at a wall is held
// or pushed by it, and nothing it measures there is what the tuning is after). Fed from the
// tuning thread only: at the start of every phase and at every encoder reading.
class HallWatch {
public:
    static constexpr float kWallMarginCm = 1.0F;

    struct Touch {
        std::string phase;
        norl::sim::Pose2D pose;
    };

    HallWatch(const norl::map::WorldMap& table, const norl::sim::RobotConfig& robot)
        : table_(table), walls_(norl::sim::collision::CollisionWalls::fromMap(table)), box_(robot) {
        box_.widthCm += 2.0F * kWallMarginCm;
        box_.lengthCm += 2.0F * kWallMarginCm;
    }

    void startPhase(const std::string& key) {
        phase_ = key;
        check();
    }

    void check() {
        const norl::sim::Pose2D pose = platform::mock::core::MockPlatform::instance().simPose();
        const float clearance = table_.distanceToNearestWall(pose.x, pose.y);
        if (clearance < closestCm_) {
            closestCm_ = clearance;
            closestPhase_ = phase_;
        }
        if (!touch_ && norl::sim::collision::deepestOverlapCm(pose, box_, walls_) > 0.0F) {
            touch_ = Touch{phase_, pose};
        }
    }

    const std::optional<Touch>& touch() const { return touch_; }
    float closestCm() const { return closestCm_; }
    const std::string& closestPhase() const { return closestPhase_; }

private:
    const norl::map::WorldMap& table_;
    norl::sim::collision::CollisionWalls walls_;
    norl::sim::RobotConfig box_;  // the robot's box grown by the margin on every side
    std::string phase_ = "start";
    float closestCm_ = std::numeric_limits<float>::infinity();
    std::string closestPhase_;
    std::optional<Touch> touch_;
};

// Passes every call on to the motor it wraps; the wrappers below change a few of them.
class ForwardingMotor : public norl::hal::motor::IMotor {
public:
    explicit ForwardingMotor(norl::hal::motor::IMotor& motor) : motor_(motor) {}

    void setSpeed(int percent) override { motor_.setSpeed(percent); }
    void setVelocity(int velocity) override { motor_.setVelocity(velocity); }
    void moveToPosition(int velocity, int goalPosition) override { motor_.moveToPosition(velocity, goalPosition); }
    void moveRelative(int velocity, int deltaPosition) override { motor_.moveRelative(velocity, deltaPosition); }
    int getPosition() const override { return motor_.getPosition(); }
    int getBemf() const override { return motor_.getBemf(); }
    bool isDone() const override { return motor_.isDone(); }
    void brake() override { motor_.brake(); }
    void off() override { motor_.off(); }
    void resetPositionCounter() override { motor_.resetPositionCounter(); }
    const norl::foundation::MotorCalibration& getCalibration() const override { return motor_.getCalibration(); }
    void setCalibration(const norl::foundation::MotorCalibration& calibration) override {
        motor_.setCalibration(calibration);
    }
    int getPort() const override { return motor_.getPort(); }
    bool isInverted() const override { return motor_.isInverted(); }
    void setFirmwarePidGains(float kp, float ki, float kd) override { motor_.setFirmwarePidGains(kp, ki, kd); }
    void getLastFirmwarePidGains(float& kp, float& ki, float& kd) const override {
        motor_.getLastFirmwarePidGains(kp, ki, kd);
    }

protected:
    norl::hal::motor::IMotor& motor_;
};

// A real wheel's encoder counts continuously, but reading the mock platform's encoders does
// not move the simulated world: on the real clock the world moves only when it is ticked.
// This wrapper brings the world up to the present (an auto-tick step, which does nothing on
// the simulated clock) before every reading and every command, so a reading is the wheel's
// position now and a command takes effect from now on. Each reading also goes to the hall
// watch, which notes whether the robot has come near a wall.
class CurrentMotor final : public ForwardingMotor {
public:
    CurrentMotor(norl::hal::motor::IMotor& motor, HallWatch& watch) : ForwardingMotor(motor), watch_(watch) {}

    void setSpeed(int percent) override {
        catchUp();
        motor_.setSpeed(percent);
    }
    void setVelocity(int velocity) override {
        catchUp();
        motor_.setVelocity(velocity);
    }
    void moveToPosition(int velocity, int goalPosition) override {
        catchUp();
        motor_.moveToPosition(velocity, goalPosition);
    }
    void moveRelative(int velocity, int deltaPosition) override {
        catchUp();
        motor_.moveRelative(velocity, deltaPosition);
    }
    int getPosition() const override {
        catchUp();
        return motor_.getPosition();
    }
    int getBemf() const override {
        catchUp();
        return motor_.getBemf();
    }
    void brake() override {
        catchUp();
        motor_.brake();
    }
    void off() override {
        catchUp();
        motor_.off();
    }

private:
    void catchUp() const {
        platform::mock::core::MockPlatform::instance().autoTickIfEnabled();
        watch_.check();
    }

    HallWatch& watch_;
};

}  // namespace hall_robot
