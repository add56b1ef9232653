#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <utility>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "norl-hal/src/IMotor.hpp"

namespace norl::autotune {

// The rule line of the tuners' log banners. A literal rather than a std::string: a daemon
// thread may still be inside a tuning run, logging, while the process exits and destroys
// the program's static objects.
inline constexpr const char* kRule = "============================================================";

// Most memory one recording may reserve up front. Far beyond any real tuning run (a recording
// of three doubles a sample holds over 40 million samples, a day at 500 Hz), and small enough
// that a reservation that passes the check can succeed.
inline constexpr std::size_t kMaxRecordingBytes = std::size_t{1} << 30;

// Number of samples to reserve for a recording of `seconds` at `hz`, each sample taking
// `bytesPerSample`: 110 % of the expected count, 0 when that is not positive. A duration that
// is not finite (the loop would never end), or a recording larger than kMaxRecordingBytes, is
// refused with std::invalid_argument naming `what`, so callers check it before anything moves.
inline std::size_t reservedSampleCount(std::int32_t hz, double seconds, std::size_t bytesPerSample, const char* what) {
    const double count = 1.1 * static_cast<double>(hz) * seconds;
    if (std::isfinite(seconds) && count <= 0.0) {
        return 0U;
    }
    const std::size_t maxSamples = kMaxRecordingBytes / (bytesPerSample > 0 ? bytesPerSample : 1);
    if (!std::isfinite(seconds) || !(count < static_cast<double>(maxSamples))) {
        throw std::invalid_argument(
            fmt::format("{} must be a finite number of seconds that can be sampled at sample_hz={} (got {}; a "
                        "recording holds at most {} samples)",
                        what, hz, seconds, maxSamples));
    }
    return static_cast<std::size_t>(count);
}

// Runs `stop` when the scope is left by an error, so that a tuner never leaves the robot
// driving; the error then goes on unchanged (a failure of `stop` itself is swallowed).
template <typename Stop>
class StopOnError {
public:
    explicit StopOnError(Stop stop) : stop_(std::move(stop)), exceptions_(std::uncaught_exceptions()) {}
    ~StopOnError() {
        if (std::uncaught_exceptions() > exceptions_) {
            try {
                stop_();
            } catch (...) {
            }
        }
    }
    StopOnError(const StopOnError&) = delete;
    StopOnError& operator=(const StopOnError&) = delete;

private:
    Stop stop_;
    int exceptions_;
};

// Brakes every motor of the list (null entries skipped). A motor that fails does not keep
// the others running: all are braked, then the first error passes on.
inline void brakeMotors(const std::vector<hal::motor::IMotor*>& motors) {
    std::exception_ptr firstError;
    for (hal::motor::IMotor* motor : motors) {
        if (motor == nullptr) {
            continue;
        }
        try {
            motor->brake();
        } catch (...) {
            if (!firstError) {
                firstError = std::current_exception();
            }
        }
    }
    if (firstError) {
        std::rethrow_exception(firstError);
    }
}

}  // namespace norl::autotune
