#pragma once

#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <stdexcept>
#include <utility>
#include <vector>

#include "norl-autotune/src/engine_clock.hpp"
#include "norl-drive/src/drive.hpp"
#include "norl-kinematics/tests/fake_motor.hpp"
#include "norl-motion/tests/fakes.hpp"

namespace tuner_fakes {

// The perfect chassis of the motion fakes, with wheel motors, an optional slip factor and a
// heading beyond which it stops turning. Records every time step it is given.
class Kinematics : public fakes::Kinematics {
public:
    Kinematics(fakes::World& w, std::vector<norl::hal::motor::IMotor*> motors)
        : fakes::Kinematics(w), w_(w), motors_(std::move(motors)) {}

    norl::kinematics::MotorCommands applyCommand(const norl::foundation::ChassisVelocity& cmd, double dt) override {
        steps.push_back(dt);
        if (std::fabs(w_.heading) >= stallAfterRad) {
            w_.moving = false;
        }
        return fakes::Kinematics::applyCommand(cmd, dt);
    }
    std::vector<norl::hal::motor::IMotor*> getMotors() override { return motors_; }

    double stallAfterRad = std::numeric_limits<double>::infinity();
    std::vector<double> steps;

private:
    fakes::World& w_;
    std::vector<norl::hal::motor::IMotor*> motors_;
};

// Odometry of the fake world with a movable origin. Its encoder heading turns `encoderFactor`
// times as far as the robot does; its absolute heading is the world heading plus
// `absoluteOffset`, untouched by a reset.
class Odometry : public norl::odometry::IOdometry {
public:
    explicit Odometry(fakes::World& w) : w_(w) {}

    void update(double) override {
        if (w_.odometryUpdates++ == w_.failOdometryAt) {
            throw std::runtime_error("odometry lost");
        }
    }
    norl::foundation::Pose getPose() override {
        const auto [forward, lateral] = body();
        return {static_cast<float>(forward), static_cast<float>(lateral), 0.0F, static_cast<float>(getHeading())};
    }
    norl::odometry::DistanceFromOrigin getDistanceFromOrigin() override {
        if (distanceReads++ == failDistanceAt) {
            throw std::runtime_error("distance lost");
        }
        const auto [forward, lateral] = body();
        return {forward, lateral, std::hypot(forward, lateral)};
    }
    double getHeading() override { return norl::odometry::wrapAngle(encoderFactor * (w_.heading - origin_[2])); }
    double getHeadingError(double target) override { return norl::odometry::wrapAngle(target - getHeading()); }
    double getAbsoluteHeading() override { return norl::odometry::wrapAngle(w_.heading + absoluteOffset); }
    double getPathLength() override { return 0.0; }
    void reset() override {
        ++resets;
        origin_[0] = w_.x;
        origin_[1] = w_.y;
        origin_[2] = w_.heading;
    }

    double encoderFactor = 1.0;
    double absoluteOffset = 0.0;
    int resets = 0;
    int distanceReads = 0;
    int failDistanceAt = -1;

private:
    std::pair<double, double> body() const {
        const double dx = w_.x - origin_[0], dy = w_.y - origin_[1];
        const double c = std::cos(origin_[2]), s = std::sin(origin_[2]);
        return {dx * c + dy * s, dy * c - dx * s};
    }

    fakes::World& w_;
    double origin_[3] = {0.0, 0.0, 0.0};
};

// A clock as the real one behaves under load: every reading costs `readCost`, and the n-th
// sleep until a deadline (counted from 1) wakes up `lateBy(n)` after it.
class OversleepingClock final : public norl::autotune::EngineClock {
public:
    using Lateness = std::function<duration(int sleep)>;

    OversleepingClock(EngineClock& inner, Lateness lateBy, duration readCost = std::chrono::microseconds(20))
        : inner_(inner), lateBy_(std::move(lateBy)), readCost_(readCost) {}

    time_point now() override {
        inner_.sleepFor(readCost_);
        return inner_.now();
    }
    void sleepUntil(time_point deadline) override { inner_.sleepUntil(deadline + lateBy_(++sleeps_)); }
    void sleepFor(duration d) override { inner_.sleepFor(d); }

    // Only the `sleep`-th wake-up is late, by `by`.
    static Lateness once(int sleep, std::chrono::microseconds by) {
        return [=](int n) { return n == sleep ? duration(by) : duration::zero(); };
    }
    // A share of the wake-ups, drawn at random (seeded), are late by `least` to `most`.
    static Lateness often(double share, std::chrono::microseconds least, std::chrono::microseconds most,
                          unsigned seed) {
        auto draw = std::make_shared<std::mt19937>(seed);
        return [=](int) {
            std::uniform_real_distribution<double> unit(0.0, 1.0);
            if (unit(*draw) >= share) {
                return duration::zero();
            }
            const double late = static_cast<double>(least.count()) + unit(*draw) * static_cast<double>((most - least).count());
            return duration(std::chrono::microseconds(static_cast<std::int64_t>(late)));
        };
    }

private:
    EngineClock& inner_;
    Lateness lateBy_;
    duration readCost_;
    int sleeps_ = 0;
};

// A clock that calls `watch` after every wait, to look at the robot between control steps.
class WatchingClock final : public norl::autotune::EngineClock {
public:
    WatchingClock(EngineClock& inner, std::function<void()> watch) : inner_(inner), watch_(std::move(watch)) {}

    time_point now() override { return inner_.now(); }
    void sleepUntil(time_point deadline) override {
        inner_.sleepUntil(deadline);
        watch_();
    }
    void sleepFor(duration d) override {
        inner_.sleepFor(d);
        watch_();
    }

private:
    EngineClock& inner_;
    std::function<void()> watch_;
};

// Velocity loops that pass the target through with a little proportional correction.
inline norl::drive::ChassisVelocityControlConfig driveGains() {
    norl::drive::ChassisVelocityControlConfig c;
    c.vx = {{0.5, 0.0, 0.0}, {0.0, 1.0, 0.0}};
    c.vy = c.vx;
    c.wz = c.vx;
    return c;
}

// A drive over the fake world with `motorCount` fake wheel motors (ports 0, 1, ...).
struct Rig {
    explicit Rig(int motorCount = 2) {
        std::vector<norl::hal::motor::IMotor*> pointers;
        for (int port = 0; port < motorCount; ++port) {
            motors.push_back(std::make_unique<testing_support::FakeMotor>(port, false, 0.01 * (port + 1)));
            pointers.push_back(motors.back().get());
        }
        auto kin = std::make_unique<Kinematics>(world, pointers);
        kinematics = kin.get();
        drive = std::make_unique<norl::drive::Drive>(std::move(kin), driveGains(), imu);
    }

    fakes::World world;
    std::vector<std::unique_ptr<testing_support::FakeMotor>> motors;
    fakes::Imu imu{world};
    Odometry odometry{world};
    Kinematics* kinematics = nullptr;
    std::unique_ptr<norl::drive::Drive> drive;
};

}  // namespace tuner_fakes
