#pragma once

// A differential robot on the simulated table for tuner tests: mock motors on ports 0 and 1,
// the mock IMU, a chassis drive over them and the mock odometry, with the engine running on a
// simulated clock. The table has no walls, so full-power runs may cross it freely.
#include <memory>
#include <string>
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

class SimRobot {
public:
    explicit SimRobot(const norl::drive::ChassisVelocityControlConfig& gains = defaultGains()) {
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
    SimulatedClock clock;
    ScopedEngineClock scope{clock};
    norl::hal::motor::Motor left{0, false, {}};
    norl::hal::motor::Motor right{1, false, {}};
    norl::hal::imu::IMU imu;
    std::unique_ptr<norl::drive::Drive> drive;
    std::shared_ptr<norl::odometry::IOdometry> odometry;
};

}  // namespace norl::autotune::simtest
