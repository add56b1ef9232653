#pragma once

// A differential robot on the simulated table for tuner tests: mock motors on ports 0 and 1,
// the mock IMU, a chassis drive over them and the mock odometry, with the engine running on a
// simulated clock (SimRobot) or on the real clock (RealTimeRobot). The table has no walls, so
// full-power runs may cross it freely.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/logging.hpp"

#include "norl-autotune/src/engine_clock.hpp"
#include "norl-drive/src/drive.hpp"
#include "norl-hal/src/Motor.hpp"
#include "norl-kinematics/DifferentialKinematics.hpp"
#include "norl-platforms/mock/core/MockOdometry.hpp"
#include "norl-platforms/mock/core/MockPlatform.hpp"
#include "norl-platforms/mock/imu/src/MPU9250.hpp"

namespace norl::autotune::simtest {

// Wheel speed at full power times the wheel radius, and twice that over the track width.
inline double simTopSpeed() {
    return norl::sim::SimMotorMap{}.maxOmegaRadS * norl::sim::RobotConfig{}.wheelRadiusM;
}
inline double simTopTurnRate() { return 2.0 * simTopSpeed() / norl::sim::RobotConfig{}.trackWidthM; }
inline double simMotorTau() { return norl::sim::SimMotorMap{}.motorTauS; }

// The captured log texts of one source, in order.
inline std::vector<std::string> logTexts(const logging::ScopedCapture& capture, const std::string& source) {
    std::vector<std::string> texts;
    for (const auto& record : capture.records()) {
        if (record.source == source) {
            texts.push_back(record.text);
        }
    }
    return texts;
}

inline bool anyStartsWith(const std::vector<std::string>& texts, const std::string& prefix) {
    for (const auto& text : texts) {
        if (text.rfind(prefix, 0) == 0) {
            return true;
        }
    }
    return false;
}

struct SimWorldAttachment {
    SimWorldAttachment() {
        platform::mock::core::MockPlatform::instance().configureSim(
            norl::sim::RobotConfig{}, norl::sim::SimMotorMap{}, norl::map::WorldMap{},
            norl::sim::Pose2D{100.0F, 100.0F, 0.0F});
    }
    ~SimWorldAttachment() { platform::mock::core::MockPlatform::instance().detachSim(); }
    SimWorldAttachment(const SimWorldAttachment&) = delete;
    SimWorldAttachment& operator=(const SimWorldAttachment&) = delete;
};

// The engine on the simulated clock: every wait steps the world.
struct SimulatedTime {
    SimulatedClock clock;
    ScopedEngineClock scope{clock};
};

// The engine on the real clock. The world follows the platform's steady clock whenever it is
// read, and a thread keeps it moving every millisecond while nothing reads it (a tuner
// sleeping with the wheels turning).
class RealTime {
public:
    RealTime() {
        platform::mock::core::MockPlatform::instance().setAutoTickEnabled(true);
        ticker_ = std::thread([this] {
            while (!stop_.load()) {
                platform::mock::core::MockPlatform::instance().autoTickIfEnabled();
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    ~RealTime() {
        stop_.store(true);
        ticker_.join();
        platform::mock::core::MockPlatform::instance().setAutoTickEnabled(false);
    }
    RealTime(const RealTime&) = delete;
    RealTime& operator=(const RealTime&) = delete;

private:
    std::atomic<bool> stop_{false};
    std::thread ticker_;
};

template <typename Time>
class Robot {
public:
    explicit Robot(const norl::drive::ChassisVelocityControlConfig& gains = defaultGains()) {
        const norl::sim::RobotConfig robot;
        drive = std::make_unique<norl::drive::Drive>(
            std::make_unique<norl::kinematics::differential::DifferentialKinematics>(&left, &right, robot.trackWidthM,
                                                                                      robot.wheelRadiusM),
            gains, imu);
        odometry = platform::mock::core::createMockOdometry(nullptr);
    }

    // A proportional loop with unit velocity feed-forward on every axis.
    static norl::drive::ChassisVelocityControlConfig defaultGains() {
        norl::drive::ChassisVelocityControlConfig c;
        c.vx = {{0.5, 0.0, 0.0}, {0.0, 1.0, 0.0}};
        c.vy = c.vx;
        c.wz = c.vx;
        return c;
    }

    static platform::mock::core::MockPlatform& platform() { return platform::mock::core::MockPlatform::instance(); }
    static bool motorsStopped() {
        using platform::mock::core::MotorDir;
        return platform().motorState(0).dir == MotorDir::Off && platform().motorState(1).dir == MotorDir::Off;
    }

    SimWorldAttachment world;
    Time time;
    norl::hal::motor::Motor left{0, false, {}};
    norl::hal::motor::Motor right{1, false, {}};
    norl::hal::imu::IMU imu;
    std::unique_ptr<norl::drive::Drive> drive;
    std::shared_ptr<norl::odometry::IOdometry> odometry;
};

using SimRobot = Robot<SimulatedTime>;
using RealTimeRobot = Robot<RealTime>;

}  // namespace norl::autotune::simtest
