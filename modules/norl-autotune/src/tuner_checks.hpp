#pragma once

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

namespace norl::autotune {

// Refuses a setting that is NaN or infinite, naming it.
inline void requireFinite(double value, const char* name) {
    if (!std::isfinite(value)) {
        throw std::invalid_argument(fmt::format("{} must be finite (got {})", name, value));
    }
}

// Whole milliseconds of a pause given in seconds (truncated; 0 or less means no pause).
// A pause that is not finite or does not fit the millisecond count is refused.
inline std::int64_t wholeMs(double seconds, const char* name) {
    requireFinite(seconds, name);
    const double ms = seconds * 1000.0;
    if (ms >= 9.0e18) {
        throw std::invalid_argument(fmt::format("{} is too large (got {} s)", name, seconds));
    }
    return ms > 0.0 ? static_cast<std::int64_t>(ms) : 0;
}

// Lower bound first: below `lo` gives `lo`, otherwise above `hi` gives `hi`.
inline double clampLowFirst(double value, double lo, double hi) {
    if (value < lo) {
        return lo;
    }
    return value > hi ? hi : value;
}

}  // namespace norl::autotune
