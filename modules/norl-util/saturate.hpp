#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

namespace norl::util {

// Converts a floating-point value to an integer type without undefined behaviour:
// NaN gives 0, values beyond the target's range saturate. `round` selects rounding to
// the nearest integer with halves away from zero; otherwise the value is truncated.
template <typename Int, typename Float>
Int saturatingCast(Float value, bool round = false) noexcept {
    static_assert(std::numeric_limits<Int>::is_integer, "integer target required");
    if (std::isnan(value)) {
        return 0;
    }
    // Fast path, exact for every value it takes: below 2^62 in magnitude the truncation
    // to 64 bits is exact, and so is the remainder (a value of 2^53 or more has none).
    constexpr double kExactBelow = 4611686018427387904.0;  // 2^62
    if (std::fabs(static_cast<double>(value)) < kExactBelow && sizeof(Float) <= sizeof(double)) {
        const double d = static_cast<double>(value);
        auto whole = static_cast<std::int64_t>(d);
        if (round) {
            const double rest = d - static_cast<double>(whole);
            whole += rest >= 0.5 ? 1 : (rest <= -0.5 ? -1 : 0);
        }
        if (whole <= static_cast<std::int64_t>(std::numeric_limits<Int>::min())) {
            return std::numeric_limits<Int>::min();
        }
        if (std::numeric_limits<Int>::max() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) &&
            whole >= static_cast<std::int64_t>(std::numeric_limits<Int>::max())) {
            return std::numeric_limits<Int>::max();
        }
        return static_cast<Int>(whole);
    }
    const long double v = round ? std::round(static_cast<long double>(value)) : std::trunc(static_cast<long double>(value));
    if (v <= static_cast<long double>(std::numeric_limits<Int>::min())) {
        return std::numeric_limits<Int>::min();
    }
    if (v >= static_cast<long double>(std::numeric_limits<Int>::max())) {
        return std::numeric_limits<Int>::max();
    }
    return static_cast<Int>(v);
}

// Saturates a wide integer into a narrower one.
template <typename Int>
Int saturateInt(std::int64_t value) noexcept {
    if (value < static_cast<std::int64_t>(std::numeric_limits<Int>::min())) {
        return std::numeric_limits<Int>::min();
    }
    if (value > static_cast<std::int64_t>(std::numeric_limits<Int>::max())) {
        return std::numeric_limits<Int>::max();
    }
    return static_cast<Int>(value);
}

}  // namespace norl::util
