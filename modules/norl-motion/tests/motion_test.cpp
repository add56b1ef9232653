/*
 * Tests the linear and turn motions against the perfect-chassis fakes through the real Drive. They
 * cover reaching distances and angles, clamping of speed scales, heading wrap, telemetry trimming,
 * derating, bad time steps, back-EMF assertions and stopping on errors. Each test gets a fresh
 * fixture, but the speed-mode singleton is process-wide and is reset in TearDown.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "foundation/logging.hpp"
#include "foundation/speed_mode.hpp"
#include "norl-drive/src/drive.hpp"
#include "norl-motion/src/linear_motion.hpp"
#include "norl-motion/src/turn_motion.hpp"
#include "norl-motion/tests/fakes.hpp"

using namespace norl::motion;
using norl::foundation::SpeedModeContext;

namespace {

norl::drive::ChassisVelocityControlConfig passThrough() {
    norl::drive::ChassisVelocityControlConfig c;
    // Only the velocity feedforward gains are set to 1; tests that compare world.lastCommand with
    // a motion's own command rely on this.
    c.vx.ff.kv = c.vy.ff.kv = c.wz.ff.kv = 1.0;
    return c;
}

struct MotionFixture : ::testing::Test {
    // Declared before the fakes and the drive that hold references to it, so it is built first and
    // outlives them.
    fakes::World world;
    fakes::Imu imu{world};
    fakes::Odometry odometry{world};
    norl::drive::Drive drive{std::make_unique<fakes::Kinematics>(world), passThrough(), imu};
    UnifiedMotionPidConfig cfg;

    // Pointers to fixture members, so a cfg edit made before a motion is built is read by that
    // motion.
    MotionContext context() { return {&drive, &odometry, &cfg}; }
    LinearMotion linear(double distance, LinearAxis axis = LinearAxis::Forward, double heading = 0.0) {
        return LinearMotion(context(), {axis, distance, 1.0, heading, true});
    }
    // Steps until finished (at most `limit` steps of 20 ms); returns the steps taken.
    int run(Motion& m, int limit = 2000) {
        int steps = 0;
        while (!m.isFinished() && steps < limit) {
            m.update(0.02);
            ++steps;
        }
        return steps;
    }
    void TearDown() override { SpeedModeContext::instance().setSpeedModeEnabled(false); }
};

}  // namespace

TEST_F(MotionFixture, LinearMotionsReachTheirDistance) {
    struct Case {
        LinearAxis axis;
        double distance, startHeading;
    };
    for (const Case c : {Case{LinearAxis::Forward, 0.5, 0.0}, Case{LinearAxis::Forward, -0.3, 2.0},
                         Case{LinearAxis::Lateral, 0.4, -1.0}}) {
        // Resets pose and counters so each case's path and hard-stop count are its own; the target
        // heading equals the start heading, so no turn is needed.
        world = {};
        world.heading = c.startHeading;
        LinearMotion m = linear(c.distance, c.axis, c.startHeading);
        const int steps = run(m);
        ASSERT_TRUE(m.isFinished()) << c.distance;
        EXPECT_LT(steps, 2000);
        const auto [forward, lateral] = m.projectBodyFrame();
        const double progress = c.axis == LinearAxis::Forward ? forward : lateral;
        EXPECT_NEAR(progress, c.distance, cfg.distance_tolerance_m);
        EXPECT_NEAR(c.axis == LinearAxis::Forward ? lateral : forward, 0.0, 1e-3);
        EXPECT_TRUE(m.hasReachedDistance());
        EXPECT_GE(world.hardStops, 1);
        // The profile keeps the speed within the axis limit.
        for (const auto& rec : m.getTelemetry()) {
            // The lateral case is also checked against forward_limits, which holds because both
            // axes default to 0.3 m/s.
            EXPECT_LE(std::fabs(rec.cmd_vx) + std::fabs(rec.cmd_vy), cfg.forward_limits.max_velocity + 1e-12);
        }
        // A finished motion keeps commanding zero.
        m.update(0.02);
        EXPECT_EQ(world.lastCommand.vx, 0.0);
        EXPECT_EQ(world.lastCommand.vy, 0.0);
    }
}

TEST_F(MotionFixture, TurnsReachTheirAngleAcrossTheWrap) {
    for (double angle : {M_PI / 2, -M_PI / 2}) {
        world = {};
        world.heading = 3.0;  // the turn crosses +-pi one way or the other
        TurnMotion t(context(), {angle, 1.0, 0.2, true});
        run(t);
        ASSERT_TRUE(t.isFinished());
        EXPECT_NEAR(t.totalAngle(), angle, cfg.heading_tolerance_rad);
        // Compared modulo 2pi because the fake world heading is never wrapped.
        EXPECT_NEAR(std::remainder(world.heading - 3.0 - angle, 2 * M_PI), 0.0, cfg.heading_tolerance_rad);
        EXPECT_TRUE(t.hasReachedAngle());
    }

    world = {};
    world.moving = false;
    world.heading = 3.1;
    TurnMotion t(context(), {1.0, 1.0, 0.0, true});
    t.start();
    // With the robot frozen, the heading jumps from 3.1 to -3.1; wrap(-6.2) = -6.2 + 2pi ≈ 0.083,
    // so the turn counts the short way forward.
    world.heading = -3.1;
    t.update(0.02);
    EXPECT_NEAR(t.totalAngle(), 2 * M_PI - 6.2, 1e-9);
}

TEST_F(MotionFixture, SpeedScaleIsClampedToTheAxisLimit) {
    // The expected commands are the clamped scale times the 0.3 m/s limit: 0.01 × 0.3 and 1 × 0.3.
    for (const auto& [scale, expected] : {std::pair{0.0, 0.003}, std::pair{5.0, 0.3}}) {
        world = {};
        LinearMotion m(context(), {LinearAxis::Forward, 2.0, scale, 0.0, true});
        for (int i = 0; i < 100; ++i) {
            m.update(0.02);
        }
        EXPECT_NEAR(world.lastCommand.vx, expected, 1e-6);
    }
}

TEST_F(MotionFixture, HeadingErrorIsWrapped) {
    world.moving = false;
    LinearMotion m = linear(1.0, LinearAxis::Forward, 3 * M_PI / 2);
    m.update(0.02);
    ASSERT_EQ(m.getTelemetry().size(), 1U);
    // The target 3pi/2, seen from heading 0, wraps to -pi/2.
    EXPECT_NEAR(m.getTelemetry()[0].heading_error_rad, -M_PI / 2, 1e-12);
}

TEST_F(MotionFixture, TelemetryIsTrimmedToTheNewestRecords) {
    world.moving = false;
    LinearMotion m(context(), {LinearAxis::Forward, 1.0, 1.0, 0.0, false});
    // With no distance target and a frozen robot the motion keeps running, so exactly 3000 records
    // fill the buffer.
    for (int i = 0; i < 3000; ++i) {
        m.update(0.01);
    }
    EXPECT_EQ(m.getTelemetry().size(), 3000U);
    m.update(0.01);
    const auto& t = m.getTelemetry();
    // The 3001st step passes kMaxTelemetry: the newest kTelemetryKeep records are kept and the new
    // one appended, giving 1501 records starting at 15.01 s.
    ASSERT_EQ(t.size(), 1501U);
    EXPECT_NEAR(t.front().time_s, 15.01, 1e-9);  // step 1501
    EXPECT_NEAR(t.back().time_s, 30.01, 1e-9);
    EXPECT_FALSE(m.isFinished());
    m.complete();
    EXPECT_TRUE(m.isFinished());
    // The single hard stop comes from complete(), since the motion never finished by itself.
    EXPECT_EQ(world.hardStops, 1);
}

TEST_F(MotionFixture, DeratesWhileSaturatedAndRecovers) {
    cfg.linear_derate_factor = 0.5;
    cfg.min_linear_scale = 0.3;
    cfg.heading_derate_factor = 0.5;
    cfg.min_heading_scale = 0.4;
    cfg.derate_heading_error_rad = 0.2;
    cfg.recover_heading_error_rad = 0.1;
    cfg.recover_cycles = 2;
    cfg.linear_recover_step = 0.1;
    cfg.heading_recover_step = 0.1;
    cfg.recover_below_scale = 0.55;
    world.moving = false;
    world.saturated = true;
    LinearMotion m = linear(1.0, LinearAxis::Forward, 1.0);  // heading error 1 rad
    // Per step, the linear scale halves to 0.5 and is floored at 0.3 before the heading scale
    // starts halving, which is in turn floored at 0.4.
    const double expected[][2] = {{0.5, 1.0}, {0.3, 1.0}, {0.3, 0.5}, {0.3, 0.4}, {0.3, 0.4}};
    for (const auto& e : expected) {
        m.update(0.02);
        EXPECT_DOUBLE_EQ(m.linearScale(), e[0]);
        EXPECT_DOUBLE_EQ(m.headingScale(), e[1]);
    }
    EXPECT_DOUBLE_EQ(m.getTelemetry().back().heading_scale, 0.4);  // the scale this step was sent with
    EXPECT_TRUE(m.getTelemetry().back().saturated);

    world.saturated = false;
    world.heading = 1.0;  // on heading: small error
    // The first unsaturated step changes nothing; after that both scales climb by 0.1 each step
    // until the linear scale is above recover_below_scale 0.55, where they stay.
    const double recovered[][2] = {{0.3, 0.4}, {0.4, 0.5}, {0.5, 0.6}, {0.6, 0.7}, {0.6, 0.7}};
    for (const auto& e : recovered) {
        m.update(0.02);
        EXPECT_NEAR(m.linearScale(), e[0], 1e-12);
        EXPECT_NEAR(m.headingScale(), e[1], 1e-12);
    }
}

TEST_F(MotionFixture, InvalidTimeStepStartsTheMotionAndOnlyWarns) {
    logging::ScopedCapture capture;
    LinearMotion m = linear(1.0);
    m.update(0.0);
    EXPECT_EQ(world.commands, 0);
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 1U);
    EXPECT_EQ(records[0].level, logging::Level::warn);
    EXPECT_EQ(records[0].source, "modules/norl-motion/src/linear_motion");
    EXPECT_EQ(records[0].text, "LinearMotion::update called with invalid dt=0.000000s (must be > 0)");

    TurnMotion t(context(), {1.0, 1.0, 0.0, true});
    // The turn's step returns before touching odometry or the drive and logs nothing, so the
    // record count stays at one.
    t.update(-1.0);
    EXPECT_EQ(world.commands, 0);
    EXPECT_EQ(capture.records().size(), 1U);

    // Both are started: speed mode no longer stops the next update.
    SpeedModeContext::instance().setSpeedModeEnabled(true);
    EXPECT_NO_THROW(m.update(0.02));
    EXPECT_NO_THROW(t.update(0.02));
}

TEST_F(MotionFixture, BackEmfAssertionTags) {
    SpeedModeContext::instance().setSpeedModeEnabled(true);
    struct Case {
        const char* tag;
        std::function<void()> call;
    };
    LinearMotion lin = linear(1.0);
    TurnMotion turn(context(), {1.0, 1.0, 0.0, true});
    // Each call must throw a std::runtime_error whose text contains its tag; the turn asserts
    // before begin(), so it is still unstarted for the next case.
    const Case cases[] = {
        {"LinearMotion with distance target", [&] { lin.start(); }},
        {"LinearMotion warm-start with distance target", [&] { lin.startWarm(0.0, 0.1); }},
        {"LinearMotion::hasReachedDistance", [&] { lin.hasReachedDistance(); }},
        {"TurnMotion with angle target", [&] { turn.start(); }},
        {"TurnMotion warm-start with angle target", [&] { turn.startWarm(0.0, 0.1); }},
        {"TurnMotion::hasReachedAngle", [&] { turn.hasReachedAngle(); }},
    };
    for (const auto& c : cases) {
        try {
            c.call();
            ADD_FAILURE() << "no error for " << c.tag;
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.tag), std::string::npos) << e.what();
        }
    }
    // Without a target nothing is asserted.
    LinearMotion open(context(), {LinearAxis::Forward, 1.0, 1.0, 0.0, false});
    TurnMotion spin(context(), {1.0, 1.0, 0.0, false});
    EXPECT_NO_THROW(open.start());
    EXPECT_NO_THROW(spin.start());
}

TEST_F(MotionFixture, ErrorsLeaveTheChassisStopped) {
    // The fourth odometry update throws, after three updates have set the robot moving forward.
    world.failOdometryAt = 3;
    LinearMotion m = linear(1.0);
    for (int i = 0; i < 3; ++i) {
        m.update(0.02);
    }
    ASSERT_GT(world.velocity.vx, 0.0);
    EXPECT_THROW(m.update(0.02), std::runtime_error);
    EXPECT_EQ(world.hardStops, 1);
    // stopDriveOnError hard-stopped the drive before rethrowing, which leaves a zero target.
    EXPECT_EQ(drive.getTarget().vx, 0.0);

    // A zero velocity limit makes the turn's profile throw once it is reached; the odometry
    // counter is already past 3, so only the profile fails.
    cfg.angular_limits.max_velocity = 0.0;
    TurnMotion t(context(), {1.0, 1.0, 0.0, true});
    t.update(0.0);  // does not reach the profile
    try {
        t.update(0.02);
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), "TrapezoidalProfile: max_velocity must be positive");
    }
    EXPECT_EQ(world.hardStops, 2);
}

TEST_F(MotionFixture, TurnApproachTermNeedsAPositiveTolerance) {
    // With zero tolerance the approach term is skipped, so the command is the profile output
    // alone: 3.0 × 0.0008 + 0.08 > 0.
    cfg.heading_tolerance_rad = 0.0;
    world.moving = false;
    TurnMotion t(context(), {1.0, 1.0, 0.5, true});
    t.update(0.02);
    EXPECT_TRUE(std::isfinite(world.lastCommand.wz));
    EXPECT_GT(world.lastCommand.wz, 0.0);

    cfg.heading_tolerance_rad = 0.1;
    TurnMotion withApproach(context(), {1.0, 1.0, 0.5, true});
    withApproach.update(0.02);
    // The first step from rest at 4 rad/s² gives a setpoint of 0.0008 rad at 0.08 rad/s. The
    // default heading gain 3.0 acts on that error and the feedforward 1.0 on that velocity, plus
    // the fully clamped approach term 0.5.
    EXPECT_NEAR(world.lastCommand.wz, 0.5 + 3.0 * 0.0008 + 1.0 * 0.08, 1e-9);
}
