#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "norl-drive/src/velocity_controller.hpp"

using norl::drive::VelocityController;
using norl::foundation::Feedforward;
using norl::foundation::PidGains;

namespace {

struct Step {
    double setpoint, accel, measurement, dt, limit;
};

struct Case {
    const char* name;
    PidGains gains;
    Feedforward ff;
    std::vector<Step> steps;
    double output;  // of the last step
    double integral;
    double filteredDerivative;
    bool saturated;
};

constexpr double kInf = INFINITY;

}  // namespace

TEST(VelocityController, LoopArithmetic) {
    const Case cases[] = {
        {"p plus feedforward", {2, 0, 0}, {0.1, 1.5, 0.5}, {{1, 2, 0.4, 0.1, kInf}}, 1.2 + 2.6, 0, 1.2, false},
        // The derivative acts on the filtered measurement: the setpoint jump adds no kick.
        {"derivative on measurement",
         {0, 0, 1},
         {},
         {{5, 0, 0, 0.1, kInf}, {5, 0, 1, 0.1, kInf}, {100, 0, 1, 0.1, kInf}},
         -2.1,
         0,
         2.1,
         false},
        // The output uses the integral from before the step.
        {"integral timing", {0, 2, 0}, {}, {{1, 0, 0, 0.5, kInf}, {1, 0, 0, 0.5, kInf}}, 1.0, 1.0, 0, false},
        {"no integral without ki", {1, 0, 0}, {}, {{1, 0, 0, 0.5, kInf}, {1, 0, 0, 0.5, kInf}}, 1.0, 0, 0, false},
        // dt = 0: no raw derivative, no integration, the filter decays by 30 %.
        {"zero dt", {0, 1, 1}, {}, {{2, 0, 1, 0.1, kInf}, {2, 0, 2, 0.0, kInf}}, 0.1 - 2.1, 0.1, 2.1, false},
        // Clipped with the error pushing further into saturation: the integral is held.
        {"negative limit clips and holds", {10, 1, 0}, {}, {{1, 0, 0, 0.1, -2}}, 2.0, 0, 0, true},
        // Clipped while the error leads back out: back-calculation bleeds the excess.
        {"back-calculation", {1, 1, 0}, {5, 0, 0}, {{0.5, 0, 1, 0.1, 2}}, 2.0, (-0.5 + 0.4 * -2.5) * 0.1, 3.0, true},
        {"lower clip", {10, 0, 0}, {}, {{-1, 0, 0, 0.1, 3}}, -3.0, 0, 0, true},
        {"negative zero has no static term", {0, 0, 0}, {0.3, 0, 0}, {{-0.0, 0, 0, 0.1, kInf}}, 0.0, 0, 0, false},
        {"tiny setpoint gets full static term", {0, 0, 0}, {0.3, 0, 0}, {{1e-9, 0, 0, 0.1, kInf}}, 0.3, 0, 0, false},
        {"tiny negative setpoint", {0, 0, 0}, {0.3, 0, 0}, {{-1e-9, 0, 0, 0.1, kInf}}, -0.3, 0, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VelocityController vc(c.gains, c.ff);
        double out = 0;
        bool sat = !c.saturated;
        for (const auto& s : c.steps) {
            out = vc.compute(s.setpoint, s.accel, s.measurement, s.dt, s.limit, &sat);
        }
        EXPECT_NEAR(out, c.output, 1e-12);
        EXPECT_NEAR(vc.integral(), c.integral, 1e-12);
        EXPECT_NEAR(vc.filteredDerivative(), c.filteredDerivative, 1e-12);
        EXPECT_EQ(sat, c.saturated);
    }
}

TEST(VelocityController, GainChangesKeepStateAndResetClearsIt) {
    VelocityController vc({0, 1, 0}, {});
    vc.compute(1, 0, 0, 1.0, kInf, nullptr);
    ASSERT_DOUBLE_EQ(vc.integral(), 1.0);
    vc.setGains({0, 3, 0});
    vc.setFF({0, 2, 0});
    EXPECT_DOUBLE_EQ(vc.compute(1, 0, 1, 1.0, kInf, nullptr), 3.0 + 2.0);  // old integral, new gains
    vc.reset();
    EXPECT_DOUBLE_EQ(vc.integral(), 0.0);
    EXPECT_DOUBLE_EQ(vc.filteredDerivative(), 0.0);
    EXPECT_DOUBLE_EQ(vc.compute(0, 0, 0, 1.0, kInf, nullptr), 0.0);  // previous measurement forgotten
}

// An output that is not a number is passed on as it is (the kinematics stops a wheel on it),
// never turned into the limit; it counts as clipped, so the integral is held.
TEST(VelocityController, NotANumberIsNeverTurnedIntoTheLimit) {
    const double nan = std::nan("");
    for (const double limit : {kInf, 2.0, -2.0}) {
        SCOPED_TRACE(limit);
        VelocityController vc({1, 1, 0}, {0, 1, 0});
        bool sat = false;
        EXPECT_TRUE(std::isnan(vc.compute(nan, 0, 0, 0.1, limit, &sat)));
        EXPECT_TRUE(sat);
        EXPECT_EQ(vc.integral(), 0.0);
        EXPECT_DOUBLE_EQ(vc.compute(0.5, 0, 0, 0.1, limit, &sat), 1.0);  // the loop goes on unharmed
    }
}
