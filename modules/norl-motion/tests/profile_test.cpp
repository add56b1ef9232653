/*
 * Checks the trapezoidal profile against hand-worked states, its refusal of bad constraints, the
 * profiled PID controller's feedforward and continuous input, and the factory's choice of gain
 * block. Every profile case goes through the local step helper, which calls the static calculate
 * with a start state, a goal state, constraints and an elapsed time. States are {position,
 * velocity} and constraints are {max velocity, max acceleration, max deceleration}, the order the
 * refusal messages below confirm.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>

#include "norl-motion/src/pid_factory.hpp"
#include "norl-motion/src/profiled_pid_controller.hpp"
#include "norl-motion/src/trapezoidal_profile.hpp"

using norl::motion::createPidController;
using norl::motion::PidType;
using norl::motion::ProfiledPidController;
using norl::motion::TrapezoidalProfile;
using norl::motion::UnifiedMotionPidConfig;
using State = TrapezoidalProfile::State;
using Constraints = TrapezoidalProfile::Constraints;

namespace {

// Each call is independent: the profile is recomputed from `from` for the whole time `t`, with no
// state kept between calls.
State step(State from, State goal, Constraints c, double t) { return TrapezoidalProfile::calculate(from, goal, c, t); }

}  // namespace

TEST(TrapezoidalProfile, WorkedPoints) {
    struct Case {
        const char* name;
        State from, goal;
        Constraints c;
        double t;
        State expected;
    };
    // Peak speed of the 0.1 triangular move with a = d = 2: it turns at half the distance, so v² =
    // 2·2·0.05 = 0.2, reached at t = v/2.
    const double peak = std::sqrt(0.2);
    // v²/2 + v²/6 = 1 gives v² = 1.5; the ramp up covers 0.75 in sqrt(1.5) s and the ramp down
    // takes a third of that.
    const double peak13 = std::sqrt(1.5);  // A = 1, D = 3, distance 1
    // First three cases: v = 0.5, a = d = 1 and distance 1. Each ramp takes 0.5 s and covers
    // 0.125, and the 0.75 cruise takes 1.5 s, for 2.5 s in all. At 0.25 s, 0.5·1·0.25² = 0.03125;
    // at 1.0 s, 0.125 + 0.5·0.5 = 0.375; at 2.25 s, 1 − 0.03125.
    const Case cases[] = {
        {"accelerating", {0, 0}, {1, 0}, {0.5, 1, 1}, 0.25, {0.03125, 0.25}},
        {"cruising", {0, 0}, {1, 0}, {0.5, 1, 1}, 1.0, {0.375, 0.5}},
        {"decelerating", {0, 0}, {1, 0}, {0.5, 1, 1}, 2.25, {0.96875, 0.25}},
        {"triangular peak", {0, 0}, {0.1, 0}, {1, 2, 2}, peak / 2, {0.05, peak}},
        {"mirrored", {0, 0}, {-0.1, 0}, {1, 2, 2}, peak / 2, {-0.05, -peak}},
        {"uneven ramps reach the peak", {0, 0}, {1, 0}, {10, 1, 3}, peak13, {0.75, peak13}},
        {"deceleration a third as long", {0, 0}, {1, 0}, {10, 1, 3}, peak13 + peak13 / 3, {1, 0}},
        {"start speed cut to the limit", {0, 3}, {10, 0}, {1, 2, 2}, 0.1, {0.1, 1}},
        {"step past the end", {0.2, 0.1}, {1.5, 0.05}, {1, 2, 2}, 100, {1.5, 0.05}},
    };
    // SCOPED_TRACE tags any failure with the case name, since all cases share one loop.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const State s = step(c.from, c.goal, c.c, c.t);
        EXPECT_NEAR(s.position, c.expected.position, 1e-9);
        EXPECT_NEAR(s.velocity, c.expected.velocity, 1e-9);
    }
    // Past the end the goal comes back bit for bit, not just within 1e-9.
    const State exact = step({0.2, 0.1}, {1.5, 0.05}, {1, 2, 2}, 100);
    EXPECT_EQ(exact.position, 1.5);
    EXPECT_EQ(exact.velocity, 0.05);
}

// A maximum deceleration of zero means "use the acceleration": both calls must agree exactly at
// times on both ramps and in the cruise.
TEST(TrapezoidalProfile, ZeroDecelerationMeansAcceleration) {
    for (double t : {0.05, 0.3, 0.6, 1.2, 2.0}) {
        const State a = step({0, 0}, {1, 0}, {1, 2, 0}, t);
        const State b = step({0, 0}, {1, 0}, {1, 2, 2}, t);
        EXPECT_EQ(a.position, b.position);
        EXPECT_EQ(a.velocity, b.velocity);
    }
}

// Checks run in a fixed order, so the first bad field names the error even when later fields are
// bad too.
TEST(TrapezoidalProfile, RefusesBadConstraintsInOrder) {
    struct Case {
        Constraints c;
        const char* text;
    };
    // NaN velocity is refused with the positive-velocity message, so the check must fail for NaN
    // as well as for zero and negatives.
    const Case cases[] = {
        {{0, 0, -1}, "TrapezoidalProfile: max_velocity must be positive"},
        {{NAN, 1, 0}, "TrapezoidalProfile: max_velocity must be positive"},
        {{1, 0, -1}, "TrapezoidalProfile: max_acceleration must be positive"},
        {{1, 1, -1}, "TrapezoidalProfile: max_deceleration must be >= 0"},
    };
    for (const auto& c : cases) {
        try {
            step({0, 0}, {1, 0}, c.c, 0.1);
            // Reached only when calculate returned without throwing.
            ADD_FAILURE() << "no error for " << c.text;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), c.text);
        }
    }
}

// Output is kp times the position error plus the feedforward gain times the setpoint velocity.
TEST(ProfiledPidController, AddsVelocityFeedforwardToTheLoop) {
    ProfiledPidController ctl({2.0, 0, 0}, 0.5, {1, 2, 2});
    ctl.setGoal({1, 0});
    // Setpoint after 0.1 s from rest: position 0.01, velocity 0.2.
    EXPECT_NEAR(ctl.calculate(0.0, 0.1), 2.0 * 0.01 + 0.5 * 0.2, 1e-12);
    EXPECT_NEAR(ctl.setpoint().position, 0.01, 1e-12);

    // A zero, negative or NaN time step must return 0 and leave the setpoint where it was.
    const State before = ctl.setpoint();
    for (double dt : {0.0, -0.1, double(NAN)}) {
        EXPECT_EQ(ctl.calculate(5.0, dt), 0.0);
    }
    EXPECT_EQ(ctl.setpoint().position, before.position);
    EXPECT_EQ(ctl.setpoint().velocity, before.velocity);
}

// With input wrapped to [-pi, pi), the goal at 3 is re-expressed near the setpoint at -3.
TEST(ProfiledPidController, ContinuousInputTakesTheShortWayRound) {
    ProfiledPidController ctl({1.0, 0, 0}, 0.0, {1, 2, 2});
    ctl.enableContinuousInput(-M_PI, M_PI);
    ctl.setSetpoint({-3.0, 0});
    ctl.setGoal({3.0, 0});
    ctl.calculate(-3.0, 0.1);
    // 3 − 2π ≈ −3.283 lies 0.283 from −3, against 6 the other way, so the goal moves below the
    // setpoint.
    EXPECT_NEAR(ctl.goal().position, 3.0 - 2 * M_PI, 1e-12);
    // The profile therefore starts toward negative positions.
    EXPECT_LT(ctl.setpoint().velocity, 0.0);
}

// Heading selects heading_pid; Distance and any other value select distance_pid.
TEST(CreatePidController, PicksTheBlockByType) {
    UnifiedMotionPidConfig cfg;
    cfg.distance_pid.kp = 1.25;
    cfg.heading_pid.kp = 4.5;
    EXPECT_EQ(createPidController(cfg, PidType::Heading)->config().kp, 4.5);
    EXPECT_EQ(createPidController(cfg, PidType::Distance)->config().kp, 1.25);
    // An out-of-range type value falls back to the distance block.
    EXPECT_EQ(createPidController(cfg, static_cast<PidType>(7))->config().kp, 1.25);
}
