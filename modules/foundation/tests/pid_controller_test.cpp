/*
 * Checks PidController outputs against hand-worked values for the summed terms, integral and
 * output clamping, reset and derivative smoothing.
 */
#include <gtest/gtest.h>

#include "foundation/pid_controller.hpp"

using norl::foundation::PidConfig;
using norl::foundation::PidController;

TEST(PidController, CombinesTheThreeTerms) {
    PidConfig cfg;
    cfg.kp = 2.0;
    cfg.ki = 1.0;
    cfg.kd = 0.5;
    PidController pid(cfg);
    EXPECT_DOUBLE_EQ(pid.update(1.0, 0.1), 2.0 + 0.1);               // no derivative on the first step
    EXPECT_DOUBLE_EQ(pid.update(2.0, 0.1), 4.0 + 0.3 + 0.5 * 10.0);  // de/dt = 10
}

TEST(PidController, ClampsOutputAndIntegral) {
    PidConfig cfg;
    cfg.ki = 1.0;
    cfg.integral_min = -0.5;
    cfg.integral_max = 0.5;
    cfg.kp = 10.0;
    cfg.output_max = 3.0;
    PidController pid(cfg);
    // Proportional 10 plus integral capped at 0.5 gives 10.5, cut to output_max 3.
    EXPECT_DOUBLE_EQ(pid.update(1.0, 1.0), 3.0);
    EXPECT_DOUBLE_EQ(pid.update(0.0, 1.0), 0.5);  // integral held at its limit
    pid.reset();
    // Reset drops the held integral, so zero error yields zero.
    EXPECT_DOUBLE_EQ(pid.update(0.0, 1.0), 0.0);
}

TEST(PidController, FiltersTheDerivative) {
    PidConfig cfg;
    cfg.kd = 1.0;
    cfg.d_filter_alpha = 0.5;
    PidController pid(cfg);
    pid.update(0.0, 1.0);
    // Raw slope 1 averaged with the earlier 0 gives 0.5; the next zero slope halves it.
    EXPECT_DOUBLE_EQ(pid.update(1.0, 1.0), 0.5);
    EXPECT_DOUBLE_EQ(pid.update(1.0, 1.0), 0.25);
}
