/*
 * Tests createMockOdometry against the platform's simulated world: readings when no world is
 * attached, the transform of the world pose into the start frame, path length and reset, auto-tick
 * driven by readings, the speed-mode guard and sharing of the kinematics pointer. Because the
 * platform is a singleton, TearDown turns speed mode off, detaches the world, stops auto-tick and
 * restores the default clock.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

#include "foundation/speed_mode.hpp"
#include "norl-platforms/mock/core/MockOdometry.hpp"
#include "norl-platforms/mock/core/MockPlatform.hpp"

using norl::odometry::IOdometry;
using norl::sim::Pose2D;
using platform::mock::core::createMockOdometry;
using platform::mock::core::MockPlatform;

namespace {

constexpr double kPi = M_PI;

MockPlatform& mp() { return MockPlatform::instance(); }

class MockOdometryTest : public ::testing::Test {
protected:
    void TearDown() override {
        norl::foundation::SpeedModeContext::instance().setSpeedModeEnabled(false);
        mp().detachSim();
        mp().setAutoTickEnabled(false);
        mp().setClockSource({});
    }
    static void attach(Pose2D start) {
        // The default robot, motor map and empty world are enough here; only the start pose
        // matters.
        mp().configureSim(norl::sim::RobotConfig{}, norl::sim::SimMotorMap{}, norl::map::WorldMap{}, start);
    }
    // This writes to the world directly through sim(), which is safe only because no other thread
    // uses the world in these tests.
    static void placeRobot(Pose2D p) { mp().sim()->setPose(p); }
};

TEST_F(MockOdometryTest, WithoutAWorldEverythingReadsZero) {
    const auto odo = createMockOdometry(nullptr);
    const auto pose = odo->getPose();
    EXPECT_EQ(pose.x + pose.y + pose.z + pose.theta, 0.0F);
    const auto d = odo->getDistanceFromOrigin();
    EXPECT_EQ(d.forward + d.lateral + d.straight_line, 0.0);
    EXPECT_EQ(odo->getHeading(), 0.0);
    EXPECT_EQ(odo->getAbsoluteHeading(), 0.0);
    // A heading of zero gives an error of 4.0, which wraps to 4 − 2π ≈ −2.283; an error of exactly
    // π comes back as −π.
    EXPECT_NEAR(odo->getHeadingError(4.0), 4.0 - 2 * kPi, 1e-12);
    EXPECT_EQ(odo->getHeadingError(kPi), -kPi);
    odo->update(0.1);
    odo->update(0.1);
    EXPECT_EQ(odo->getPathLength(), 0.0);
    odo->reset();
}

TEST_F(MockOdometryTest, RotatesTheWorldPoseIntoTheStartFrame) {
    attach(Pose2D{10, 20, static_cast<float>(kPi / 2)});  // facing +y
    const auto odo = createMockOdometry(nullptr);
    placeRobot(Pose2D{-30, 50, static_cast<float>(kPi / 2 + 0.25)});  // 30 cm ahead, 40 cm to the left
    // World units are centimetres and odometry reports metres. The offset (−40, +30) from the
    // start, rotated by the start heading π/2, gives forward 30 → 0.3 and lateral 40 → 0.4.
    const auto pose = odo->getPose();
    EXPECT_NEAR(pose.x, 0.3F, 1e-5F);
    EXPECT_NEAR(pose.y, 0.4F, 1e-5F);
    EXPECT_EQ(pose.z, 0.0F);
    EXPECT_NEAR(pose.theta, 0.25F, 1e-5F);
    const auto d = odo->getDistanceFromOrigin();
    EXPECT_NEAR(d.forward, 0.3, 1e-6);
    EXPECT_NEAR(d.lateral, 0.4, 1e-6);
    // √(0.3² + 0.4²) = 0.5.
    EXPECT_NEAR(d.straight_line, 0.5, 1e-6);
    EXPECT_NEAR(odo->getHeading(), 0.25, 1e-6);
    // With the relative heading at 0.25, a target of 0.5 leaves an error of 0.25 (target minus
    // heading).
    EXPECT_NEAR(odo->getHeadingError(0.5), 0.25, 1e-6);
    // The absolute heading is the world heading, not the one relative to the start.
    EXPECT_NEAR(odo->getAbsoluteHeading(), kPi / 2 + 0.25, 1e-6);

    // Driving backwards from the origin reads a negative forward distance.
    placeRobot(Pose2D{10, -30, static_cast<float>(kPi / 2)});
    // The point (10, −30) lies 50 cm behind the start (10, 20) along the start's facing, +y.
    EXPECT_NEAR(odo->getDistanceFromOrigin().forward, -0.5, 1e-6);
    EXPECT_NEAR(odo->getDistanceFromOrigin().straight_line, 0.5, 1e-6);

    // A relative heading of pi (as near as a float gets) comes back as -pi.
    attach(Pose2D{0, 0, 0});
    placeRobot(Pose2D{0, 0, static_cast<float>(kPi)});
    // The float cast of π lies slightly above the double π, so wrapping lands just above −π.
    EXPECT_NEAR(odo->getHeading(), -kPi, 1e-6);
    EXPECT_NEAR(odo->getAbsoluteHeading(), -kPi, 1e-6);
}

TEST_F(MockOdometryTest, PathLengthAndReset) {
    attach(Pose2D{0, 0, 0});
    const auto odo = createMockOdometry(nullptr);
    placeRobot(Pose2D{5, 0, 0});
    odo->update(0.01);  // the first update only records where the robot is
    EXPECT_EQ(odo->getPathLength(), 0.0);
    placeRobot(Pose2D{5, 10, 0});
    odo->update(0.01);
    // The robot moved 10 cm in y, which adds 0.1 m of path.
    EXPECT_NEAR(odo->getPathLength(), 0.1, 1e-6);

    placeRobot(Pose2D{20, 10, 1.0F});
    // The reset makes the current world pose the new origin, so the relative pose reads zero.
    odo->reset();
    const auto pose = odo->getPose();
    EXPECT_EQ(pose.x, 0.0F);
    EXPECT_EQ(pose.y, 0.0F);
    EXPECT_EQ(pose.theta, 0.0F);
    EXPECT_NEAR(odo->getAbsoluteHeading(), 1.0, 1e-6);
    EXPECT_NEAR(odo->getPathLength(), 0.1, 1e-6);  // kept across resets
    odo->update(0.01);                             // first update after a reset adds nothing
    EXPECT_NEAR(odo->getPathLength(), 0.1, 1e-6);

    // The origin belongs to the platform: a second odometry sees the reset too.
    EXPECT_EQ(createMockOdometry(nullptr)->getPose().x, 0.0F);
}

TEST_F(MockOdometryTest, ReadingsAdvanceTheWorldByAutoTick) {
    // A static can be read from a lambda that captures nothing, which is how the clock source
    // below sees the loop's time.
    static double now = 0.0;
    now = 0.0;
    attach(Pose2D{0, 0, 0});
    mp().setClockSource([] { return now; });
    mp().setAutoTickEnabled(true);
    // A value of 400 is 100 percent forward on the percent-times-4 scale.
    mp().setMotor(0, platform::mock::core::MotorDir::Forward, 400);
    mp().setMotor(1, platform::mock::core::MotorDir::Forward, 400);
    const auto odo = createMockOdometry(nullptr);
    for (int i = 0; i < 50; ++i) {
        now += 0.02;
        odo->update(0.02);
    }
    EXPECT_GT(odo->getPose().x, 0.2F);
    // The test expects one trail entry per auto-tick plus the starting one: 50 + 1.
    EXPECT_EQ(mp().sim()->trail().size(), 51U);
    // The platform keeps motor commands across tests, so both wheels are stopped here.
    mp().setMotor(0, platform::mock::core::MotorDir::Off, 0);
    mp().setMotor(1, platform::mock::core::MotorDir::Off, 0);
}

TEST_F(MockOdometryTest, SpeedModeGuardsOnlyTheEncoderReadings) {
    attach(Pose2D{0, 0, 0});
    const auto odo = createMockOdometry(nullptr);
    norl::foundation::SpeedModeContext::instance().setSpeedModeEnabled(true);
    // The pose, distance and path length come from encoders and throw under speed mode; the
    // heading queries and update do not.
    EXPECT_THROW(odo->getPose(), std::runtime_error);
    EXPECT_THROW(odo->getDistanceFromOrigin(), std::runtime_error);
    EXPECT_THROW(odo->getPathLength(), std::runtime_error);
    EXPECT_NO_THROW(odo->update(0.01));
    EXPECT_NO_THROW(odo->getHeading());
    EXPECT_NO_THROW(odo->getHeadingError(0.1));
    EXPECT_NO_THROW(odo->getAbsoluteHeading());
    EXPECT_NO_THROW(odo->reset());
}

TEST_F(MockOdometryTest, SharesTheKinematicsObject) {
    auto owner = std::make_shared<int>(0);
    // An aliasing pointer: shares owner's control block, so its use count shows the holder.
    std::shared_ptr<norl::kinematics::IKinematics> kinematics(owner, nullptr);
    auto odo = createMockOdometry(kinematics);
    // The count is 3: owner, the local kinematics pointer and the odometry's own copy.
    EXPECT_EQ(owner.use_count(), 3);
    odo.reset();
    // Destroying the odometry releases its copy, leaving 2.
    EXPECT_EQ(owner.use_count(), 2);
}

}  // namespace
