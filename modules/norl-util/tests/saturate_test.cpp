/*
 * Compares saturatingCast with a reference that rounds or truncates in long double and then
 * clamps. It uses hand-picked edge values plus 40,000 random ones, for int, uint16_t and int64_t
 * targets. Each value is also tried as a float input, which is converted before both sides see it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "norl-util/saturate.hpp"

namespace {

using norl::util::saturatingCast;

// What the conversion must give: the value rounded (halves away from zero) or truncated
// in long double, then clamped into the target's range.
template <typename Int>
Int reference(long double value, bool round) {
    // The reference sends NaN to 0 and clamps inclusively at each end, the same rule as the slow
    // path of saturatingCast.
    if (std::isnan(value)) {
        return 0;
    }
    const long double v = round ? std::round(value) : std::trunc(value);
    if (v <= static_cast<long double>(std::numeric_limits<Int>::min())) {
        return std::numeric_limits<Int>::min();
    }
    if (v >= static_cast<long double>(std::numeric_limits<Int>::max())) {
        return std::numeric_limits<Int>::max();
    }
    return static_cast<Int>(v);
}

std::vector<double> edgeValues() {
    // The list holds ties such as 2.5, which rounds to 3, and the largest double below 0.5, whose
    // remainder stays under 0.5 and so rounds to 0. It also holds values at each target's limits,
    // at 2^62 where the fast path ends, 9.3e18 beyond the int64 range, infinities, NaN and the
    // smallest subnormal.
    std::vector<double> values = {0.0, -0.0, 0.5, -0.5, 1.5, -1.5, 2.5, -2.5, 0.49999999999999994,
                                  -0.49999999999999994, 1023.5, 65535.4, 65535.5, 65536.0, -1.0, 2147483647.0,
                                  2147483647.5, 2147483648.0, -2147483648.0, -2147483648.5, -2147483649.0,
                                  4503599627370495.5, 9007199254740993.0, 4611686018427387904.0,
                                  -4611686018427387904.0, 9.3e18, -9.3e18, 1e300, -1e300,
                                  std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                                  std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::denorm_min()};
    std::mt19937_64 rng(99U);
    // Reaches about 3e9, past the int range of about 2.1e9, so saturation is tested with random
    // values too.
    std::uniform_real_distribution<double> wide(-3e9, 3e9);
    std::uniform_int_distribution<int> halves(-100000, 100000);
    for (int i = 0; i < 20000; ++i) {
        values.push_back(wide(rng));
        // Whole numbers plus 0.5 are exact ties, which test rounding away from zero in both signs.
        values.push_back(halves(rng) + 0.5);
    }
    return values;
}

TEST(SaturatingCast, MatchesRoundingAndClampingInLongDouble) {
    for (const double v : edgeValues()) {
        for (const bool round : {false, true}) {
            ASSERT_EQ(saturatingCast<int>(v, round), reference<int>(v, round)) << v << " round " << round;
            // For uint16_t every negative value clamps to 0, and 65535.5 rounded to 65536 clamps
            // to 65535.
            ASSERT_EQ(saturatingCast<std::uint16_t>(v, round), reference<std::uint16_t>(v, round)) << v;
            ASSERT_EQ(saturatingCast<std::int64_t>(v, round), reference<std::int64_t>(v, round)) << v;
            // The float may differ from v (the smallest subnormal becomes 0), so the reference is
            // given the same float.
            const auto f = static_cast<float>(v);
            ASSERT_EQ(saturatingCast<int>(f, round), reference<int>(f, round)) << f << " round " << round;
        }
    }
}

}  // namespace
