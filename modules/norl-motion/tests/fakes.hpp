/*
 * Test doubles that share one World. The kinematics fake moves the robot by integrating each
 * command, and the IMU and odometry fakes read pose and heading back from the same record, so a
 * motion sees the exact result of its own commands. Counters in World let tests check how many
 * commands and hard stops were sent, and failOdometryAt injects an odometry failure.
 */
#pragma once

#include <cmath>
#include <stdexcept>
#include <vector>

#include "norl-hal/src/IIMU.hpp"
#include "norl-kinematics/IKinematics.hpp"
#include "norl-odometry/IOdometry.hpp"

namespace fakes {

// A perfect chassis: the commanded velocity is what the robot does. With `moving` off
// the robot stays where it is whatever it is told.
struct World {
    double x = 0.0, y = 0.0, heading = 0.0;
    norl::foundation::ChassisVelocity velocity;  // last command that moved the robot
    norl::foundation::ChassisVelocity lastCommand;
    bool moving = true;
    bool saturated = false;
    int commands = 0;
    int hardStops = 0;
    int odometryUpdates = 0;
    int failOdometryAt = -1;  // odometry update number that throws
};

class Kinematics : public norl::kinematics::IKinematics {
public:
    explicit Kinematics(World& w) : w_(w) {}
    std::size_t wheelCount() const override { return 2; }
    norl::kinematics::MotorCommands applyCommand(const norl::foundation::ChassisVelocity& cmd, double dt) override {
        ++w_.commands;
        w_.lastCommand = cmd;
        if (w_.moving && dt > 0.0) {
            w_.velocity = cmd;
            // The body velocity is rotated into the world frame by the heading from before this
            // step, and only then is the heading advanced.
            const double c = std::cos(w_.heading), s = std::sin(w_.heading);
            w_.x += (cmd.vx * c - cmd.vy * s) * dt;
            w_.y += (cmd.vx * s + cmd.vy * c) * dt;
            w_.heading += cmd.wz * dt;
        }
        // The result carries the world's saturated flag, which tests set to make the motion
        // derate.
        return {{cmd.vx, cmd.vx}, w_.saturated, 0};
    }
    norl::foundation::ChassisVelocity estimateState() const override { return w_.velocity; }
    // Only the moving velocity is cleared; pose and lastCommand keep their values.
    void hardStop() override {
        ++w_.hardStops;
        w_.velocity = {};
    }
    bool supportsLateralMotion() const override { return true; }
    void resetEncoders() override {}
    double getWheelRadius() override { return 0.05; }
    std::vector<norl::hal::motor::IMotor*> getMotors() override { return {}; }
    norl::kinematics::StmOdometryConfig getStmOdometryConfig() override { return {}; }
    void applyPowerCommand(const norl::foundation::ChassisVelocity&, std::int32_t) override {}

private:
    World& w_;
};

class Imu : public norl::hal::imu::IIMU {
public:
    explicit Imu(World& w) : w_(w) {}
    void read(float*, float*, float*) override {}
    void calibrate() override {}
    // Unlike the odometry fake, this heading is not wrapped.
    float getHeading() override { return static_cast<float>(w_.heading); }
    void getAngularVelocity(float* xyz) override {
        xyz[0] = 0.0F;
        xyz[1] = 0.0F;
        xyz[2] = static_cast<float>(w_.velocity.wz);
    }
    void getLinearAcceleration(float*) override {}
    void getIntegratedVelocity(float*) override {}
    void resetIntegratedVelocity() override {}
    bool waitForReady(int) override { return true; }

private:
    World& w_;
};

class Odometry : public norl::odometry::IOdometry {
public:
    explicit Odometry(World& w) : w_(w) {}
    void update(double) override {
        // The count is taken before the increment, so failOdometryAt = 3 lets three updates pass
        // and throws on the fourth; the counter still advances on the throwing call.
        if (w_.odometryUpdates++ == w_.failOdometryAt) {
            throw std::runtime_error("odometry lost");
        }
    }
    norl::foundation::Pose getPose() override {
        return {static_cast<float>(w_.x), static_cast<float>(w_.y), 0.0F, static_cast<float>(getHeading())};
    }
    norl::odometry::DistanceFromOrigin getDistanceFromOrigin() override { return {w_.x, w_.y, std::hypot(w_.x, w_.y)}; }
    // Headings are wrapped, so a motion using them must handle the jump at ±pi.
    double getHeading() override { return norl::odometry::wrapAngle(w_.heading); }
    double getHeadingError(double target) override { return norl::odometry::wrapAngle(target - getHeading()); }
    double getAbsoluteHeading() override { return getHeading(); }
    double getPathLength() override { return 0.0; }
    void reset() override {}

private:
    World& w_;
};

}  // namespace fakes
