/*
 * Checks the static-friction measurer, which ramps a motor's power in one direction and then the
 * other until back-EMF shows the wheel turning, and reports each breakaway power and their integer
 * mean. Fake motors take a back-EMF lambda of their mode, command and read count, which sets where
 * each wheel breaks away. Their recorded powers and events show the ramp and the final brake. A
 * last fixture runs HAL motors on the simulated table, where Coulomb friction sets the breakaway,
 * under a simulated engine clock.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <vector>

#include "fake_motor.hpp"
#include "foundation/logging.hpp"
#include "norl-autotune/src/engine_clock.hpp"
#include "norl-autotune/src/static_friction.hpp"
#include "norl-hal/src/Motor.hpp"
#include "norl-platforms/mock/core/MockPlatform.hpp"
#include "sim_robot.hpp"

using norl::autotune::ScopedEngineClock;
using norl::autotune::SimulatedClock;
using norl::autotune::StaticFrictionConfig;
using norl::autotune::StaticFrictionMeasurer;
using norl::autotune::StaticFrictionResult;
using norl::autotune::testing::FakeMotor;

namespace {

// Steps by +1 or -1 toward `to`, so range(-2, -9) is -2, -3, ..., -9 and range(5, 5) is just 5.
// The expected power sequences of the ramps are built from these.
std::vector<int> range(int from, int to) {  // inclusive, either direction
    std::vector<int> v;
    for (int p = from; from <= to ? p <= to : p >= to; p += from <= to ? 1 : -1) {
        v.push_back(p);
    }
    return v;
}

std::vector<int> concat(std::vector<int> a, const std::vector<int>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A wheel that turns (back-EMF 10) from `forward` % forward and from `backward` % backward;
// 0 means it never does in that direction.
void breaksAwayAt(FakeMotor& m, int forward, int backward) {
    // Returns 10 or -10, which the measurer takes as motion; outside power mode the reading is
    // always 0.
    m.bemf = [forward, backward](const FakeMotor& self) {
        if (self.mode != FakeMotor::Mode::Power) {
            return 0;
        }
        if (self.command > 0) {
            return forward > 0 && self.command >= forward ? 10 : 0;
        }
        return backward > 0 && -self.command >= backward ? -10 : 0;
    };
}

class StaticFrictionTest : public ::testing::Test {
protected:
    SimulatedClock sim;
    ScopedEngineClock scope{sim};
    FakeMotor motor{2};
    StaticFrictionConfig cfg;
};

TEST_F(StaticFrictionTest, RampsEachDirectionToItsBreakaway) {
    struct Case {
        int forward;
        int backward;
        StaticFrictionResult expected;
        std::vector<int> powers;
    };
    // Each ramp stops at the first power that moves the wheel. A direction that never breaks away
    // runs on to the default limit of 50 % and reports 0. The average is the integer mean, so (7 +
    // 0) / 2 = 3 and (7 + 9) / 2 = 8. Measured holds only when both directions broke away.
    const std::vector<Case> cases = {
        {7, 9, {2, 7, 9, 8, true}, concat(range(2, 7), range(-2, -9))},
        {7, 0, {2, 7, 0, 3, false}, concat(range(2, 7), range(-2, -50))},
        {0, 0, {2, 0, 0, 0, false}, concat(range(2, 50), range(-2, -50))},
    };
    for (const Case& c : cases) {
        FakeMotor m(2);
        breaksAwayAt(m, c.forward, c.backward);
        const StaticFrictionResult r = StaticFrictionMeasurer({}).measureMotor(&m, cfg);
        SCOPED_TRACE(testing::Message() << "forward " << c.forward << " backward " << c.backward);
        EXPECT_EQ(r.motor_port, c.expected.motor_port);
        EXPECT_EQ(r.ks_positive_pct, c.expected.ks_positive_pct);
        EXPECT_EQ(r.ks_negative_pct, c.expected.ks_negative_pct);
        EXPECT_EQ(r.ks_avg_pct, c.expected.ks_avg_pct);
        EXPECT_EQ(r.measured, c.expected.measured);
        EXPECT_EQ(m.speeds, c.powers);
        EXPECT_TRUE(m.lastEventIs("brake"));
    }
}

TEST_F(StaticFrictionTest, MedianIsTheUpperMiddleReading) {
    // At 2 % the wheel gives the readings of the pattern in turn; from 3 % it clearly moves.
    struct Case {
        int samples;
        std::vector<int> pattern;
        int expected;
    };
    // A step counts as motion when the reading at sorted index samples / 2 is nonzero, so with an
    // even count the upper of the two middle readings decides. A sample count of 0 is taken as one
    // reading.
    const std::vector<Case> cases = {
        {4, {0, 9, 0, 9}, 2},      // sorted 0 0 9 9: index 2
        {4, {0, 0, 0, 9}, 3},      // sorted 0 0 0 9: index 2 is 0
        {5, {9, 0, 9, 0, 0}, 3},   // index 2 of 0 0 0 9 9
        {5, {9, 0, 9, 0, 9}, 2},
        {0, {9}, 2},               // one reading per step
        {1, {-9}, 2},              // absolute value
    };
    for (const Case& c : cases) {
        FakeMotor m(0);
        // readsSinceCommand counts from 1 after each new power, so every step at 2 % sees the
        // pattern from its start, in both directions.
        m.bemf = [&c](const FakeMotor& self) {
            if (self.mode != FakeMotor::Mode::Power) {
                return 0;
            }
            if (std::abs(self.command) >= 3) {
                return 9;
            }
            return c.pattern[static_cast<std::size_t>(self.readsSinceCommand - 1) % c.pattern.size()];
        };
        StaticFrictionConfig k;
        k.samples_per_step = c.samples;
        const StaticFrictionResult r = StaticFrictionMeasurer({}).measureMotor(&m, k);
        SCOPED_TRACE(testing::Message() << "samples " << c.samples);
        EXPECT_EQ(r.ks_positive_pct, c.expected);
        EXPECT_EQ(r.ks_negative_pct, c.expected);
    }
}

TEST_F(StaticFrictionTest, RampLimitsAndSteps) {
    struct Case {
        int start;
        int max;
        int step;
        std::vector<int> forwardPowers;
    };
    // Forward powers run from start to min(max, 100) in steps of at least 1, and the reverse ramp
    // repeats them negated. With step 4 from 90, the next power, 102, lies past full power, so 98
    // is the last.
    const std::vector<Case> cases = {
        {60, 50, 1, {}},                  // start above max: nothing is applied
        {95, 150, 1, range(95, 100)},     // never beyond full power
        {90, 200, 4, {90, 94, 98}},
        {46, 50, 0, range(46, 50)},       // step below 1 counts as 1
        {46, 50, -3, range(46, 50)},
    };
    for (const Case& c : cases) {
        FakeMotor m(1);  // never breaks away
        StaticFrictionConfig k;
        k.start_pct = c.start;
        k.max_pct = c.max;
        k.step_pct = c.step;
        k.dwell_ms = 0;
        StaticFrictionResult r;
        // Each odd limit must still give a plain unmeasured result, not an exception.
        ASSERT_NO_THROW(r = StaticFrictionMeasurer({}).measureMotor(&m, k)) << c.start << ".." << c.max;
        std::vector<int> expected = c.forwardPowers;
        for (int p : c.forwardPowers) {
            expected.push_back(-p);
        }
        EXPECT_EQ(m.speeds, expected) << c.start << ".." << c.max;
        EXPECT_EQ(r.ks_positive_pct, 0);
        EXPECT_EQ(r.ks_negative_pct, 0);
        EXPECT_FALSE(r.measured);
        EXPECT_TRUE(m.lastEventIs("brake"));
    }
}

TEST_F(StaticFrictionTest, AnErrorBrakesTheMotorAndPassesUnchanged) {
    // Throws at the first reading at 4 %, mid-ramp. The measurer must brake the motor and let the
    // same exception type through.
    motor.bemf = [](const FakeMotor& self) -> int {
        if (self.mode == FakeMotor::Mode::Power && self.command >= 4) {
            throw std::runtime_error("sensor lost");
        }
        return 0;
    };
    EXPECT_THROW(StaticFrictionMeasurer({}).measureMotor(&motor, cfg), std::runtime_error);
    EXPECT_TRUE(motor.lastEventIs("brake"));

    FakeMotor reverse(3);  // a start below full reverse is refused by the motor itself
    // The ramp's first power, -150, is refused by the fake motor with out_of_range before any
    // reading, and the brake must still follow.
    cfg.start_pct = -150;
    EXPECT_THROW(StaticFrictionMeasurer({}).measureMotor(&reverse, cfg), std::out_of_range);
    EXPECT_TRUE(reverse.lastEventIs("brake"));
}

TEST_F(StaticFrictionTest, MeasureSkipsNullMotorsAndKeepsTheLaterOfTwoPorts) {
    FakeMotor first(1);
    FakeMotor second(1);
    FakeMotor other(0);
    breaksAwayAt(first, 5, 5);
    breaksAwayAt(second, 6, 8);
    breaksAwayAt(other, 4, 4);
    logging::ScopedCapture capture;
    // Results are keyed by port. The null entry is skipped, and port 1's second motor replaces the
    // first, which was still ramped, as its recorded powers show.
    const auto results = StaticFrictionMeasurer({&first, nullptr, &other, &second}).measure(cfg);
    ASSERT_EQ(results.size(), 2U);
    EXPECT_EQ(results.at(0).ks_positive_pct, 4);
    EXPECT_EQ(results.at(1).ks_positive_pct, 6);
    EXPECT_EQ(results.at(1).ks_negative_pct, 8);
    EXPECT_EQ(results.at(1).ks_avg_pct, 7);
    EXPECT_FALSE(first.speeds.empty());

    const auto lines = norl::autotune::simtest::logTexts(capture, "modules/norl-autotune/src/static_friction");
    ASSERT_GE(lines.size(), 4U);
    EXPECT_EQ(lines[lines.size() - 3], "  port=0: ks_pos=4%%, ks_neg=4%%, ks_avg=4%%, measured=yes");
    EXPECT_EQ(lines[lines.size() - 2], "  port=1: ks_pos=6%%, ks_neg=8%%, ks_avg=7%%, measured=yes");

    logging::ScopedCapture nullCapture;
    // A null motor yields port -1 and exactly one warning record.
    const StaticFrictionResult none = StaticFrictionMeasurer({}).measureMotor(nullptr, cfg);
    EXPECT_EQ(none.motor_port, -1);
    ASSERT_EQ(nullCapture.records().size(), 1U);
    EXPECT_EQ(nullCapture.records()[0].text, "[StaticFrictionMeasurer] Null motor pointer — skipping");
}

// The simulated table: the wheel's Coulomb friction holds it still until the drive torque
// of the commanded power exceeds it, the same in both directions.
class StaticFrictionSimTest : public ::testing::Test {
protected:
    static constexpr float kMaxOmega = 30.0F;
    static constexpr float kTau = 0.1F;

    void SetUp() override {
        norl::sim::SimMotorMap motors;
        motors.maxOmegaRadS = kMaxOmega;
        motors.motorTauS = kTau;
        motors.coulombFriction = kCoulomb;
        motors.bemfScale = 5.0F;  // fine back-EMF units, so a slow wheel already reads as moving
        // Here MockPlatform() is the fixture's own accessor for the platform singleton. The world
        // is attached in SetUp and detached in TearDown, so no other test sees these motor
        // settings.
        MockPlatform().configureSim(norl::sim::RobotConfig{}, motors, norl::map::WorldMap{},
                                    norl::sim::Pose2D{100.0F, 100.0F, 0.0F});
    }
    void TearDown() override { MockPlatform().detachSim(); }
    static platform::mock::core::MockPlatform& MockPlatform() { return platform::mock::core::MockPlatform::instance(); }

    // Breakaway power: the first-order drive (command - speed) / tau must overcome friction.
    static constexpr float kCoulomb = 0.142F * kMaxOmega / kTau;
    // At standstill a power of p % commands 0.3p rad/s, which drives 0.3p / 0.1 = 3p rad/s²
    // against kCoulomb = 0.142 × 30 / 0.1 = 42.6. So 14 % gives 42 and the wheel holds, while 15 %
    // gives 45 and it turns.
    static constexpr double kBreakawayPct = 14.2;
};

TEST_F(StaticFrictionSimTest, FindsTheWorldsBreakawayInBothDirections) {
    SimulatedClock sim;
    ScopedEngineClock scope(sim);
    norl::hal::motor::Motor left(0, false, {});
    norl::hal::motor::Motor right(1, true, {});
    const auto results = StaticFrictionMeasurer({&left, &right}).measure(StaticFrictionConfig{});
    ASSERT_EQ(results.size(), 2U);
    for (const auto& [port, r] : results) {
        SCOPED_TRACE(port);
        EXPECT_TRUE(r.measured);
        // Powers are whole percent, so the first one past 14.2 is 15. The upper bound leaves room
        // for the wheel to need a step or two more before its back-EMF reads as motion.
        EXPECT_GE(r.ks_positive_pct, kBreakawayPct);
        EXPECT_LE(r.ks_positive_pct, kBreakawayPct + 2.0);
        EXPECT_GE(r.ks_negative_pct, kBreakawayPct);
        EXPECT_LE(r.ks_negative_pct, kBreakawayPct + 2.0);
    }
    // Every dwell advances only the simulated clock. Their total over both motors and both
    // directions must stay under 30 s.
    EXPECT_LT(sim.elapsed(), std::chrono::seconds(30));
}

}  // namespace
