/*
 * Checks that wrapAngle maps angles into [-pi, pi), that +pi and odd multiples of pi come back as
 * -pi, and that NaN passes through as NaN.
 */
#include "norl-odometry/IOdometry.hpp"

#include <gtest/gtest.h>

#include <cmath>

using norl::odometry::wrapAngle;

namespace {

TEST(WrapAngle, WrapsIntoHalfOpenRange) {
    const double pi = M_PI;
    struct Case {
        double in;
        double out;
    };
    const Case cases[] = {
        {0.0, 0.0},        {pi, -pi},         {-pi, -pi},     {3.0 * pi, -pi},
        {pi / 2, pi / 2},  {-pi / 2, -pi / 2}, {2.5 * pi, pi / 2}, {-2.5 * pi, -pi / 2},
        {7.0, 7.0 - 2 * pi},
    };
    for (const auto& c : cases) {
        EXPECT_NEAR(wrapAngle(c.in), c.out, 1e-12) << c.in;
    }
    // fmod of NaN is NaN, so the wrap cannot turn it into a number.
    EXPECT_TRUE(std::isnan(wrapAngle(NAN)));
}

}  // namespace
