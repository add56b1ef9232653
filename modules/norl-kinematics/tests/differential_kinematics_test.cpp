/*
 * Exercises DifferentialKinematics through fake motors that write every command into one shared
 * journal, so tests can check both the values sent and the order in which the wheels got them.
 * Table-driven cases cover mixing and desaturation, raw power in speed mode, state estimation and
 * its reset, open-loop power limits, the odometry matrices, and the order of the constructor's
 * argument checks. Logging captures check the warnings the kinematics and its adapters emit.
 */
#include "norl-kinematics/DifferentialKinematics.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/logging.hpp"
#include "foundation/speed_mode.hpp"
#include "norl-kinematics/tests/fake_motor.hpp"

using norl::foundation::ChassisVelocity;
using norl::foundation::SpeedModeContext;
using norl::kinematics::IKinematics;
using norl::kinematics::differential::DifferentialKinematics;
using testing_support::FakeMotor;

namespace {

// With radius 0.05, a chassis speed of 0.5 m/s is 10 rad/s per wheel, and wheelbase 0.2 makes wz 1
// add plus or minus 2 rad/s.
constexpr double kWheelbase = 0.2;
constexpr double kRadius = 0.05;

// Two fake wheels (left on port 0, right on port 1) that journal their commands.
struct Drive {
    // Declared before the motors, so it exists when the constructor body points both motors at it;
    // kin is declared after the motors, so it gets their addresses once they are built.
    std::vector<std::string> journal;
    FakeMotor left{0, false, 0.01, 1.0};
    // The right motor is inverted, which shows up as a negated ticksToRad in the odometry test.
    FakeMotor right{1, true, 0.01, 1.0};
    DifferentialKinematics kin{&left, &right, kWheelbase, kRadius};

