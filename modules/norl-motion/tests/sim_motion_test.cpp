// The motions on the simulated table: a mock-platform world with a differential robot,
// driven through the mock motors, measured by the mock odometry and the mock IMU. The
// platform's clock is a variable that each control step advances, so the runs are
// reproducible and faster than real time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include "norl-drive/src/drive.hpp"
#include "norl-hal/src/Motor.hpp"
#include "norl-kinematics/DifferentialKinematics.hpp"
#include "norl-motion/src/linear_motion.hpp"
#include "norl-motion/src/turn_motion.hpp"
#include "norl-platforms/mock/core/MockOdometry.hpp"
#include "norl-platforms/mock/core/MockPlatform.hpp"
#include "norl-platforms/mock/imu/src/MPU9250.hpp"

using namespace norl::motion;
using platform::mock::core::MockPlatform;

namespace {

constexpr double kStepS = 0.02;
double simTime = 0.0;

class SimMotionTest : public ::testing::Test {
protected:
    void SetUp() override {
        simTime = 0.0;
        MockPlatform& mp = MockPlatform::instance();
        mp.setClockSource([] { return simTime; });
        norl::sim::RobotConfig robot;
        mp.configureSim(robot, norl::sim::SimMotorMap{}, norl::map::WorldMap{}, norl::sim::Pose2D{100.0F, 100.0F, 0.3F});
        mp.setAutoTickEnabled(true);
        auto kin = std::make_unique<norl::kinematics::differential::DifferentialKinematics>(
            &left, &right, robot.trackWidthM, robot.wheelRadiusM);
        drive = std::make_unique<norl::drive::Drive>(std::move(kin), gains(), imu);
        odometry = platform::mock::core::createMockOdometry(nullptr);
    }
    void TearDown() override {
        MockPlatform& mp = MockPlatform::instance();
        mp.setAutoTickEnabled(false);
        mp.detachSim();
        mp.setClockSource({});
    }
    static norl::drive::ChassisVelocityControlConfig gains() {
        norl::drive::ChassisVelocityControlConfig c;
        c.vx = {{0.5, 0.0, 0.0}, {0.0, 1.0, 0.0}};
        c.vy = c.vx;
        c.wz = c.vx;
        return c;
    }
    // Steps the motion until it finishes (at most 20 simulated seconds).
    void run(Motion& m) {
        while (!m.isFinished() && simTime < 20.0) {
            simTime += kStepS;
            m.update(kStepS);
        }
    }

    norl::hal::motor::Motor left{0, false, {}};
    norl::hal::motor::Motor right{1, false, {}};
    norl::hal::imu::IMU imu;
    std::unique_ptr<norl::drive::Drive> drive;
    std::shared_ptr<norl::odometry::IOdometry> odometry;
    UnifiedMotionPidConfig cfg;
};

}  // namespace

TEST_F(SimMotionTest, DrivesHalfAMetre) {
    LinearMotion m({drive.get(), odometry.get(), &cfg}, {LinearAxis::Forward, 0.5, 1.0, 0.0, true});
    run(m);
    ASSERT_TRUE(m.isFinished()) << "after " << simTime << " s";
    const auto [forward, lateral] = m.projectBodyFrame();
    EXPECT_NEAR(forward, 0.5, cfg.distance_tolerance_m);
    EXPECT_NEAR(lateral, 0.0, 0.02);
    EXPECT_NEAR(odometry->getHeading(), 0.0, 0.05);
}

TEST_F(SimMotionTest, TurnsNinetyDegrees) {
    TurnMotion t({drive.get(), odometry.get(), &cfg}, {M_PI / 2, 1.0, 0.0, true});
    run(t);
    ASSERT_TRUE(t.isFinished()) << "after " << simTime << " s";
    EXPECT_NEAR(t.totalAngle(), M_PI / 2, cfg.heading_tolerance_rad);
    EXPECT_NEAR(odometry->getHeading(), M_PI / 2, cfg.heading_tolerance_rad);
}

// A motion that starts while the wheels are still coasting from the previous drive, with a
// first step of microseconds (a program that reads its clock right after its previous call):
// the wheels' travel since the drive's last step is not speed of that short step, and the
// motion ends at its target without running away.
TEST_F(SimMotionTest, AMicrosecondFirstStepAfterTheWheelsMovedDoesNotRunAway) {
    drive->setVelocity({0.3, 0.0, 0.0});
    for (int i = 0; i < 25; ++i) {
        simTime += kStepS;
        drive->update(kStepS);
    }
    drive->hardStop();
    simTime += 0.1;
    LinearMotion m({drive.get(), odometry.get(), &cfg}, {LinearAxis::Forward, 0.24, 1.0, 0.0, true});
    simTime += 1e-5;
    m.update(1e-5);
    double lowest = 0.0;
    double highest = 0.0;
    while (!m.isFinished() && simTime < 20.0) {
        simTime += kStepS;
        m.update(kStepS);
        lowest = std::min(lowest, m.projectBodyFrame().first);
        highest = std::max(highest, m.projectBodyFrame().first);
    }
    EXPECT_TRUE(m.isFinished()) << "after " << simTime << " s";
    EXPECT_NEAR(m.projectBodyFrame().first, 0.24, cfg.distance_tolerance_m);
    EXPECT_GT(lowest, -0.02);
    EXPECT_LT(highest, 0.26);
}
