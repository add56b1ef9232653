/*
 * Tests MotorAdapter against a FakeMotor whose position, calibration and failures each test sets
 * directly, then checks the speed estimate, the firmware target and the captured log records. Most
 * tests take a baseline first, through takeBaseline or the Rolling fixture, and then move the
 * encoder between estimator steps. Expected speeds follow ticks_to_rad * tick delta / measured
 * time, blended by the clamped filter factor.
 */
#include "norl-drive/src/motor_adapter.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "foundation/logging.hpp"
#include "foundation/speed_mode.hpp"
#include "norl-kinematics/tests/fake_motor.hpp"

using norl::drive::MotorAdapter;
using norl::foundation::SpeedModeContext;
using testing_support::FakeMotor;

namespace {

// Must equal the adapter's own source name, since warning records are compared against it.
constexpr const char* kSource = "modules/norl-drive/src/motor_adapter";

// An adapter that has taken its baseline at `ticks`.
void takeBaseline(MotorAdapter& adapter, FakeMotor& motor, int ticks) {
    motor.position = ticks;
    // This step only records the position and starts the measuring window at 0.02 s, so a later
    // step of 0.01 s or more is measured on its own, not joined.
    adapter.updateEncoderVelocity(0.02);
}

// An adapter (ticks_to_rad 0.01, alpha 1) whose wheel turns at 1 rad/s: the baseline
// sits at 10 ticks.
struct Rolling {
    FakeMotor motor{0, false, 0.01, 1.0};
    MotorAdapter adapter{&motor};