    Drive() {
        left.journal = &journal;
        right.journal = &journal;
    }
};

// Switches the process-wide speed mode on for one scope and back to off when the scope ends, so a
// failing case cannot leave it on for later tests.
class SpeedMode {
public:
    SpeedMode() { SpeedModeContext::instance().setSpeedModeEnabled(true); }
    ~SpeedMode() { SpeedModeContext::instance().setSpeedModeEnabled(false); }
};

TEST(DifferentialKinematics, MixingAndStrictDesaturation) {
    struct Case {
        ChassisVelocity cmd;
        double maxWheelSpeed;
        double left;
        double right;
        bool saturated;
    };
    // The 12.0 case hits the limit exactly and is not saturated; a negative limit disables
    // scaling; the vy 3.0 case shows lateral input ignored; -0.5 m/s is -10 rad/s, scaled by 0.4
    // to -4.
    const Case cases[] = {
        {{0.5, 0.0, 0.0}, 0.0, 10.0, 10.0, false}, {{0.0, 0.0, 1.0}, 0.0, -2.0, 2.0, false},
        {{0.5, 3.0, 0.0}, 0.0, 10.0, 10.0, false}, {{0.5, 0.0, 1.0}, 5.0, 5.0 * 8.0 / 12.0, 5.0, true},
        {{0.5, 0.0, 1.0}, 12.0, 8.0, 12.0, false}, {{0.5, 0.0, 1.0}, -1.0, 8.0, 12.0, false},
        {{-0.5, 0.0, 0.0}, 4.0, -4.0, -4.0, true},
    };
    for (const auto& c : cases) {
        Drive d;
        d.kin.setMaxWheelSpeed(c.maxWheelSpeed);
        const auto out = d.kin.applyCommand(c.cmd, 0.02);
        ASSERT_EQ(out.wheelSpeeds.size(), 2U);
        EXPECT_NEAR(out.wheelSpeeds[0], c.left, 1e-12) << c.cmd.vx << " " << c.cmd.wz << " " << c.maxWheelSpeed;
        EXPECT_NEAR(out.wheelSpeeds[1], c.right, 1e-12) << c.cmd.vx << " " << c.cmd.wz << " " << c.maxWheelSpeed;
        EXPECT_EQ(out.saturated, c.saturated);
        EXPECT_EQ(out.status, 0);
        // Firmware targets: rad/s / (200 * 0.01), left commanded first.
        const std::vector<std::string> expected = {
            "0: velocity " + std::to_string(std::lround(c.left / 2.0)),
            "1: velocity " + std::to_string(std::lround(c.right / 2.0))};
        EXPECT_EQ(d.journal, expected);
    }
}

TEST(DifferentialKinematics, SpeedModeSendsRawPowerScaledToTheFasterWheel) {
    struct Case {
        ChassisVelocity cmd;
        double maxWheelSpeed;
        int left;
        int right;
    };
    // Power is relative to the faster wheel, so 0.1 m/s still gives 100 on both wheels, and the
    // 5.0-limited case gives the same 67 and 100 as the unlimited one. NaN and infinite inputs
    // both end as 0.
    const Case cases[] = {
        {{0.1, 0.0, 0.0}, 0.0, 100, 100}, {{0.5, 0.0, 1.0}, 0.0, 67, 100}, {{0.0, 0.0, 0.0}, 0.0, 0, 0},
        {{0.5, 0.0, 1.0}, 5.0, 67, 100},  {{-0.5, 0.0, 0.0}, 0.0, -100, -100}, {{NAN, 0.0, 0.0}, 0.0, 0, 0},
        {{INFINITY, 0.0, 0.0}, 0.0, 0, 0},
    };
    for (const auto& c : cases) {
        Drive d;
        d.kin.setMaxWheelSpeed(c.maxWheelSpeed);
        SpeedMode on;
        const auto out = d.kin.applyCommand(c.cmd, 0.02);
        EXPECT_FALSE(out.saturated);
        const std::vector<std::string> expected = {"0: speed " + std::to_string(c.left),
                                                   "1: speed " + std::to_string(c.right)};
        EXPECT_EQ(d.journal, expected) << c.cmd.vx << " " << c.cmd.wz;
        // Speed mode must not touch the encoders at all.
        EXPECT_EQ(d.left.positionReads + d.right.positionReads, 0);
    }
    // Run outside the loop to check the returned speed after desaturation while speed mode is
    // active.
    Drive d;
    d.kin.setMaxWheelSpeed(5.0);
    SpeedMode on;
    const auto out = d.kin.applyCommand({0.5, 0.0, 1.0}, 0.02);
    EXPECT_NEAR(out.wheelSpeeds[1], 5.0, 1e-12);  // still rad/s after scaling
}

TEST(DifferentialKinematics, StateIsEstimatedFromTheWheelsUntilReset) {
    Drive d;
    // The first call only records encoder baselines, so no velocity is known yet.
    d.kin.applyCommand({0.5, 0.0, 1.0}, 0.1);  // baselines
    EXPECT_EQ(d.kin.estimateState().vx, 0.0);
    d.left.position += 80;   // 8 rad/s over 0.1 s
    d.right.position += 120;  // 12 rad/s
    d.kin.applyCommand({0.5, 0.0, 1.0}, 0.1);
    auto state = d.kin.estimateState();
    // 8 and 12 rad/s give vx (8 + 12) x 0.05 / 2 = 0.5 and wz (12 - 8) x 0.05 / 0.2 = 1.
    EXPECT_NEAR(state.vx, 0.5, 1e-12);
    EXPECT_EQ(state.vy, 0.0);
    EXPECT_NEAR(state.wz, 1.0, 1e-12);

    d.kin.resetEncoders();
    state = d.kin.estimateState();
    EXPECT_EQ(state.vx, 0.0);
    EXPECT_EQ(state.wz, 0.0);
    d.left.position += 100000;  // after a reset only new baselines are taken
    d.kin.applyCommand({0.5, 0.0, 0.0}, 0.1);
    EXPECT_EQ(d.kin.estimateState().vx, 0.0);
}

TEST(DifferentialKinematics, PowerCommandsCheckBothWheelsBeforeCommandingEither) {
    struct Case {
        ChassisVelocity direction;
        std::int32_t power;
        std::vector<std::string> journal;  // empty: nothing commanded
        bool refused;
    };
    // Cases: 0.9 and 1.1 scaled so the faster wheel is 50 gives 41; a pure turn gives opposite
    // powers; a zero direction and every refused power leave the journal empty, because both
    // wheels are checked before either is commanded.
    const Case cases[] = {
        {{1.0, 0.0, 0.0}, 50, {"0: speed 50", "1: speed 50"}, false},
        {{0.0, 0.0, 1.0}, 30, {"0: speed -30", "1: speed 30"}, false},
        {{1.0, 0.0, 1.0}, 50, {"0: speed 41", "1: speed 50"}, false},
        {{-1.0, 0.0, 0.0}, 100, {"0: speed -100", "1: speed -100"}, false},
        {{0.0, 0.0, 0.0}, 50, {}, false},
        {{1.0, 0.0, 0.0}, 150, {}, true},
        {{1.0, 0.0, 1.0}, 110, {}, true},  // left alone would be 90: still refused
        {{1.0, 0.0, 0.0}, INT_MIN, {}, true},
        {{NAN, 0.0, 0.0}, 50, {"0: speed 0", "1: speed 0"}, false},
    };
    for (const auto& c : cases) {
        Drive d;
        if (c.refused) {
            try {
                d.kin.applyPowerCommand(c.direction, c.power);
                // Reached only if no exception was thrown.
                ADD_FAILURE() << c.power;
            } catch (const std::out_of_range& e) {
                EXPECT_STREQ(e.what(), "speed -100 - 100");
            }
        } else {
            d.kin.applyPowerCommand(c.direction, c.power);
        }
        EXPECT_EQ(d.journal, c.journal) << c.direction.vx << " " << c.direction.wz << " " << c.power;
    }
}

TEST(DifferentialKinematics, InterfaceBasicsAndHardStopOrder) {
    Drive d;
    IKinematics& kin = d.kin;
    EXPECT_EQ(kin.wheelCount(), 2U);
    EXPECT_FALSE(kin.supportsLateralMotion());
    EXPECT_EQ(kin.getWheelRadius(), kRadius);
    EXPECT_EQ(kin.getMotors(), (std::vector<norl::hal::motor::IMotor*>{&d.left, &d.right}));
    kin.hardStop();
    // Left brakes before right.
    EXPECT_EQ(d.journal, (std::vector<std::string>{"0: brake", "1: brake"}));
    EXPECT_EQ(d.kin.getMaxWheelSpeed(), 0.0);
}

TEST(DifferentialKinematics, OdometryConfigFillsTheColumnsOfTheUsedPorts) {
    Drive d;  // left port 0, right port 1 inverted, ticks_to_rad 0.01
    const auto cfg = d.kin.getStmOdometryConfig();
    // 0.025 is 0.5 x radius, 0.25 is radius / wheelbase, 20 is 1 / radius and 2 is wheelbase / (2
    // x radius); the left wheel's turn terms are negative.
    const float forward[3][4] = {{0.025F, 0.025F, 0, 0}, {0, 0, 0, 0}, {-0.25F, 0.25F, 0, 0}};
    const float inverse[4][3] = {{20, 0, -2}, {20, 0, 2}, {0, 0, 0}, {0, 0, 0}};
    const float ticks[4] = {0.01F, -0.01F, 0, 0};
    for (int row = 0; row < 3; ++row) {
        for (int p = 0; p < 4; ++p) {
            EXPECT_FLOAT_EQ(cfg.forward[row][p], forward[row][p]) << row << " " << p;
        }
    }
    for (int p = 0; p < 4; ++p) {
        EXPECT_FLOAT_EQ(cfg.ticksToRad[p], ticks[p]) << p;
        for (int col = 0; col < 3; ++col) {
            EXPECT_FLOAT_EQ(cfg.inverse[p][col], inverse[p][col]) << p << " " << col;
        }
    }
}

TEST(DifferentialKinematics, OdometryConfigSkipsPortsWithoutAColumn) {
    FakeMotor left(4, false, 0.01, 0.5);
    FakeMotor right(3, false, 0.02, 0.5);
    DifferentialKinematics kin(&left, &right, kWheelbase, kRadius);
    // Opened after construction, so only the warning from getStmOdometryConfig is captured.
    logging::ScopedCapture capture;
    const auto cfg = kin.getStmOdometryConfig();
    // Port 3 holds the right wheel, so its turn term is positive.
    EXPECT_FLOAT_EQ(cfg.forward[2][3], 0.25F);
    EXPECT_FLOAT_EQ(cfg.ticksToRad[3], 0.02F);
    for (int p = 0; p < 3; ++p) {
        EXPECT_EQ(cfg.ticksToRad[p], 0.0F);
        EXPECT_EQ(cfg.forward[0][p], 0.0F);
    }
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 1U);
    EXPECT_EQ(records[0].level, logging::Level::warn);
    EXPECT_EQ(records[0].source, "modules/norl-kinematics/DifferentialKinematics");
    EXPECT_EQ(records[0].text, "getStmOdometryConfig: motor port 4 has no odometry column; wheel skipped");

