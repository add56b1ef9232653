#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>

#include "norl-drive/src/drive.hpp"
#include "norl-motion/tests/fakes.hpp"

using norl::drive::ChassisVelocityControlConfig;
using norl::drive::Drive;

namespace {

struct DriveFixture : ::testing::Test {
    fakes::World world;
    fakes::Imu imu{world};
    ChassisVelocityControlConfig config() {
        ChassisVelocityControlConfig c;
        c.vx = {{2.0, 1.0, 0.0}, {0.0, 1.0, 0.0}};
        c.vy = {{3.0, 0.0, 0.0}, {0.0, 0.0, 0.0}};
        c.wz = {{0.5, 0.0, 0.0}, {0.1, 0.0, 0.0}};
        return c;
    }
    Drive make() { return Drive(std::make_unique<fakes::Kinematics>(world), config(), imu); }
};

}  // namespace

TEST_F(DriveFixture, RefusesNullKinematics) {
    try {
        Drive d(nullptr, config(), imu);
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), "Kinematics pointer cannot be null");
    }
}

TEST_F(DriveFixture, ClosesTheAxesOnWheelsAndYawRate) {
    Drive d = make();
    world.moving = false;
    world.velocity = {0.25, 0.5, 9.0};  // the wheel-estimated turn rate is not used
    EXPECT_EQ(d.estimateState().wz, 0.0);
    EXPECT_EQ(d.wheelCount(), 2U);

    // The fake IMU reports the world's wz; make it differ from the wheels.
    world.velocity.wz = 0.75;
    d.setVelocity({1.0, 0.0, 1.0});
    EXPECT_EQ(world.commands, 0);  // nothing happens until update
    d.update(0.1);
    EXPECT_DOUBLE_EQ(world.lastCommand.vx, 2.0 * 0.75 + 1.0);  // kp*e + kv*r; integral from before the step
    EXPECT_DOUBLE_EQ(world.lastCommand.vy, 3.0 * -0.5);
    EXPECT_DOUBLE_EQ(world.lastCommand.wz, 0.5 * 0.25 + 0.1);  // on the IMU rate, plus ks
    EXPECT_DOUBLE_EQ(d.estimateState().wz, 0.75);
    EXPECT_DOUBLE_EQ(d.estimateState().vx, 0.25);
}

TEST_F(DriveFixture, StopsAndConfigChangesAndTheLoopState) {
    Drive d = make();
    world.moving = false;
    const auto stepVx = [&] {
        d.setVelocity({1.0, 0.0, 0.0});
        d.update(1.0);
        return world.lastCommand.vx - (2.0 * 1.0 + 1.0);  // the integral term
    };
    EXPECT_DOUBLE_EQ(stepVx(), 0.0);
    d.softStop();
    EXPECT_EQ(d.getTarget().vx, 0.0);
    EXPECT_EQ(world.hardStops, 0);
    EXPECT_DOUBLE_EQ(stepVx(), 1.0);  // the integral survived the soft stop

    d.hardStop();
    EXPECT_EQ(world.hardStops, 1);
    EXPECT_EQ(d.getTarget().vx, 0.0);
    EXPECT_DOUBLE_EQ(stepVx(), 0.0);

    stepVx();
    d.resetVelocityControllers();
    EXPECT_DOUBLE_EQ(stepVx(), 0.0);

    auto c = config();
    c.vx.pid.kp = 4.0;
    d.setVelocityControlConfig(c);
    EXPECT_EQ(d.getVelocityControlConfig().vx.pid.kp, 4.0);
    d.setVelocity({1.0, 0.0, 0.0});
    d.update(1.0);
    EXPECT_DOUBLE_EQ(world.lastCommand.vx, 4.0 + 1.0);  // new gains, integral from zero
}

// A target or a loop output that is not finite commands every wheel to stand still, and the
// loops are not left poisoned for the next finite target.
TEST_F(DriveFixture, NonFiniteVelocitiesStandStill) {
    const double nan = std::nan("");
    const double inf = INFINITY;
    const norl::foundation::ChassisVelocity targets[] = {
        {nan, 0.0, 0.0}, {0.0, nan, 0.0}, {0.0, 0.0, nan}, {inf, 0.0, 0.0}, {0.0, 0.0, -inf}, {0.5, 0.0, inf}};
    for (const auto& target : targets) {
        SCOPED_TRACE(::testing::Message() << target.vx << ' ' << target.vy << ' ' << target.wz);
        Drive d = make();
        world.moving = false;
        world.velocity = {};
        d.setVelocity(target);
        d.update(0.1);
        EXPECT_EQ(world.lastCommand.vx, 0.0);
        EXPECT_EQ(world.lastCommand.vy, 0.0);
        EXPECT_EQ(world.lastCommand.wz, 0.0);
        d.setVelocity({1.0, 0.0, 0.0});
        d.update(0.1);
        EXPECT_DOUBLE_EQ(world.lastCommand.vx, 2.0 * 1.0 + 1.0);
    }

    auto c = config();
    c.vx.pid.kp = inf;  // a finite target through an infinite gain
    Drive d(std::make_unique<fakes::Kinematics>(world), c, imu);
    d.setVelocity({1.0, 0.0, 0.0});
    d.update(0.1);
    EXPECT_EQ(world.lastCommand.vx, 0.0);
}

// One time step that is not finite (a clock not yet read, a division by zero) stands the
// wheels still for that step and leaves the loops as they were: the next good step drives as
// if it had not happened.
TEST_F(DriveFixture, ANonFiniteTimeStepStandsStillForThatStepOnly) {
    for (double dt : {double(INFINITY), std::nan(""), -double(INFINITY)}) {
        SCOPED_TRACE(dt);
        Drive reference = make();
        Drive d = make();
        world.moving = false;
        world.velocity = {0.25, 0.0, 0.5};
        for (Drive* drive : {&reference, &d}) {
            drive->setVelocity({1.0, 0.0, 1.0});
            drive->update(0.1);
        }
        d.update(dt);
        EXPECT_EQ(world.lastCommand.vx, 0.0);
        EXPECT_EQ(world.lastCommand.vy, 0.0);
        EXPECT_EQ(world.lastCommand.wz, 0.0);
        for (int i = 0; i < 3; ++i) {
            reference.update(0.1);
            const auto expected = world.lastCommand;
            d.update(0.1);
            EXPECT_DOUBLE_EQ(world.lastCommand.vx, expected.vx) << i;
            EXPECT_DOUBLE_EQ(world.lastCommand.wz, expected.wz) << i;
        }
    }
}