    Rolling() {
        takeBaseline(adapter, motor, 0);
        motor.position = 10;
        // 10 ticks * 0.01 rad over 0.1 s is 1 rad/s, and alpha 1 makes that the estimate.
        adapter.updateEncoderVelocity(0.1);
    }
};

TEST(MotorAdapter, FirstStepTakesTheBaselineThenTheFilterRuns) {
    FakeMotor motor(0, false, 0.01, 0.5);
    MotorAdapter adapter(&motor);
    motor.position = 100;
    bool saturated = true;
    adapter.setVelocity(1.0, 0.02, &saturated);
    EXPECT_FALSE(saturated);
    EXPECT_EQ(motor.velocityTarget, 1);  // 1 / (200 * 0.01) = 0.5 rounds away from zero
    EXPECT_EQ(adapter.getVelocity(), 0.0);

    // 10 ticks over 0.02 s, not under half of the previous 0.02 s step, so it is measured at once.
    motor.position = 110;
    adapter.setVelocity(1.0, 0.02);
    EXPECT_DOUBLE_EQ(adapter.getVelocity(), 2.5);  // raw 5 rad/s, alpha 0.5
}

TEST(MotorAdapter, ImplausibleDeltasResyncTheBaseline) {
    struct Case {
        int delta;
        bool resync;
    };
    // The limit is 31.4159 rad / 0.01 = 3141.6 ticks, cut to 3141: a jump of 3141 either way is
    // measured, and 3142 resyncs.
    const Case cases[] = {{3141, false}, {-3141, false}, {3142, true}, {-3142, true}};
    for (const auto& c : cases) {
        FakeMotor motor(2, false, 0.01, 1.0);
        MotorAdapter adapter(&motor);
        takeBaseline(adapter, motor, 1000);
        motor.position = 1000 + c.delta;
        logging::ScopedCapture capture;
        adapter.updateEncoderVelocity(1.0);
        const auto records = capture.records();
        if (c.resync) {
            EXPECT_EQ(adapter.getVelocity(), 0.0) << c.delta;
            ASSERT_EQ(records.size(), 1U) << c.delta;
            EXPECT_EQ(records[0].level, logging::Level::warn);
            EXPECT_EQ(records[0].source, kSource);
            EXPECT_EQ(records[0].text, "MotorAdapter::updateEncoderVelocity port=2 implausible delta " +
                                           std::to_string(c.delta) + " ticks (prev=1000, cur=" +
                                           std::to_string(1000 + c.delta) + ") \u2014 resyncing baseline");
        } else {
            EXPECT_DOUBLE_EQ(adapter.getVelocity(), 0.01 * c.delta) << c.delta;
            EXPECT_TRUE(records.empty()) << c.delta;
        }
        // The baseline moved in both cases: no change gives a raw velocity of 0.
        adapter.updateEncoderVelocity(1.0);
        EXPECT_EQ(adapter.getVelocity(), 0.0) << c.delta;
    }
}

TEST(MotorAdapter, UnusableTicksToRadFallsBackToTheFixedLimitAndTargetZero) {
    // Zero, negative and NaN all fail t > 0, so the target is 0 and the plausibility check uses
    // the fixed 500000-tick limit.
    for (double t : {0.0, -0.01, double(NAN)}) {
        FakeMotor motor(0, false, t, 1.0);
        MotorAdapter adapter(&motor);
        adapter.setVelocity(5.0, 0.02);
        EXPECT_EQ(motor.velocityTarget, 0) << t;
        logging::ScopedCapture capture;
        motor.position = 500000;
        adapter.updateEncoderVelocity(1.0);
        EXPECT_TRUE(capture.records().empty()) << t;
        // The jump is 1000001 - 500000 = 500001 ticks, one above the fixed limit, so exactly one
        // warning is logged.
        motor.position = 1000001;
        adapter.updateEncoderVelocity(1.0);
        EXPECT_EQ(capture.records().size(), 1U) << t;
    }
}

// 31.4 rad / 1e-300 is far beyond int64, so the limit saturates instead of overflowing; the 2^32 -
// 1 tick jump from INT_MIN to INT_MAX, taken in 64 bits, stays under it.
TEST(MotorAdapter, TinyTicksToRadSaturatesTheLimitInsteadOfOverflowing) {
    FakeMotor motor(0, false, 1e-300, 1.0);
    MotorAdapter adapter(&motor);
    takeBaseline(adapter, motor, INT_MIN);
    motor.position = INT_MAX;
    logging::ScopedCapture capture;
    adapter.updateEncoderVelocity(1.0);
    EXPECT_TRUE(capture.records().empty());
    EXPECT_GT(adapter.getVelocity(), 0.0);
}

TEST(MotorAdapter, FilterFactorIsClampedIntoZeroToOne) {
    struct Case {
        double alpha;
        double expected;  // from 2.0 rad/s towards a raw 10 rad/s
    };
    // The estimate is (1 - a) * 2 + a * 10: 0.25 gives 1.5 + 2.5 = 4, above 1 acts as 1, and below
    // 0 or NaN acts as 0.
    const Case cases[] = {{1.0, 10.0}, {0.0, 2.0}, {1.5, 10.0}, {-0.2, 2.0}, {NAN, 2.0}, {0.25, 4.0}};
    for (const auto& c : cases) {
        FakeMotor motor(0, false, 0.01, 1.0);
        MotorAdapter adapter(&motor);
        takeBaseline(adapter, motor, 0);
        motor.position = 2;
        // 0.01 s is exactly half of the 0.02 s baseline step, not shorter, so it is measured on
        // its own.
        adapter.updateEncoderVelocity(0.01);  // alpha 1: velocity 2 rad/s
        motor.setCalibration({0.01, c.alpha, std::nullopt});
        motor.position = 12;
        adapter.updateEncoderVelocity(0.01);  // raw 10 rad/s
        EXPECT_DOUBLE_EQ(adapter.getVelocity(), c.expected) << c.alpha;
    }
}

TEST(MotorAdapter, TargetsRoundHalvesAwayFromZeroAndSaturate) {
    struct Case {
        double omega;
        double ticksToRad;
        int target;
    };
    // The target is omega / (200 * ticks_to_rad): 1 / 0.5 = 2, ±2.5 rounds to ±3, out-of-range
    // values saturate, NaN gives 0, and 1 / (200 * 1e-320) overflows to infinity and saturates.
    const Case cases[] = {
        {1.0, 0.0025, 2},     {2.5 * 200 * 0.01, 0.01, 3}, {-2.5 * 200 * 0.01, 0.01, -3},
        {1e300, 0.01, INT_MAX}, {-INFINITY, 0.01, INT_MIN}, {NAN, 0.01, 0},
        {1.0, 1e-320, INT_MAX},
    };
    for (const auto& c : cases) {
        FakeMotor motor(0, false, c.ticksToRad, 0.5);
        MotorAdapter adapter(&motor);
        adapter.setVelocity(c.omega, 0.02);
        EXPECT_EQ(motor.velocityTarget, c.target) << c.omega << " " << c.ticksToRad;
    }
}

// -infinity is caught by the dt <= 0 test before the finiteness test, so it keeps the baseline
// instead of forcing a fresh one.
TEST(MotorAdapter, TimeStepsThatAreNotPositiveChangeNothing) {
    Rolling r;
    FakeMotor& motor = r.motor;
    MotorAdapter& adapter = r.adapter;
    const int reads = motor.positionReads;
    motor.position = 30;
    for (double dt : {0.0, -0.02, -double(INFINITY)}) {
        adapter.updateEncoderVelocity(dt);
        adapter.setVelocity(1.0, dt);
    }
    // None of these steps reads the position, though setVelocity still sends its target.
    EXPECT_EQ(motor.positionReads, reads);
    EXPECT_DOUBLE_EQ(adapter.getVelocity(), 1.0);
    adapter.updateEncoderVelocity(0.1);  // the old baseline (10 ticks) is still there
    EXPECT_DOUBLE_EQ(adapter.getVelocity(), 2.0);
}

// A time step that is not a number, or infinite, has no length to measure the wheel's travel
// over: the travel during it is dropped, the estimate holds, and the steps after it measure
// normally.
TEST(MotorAdapter, AStepOfUnknownLengthMeasuresNothing) {
    // NaN and infinity pass the dt <= 0 test but fail the finiteness test, which clears the
    // baseline without reading the position.
    for (double unknown : {double(NAN), double(INFINITY)}) {
        Rolling r;
        const int reads = r.motor.positionReads;
        r.motor.position = 1000;  // far along, though within the plausibility limit
        r.adapter.setVelocity(1.0, unknown);
        EXPECT_EQ(r.motor.positionReads, reads) << unknown;
        EXPECT_DOUBLE_EQ(r.adapter.getVelocity(), 1.0) << unknown;
        // This step only takes the new baseline at 1000, so the 990 ticks moved during the unknown
        // step never become a speed.
        r.adapter.updateEncoderVelocity(0.1);
        EXPECT_DOUBLE_EQ(r.adapter.getVelocity(), 1.0) << unknown;
        r.motor.position = 1020;
        r.adapter.updateEncoderVelocity(0.1);
        EXPECT_DOUBLE_EQ(r.adapter.getVelocity(), 2.0) << unknown;
    }
}

// A wheel turning at a steady 10 rad/s (1000 ticks a radian), stepped by a loop whose waits
// wake up late: each late wake-up is followed by a short step, and a missed deadline by one
// of microseconds. Every estimate (no filtering) stays within the encoder's quantisation over
// a whole period of the true speed.
TEST(MotorAdapter, ShortStepsAfterLateWakeUpsDoNotBendTheMeasuredSpeed) {
    // At 0.001 rad a tick, one tick of error on a 2 ms step is 0.5 rad/s, inside the 0.6 rad/s
    // tolerance; alone, a 10 µs step could read 0 or 100 rad/s from one tick.
    struct Case {
        const char* name;
        std::vector<double> steps;  // seconds; the first one takes the baseline
    };
    const Case cases[] = {
        {"200 Hz, 3 ms late", {0.005, 0.005, 0.008, 0.002, 0.005, 0.005}},
        {"200 Hz, 4.9 ms late", {0.005, 0.005, 0.0099, 0.0001, 0.005, 0.005}},
        {"200 Hz, deadline missed", {0.005, 0.005, 0.02, 0.00001, 0.005, 0.005, 0.00002, 0.005}},
        {"microseconds after a pause", {0.02, 0.02, 0.5, 0.00001, 0.02, 0.02}},
        {"steady 2 ms", {0.002, 0.002, 0.002, 0.002}},
    };
    constexpr double kSpeed = 10.0;
    for (const Case& c : cases) {
        FakeMotor motor(0, false, 0.001, 1.0);
        MotorAdapter adapter(&motor);
        double t = 0.0;
        adapter.updateEncoderVelocity(c.steps.front());
        for (std::size_t i = 1; i < c.steps.size(); ++i) {
            const double step = c.steps[i];
            t += step;
            // floor models an encoder that counts whole ticks only.
            motor.position = static_cast<int>(std::floor(kSpeed * t / 0.001));
            adapter.updateEncoderVelocity(step);
            EXPECT_NEAR(adapter.getVelocity(), kSpeed, 0.06 * kSpeed) << c.name << " at t=" << t;
        }
    }
}

TEST(MotorAdapter, NullMotorWarnsOnceAndIsInert) {
    // The capture starts before construction so it also receives the constructor's warning.
    logging::ScopedCapture capture;
    MotorAdapter adapter(nullptr);
    bool saturated = true;
    adapter.setVelocity(3.0, 0.02, &saturated);
    adapter.updateEncoderVelocity(0.02);
    adapter.brake();
    adapter.resetEncoderTracking();
    EXPECT_FALSE(saturated);
    EXPECT_EQ(adapter.getVelocity(), 0.0);
    EXPECT_EQ(adapter.motor(), nullptr);
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 1U);
    EXPECT_EQ(records[0].level, logging::Level::warn);
    EXPECT_EQ(records[0].source, kSource);
    EXPECT_EQ(records[0].text, "MotorAdapter constructed with null motor pointer");
}