    // The right motor of the first drive becomes the left wheel here, and the right wheel, written
    // second, overwrites port 3: ticks 0.03 and turn term +0.25.
    FakeMotor same(3, false, 0.03, 0.5);  // both on port 3: the right wheel wins
    DifferentialKinematics shared(&right, &same, kWheelbase, kRadius);
    const auto both = shared.getStmOdometryConfig();
    EXPECT_FLOAT_EQ(both.forward[2][3], 0.25F);
    EXPECT_FLOAT_EQ(both.ticksToRad[3], 0.03F);
}

TEST(DifferentialKinematics, ConstructorChecksItsArgumentsInOrder) {
    FakeMotor a(0);
    FakeMotor b(1);
    struct Case {
        FakeMotor* left;
        FakeMotor* right;
        double wheelbase;
        double radius;
        const char* error;
    };
    // Each case holds several bad arguments, and the message shows which is checked first: left
    // before right, motors before lengths, wheelbase before radius, and positivity before
    // finiteness, so NaN reports "positive".
    const Case cases[] = {
        {nullptr, nullptr, 0.2, 0.05, "left_motor cannot be null"},
        {&a, nullptr, -1.0, 0.05, "right_motor cannot be null"},
        {&a, &b, 0.0, 0.05, "wheelbase must be positive"},
        {&a, &b, NAN, -1.0, "wheelbase must be positive"},
        {&a, &b, INFINITY, 0.05, "wheelbase must be finite"},
        {&a, &b, 0.2, -0.05, "wheelRadius must be positive"},
        {&a, &b, 0.2, NAN, "wheelRadius must be positive"},
        {&a, &b, 0.2, INFINITY, "wheelRadius must be finite"},
    };
    for (const auto& c : cases) {
        try {
            DifferentialKinematics kin(c.left, c.right, c.wheelbase, c.radius);
            ADD_FAILURE() << c.error;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), c.error);
        }
    }

    logging::ScopedCapture capture;
    EXPECT_THROW(DifferentialKinematics(nullptr, nullptr, 0.2, 0.05), std::invalid_argument);
    // The two warnings come from building the adapters, which happens before the constructor's
    // null checks.
    EXPECT_EQ(capture.records().size(), 2U);  // both adapters warned before the check
}

}  // namespace
