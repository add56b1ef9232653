#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

namespace norl::autotune {

// Number of samples to reserve for a recording of `seconds` at `hz`: 110 % of the expected
// count, 0 when that is not positive. A duration that is not finite (the loop would never
// end) or that asks for more samples than a buffer of `maxSamples` can hold is refused with
// std::invalid_argument naming `what`, so callers check it before anything moves.
inline std::size_t reservedSampleCount(std::int32_t hz, double seconds, std::size_t maxSamples, const char* what) {
    const double count = 1.1 * static_cast<double>(hz) * seconds;
    if (std::isfinite(seconds) && count <= 0.0) {
        return 0U;
    }
    if (!std::isfinite(seconds) || !(count < static_cast<double>(maxSamples))) {
        throw std::invalid_argument(fmt::format(
            "{} must be a finite number of seconds that can be sampled at {} Hz (got {})", what, hz, seconds));
    }
    return static_cast<std::size_t>(count);
}

}  // namespace norl::autotune