TEST(MotorAdapter, SpeedModeCommandsWithoutRunningTheEstimator) {
    Rolling r;
    FakeMotor& motor = r.motor;
    MotorAdapter& adapter = r.adapter;
    const int reads = motor.positionReads;
    // The flag lives in a process-wide singleton, so it is switched off again before any assertion
    // runs.
    SpeedModeContext::instance().setSpeedModeEnabled(true);
    motor.position = 50;
    adapter.setVelocity(2.0, 0.1);
    SpeedModeContext::instance().setSpeedModeEnabled(false);
    // 2 / (200 * 0.01) = 1, while the estimate stays at the fixture's 1 rad/s.
    EXPECT_EQ(motor.velocityTarget, 1);
    EXPECT_EQ(motor.positionReads, reads);
    EXPECT_DOUBLE_EQ(adapter.getVelocity(), 1.0);
}

TEST(MotorAdapter, ResetTakesAFreshBaselineAndMotorErrorsChangeNothing) {
    Rolling r;
    FakeMotor& motor = r.motor;
    MotorAdapter& adapter = r.adapter;
    ASSERT_DOUBLE_EQ(adapter.getVelocity(), 1.0);

    motor.failPosition = true;
    // The throw comes from the position read, before the measuring window is committed, so
    // estimate, baseline and window keep their values.
    EXPECT_THROW(adapter.updateEncoderVelocity(0.1), std::runtime_error);
    EXPECT_DOUBLE_EQ(adapter.getVelocity(), 1.0);
    motor.failPosition = false;

    adapter.resetEncoderTracking();
    EXPECT_EQ(adapter.getVelocity(), 0.0);
    logging::ScopedCapture capture;
    motor.position = 10 + 100000;  // far from the old baseline: only a new baseline
    adapter.updateEncoderVelocity(0.1);
    EXPECT_EQ(adapter.getVelocity(), 0.0);
    EXPECT_TRUE(capture.records().empty());
    motor.position += 10;
    adapter.updateEncoderVelocity(0.1);
    // 10 ticks * 0.01 over 0.1 s from the fresh baseline gives 1 rad/s.
    EXPECT_DOUBLE_EQ(adapter.getVelocity(), 1.0);

    adapter.brake();
    EXPECT_EQ(motor.calls.back(), "brake");
}

}  // namespace
