#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "norl-hal/src/IMotor.hpp"

// Small pieces the per-motor tuners share: stopping the motors when an error leaves a run,
// and the checks and buffer sizes of their timed recordings.
namespace norl::autotune {

// Brakes the motors when the scope is left by an exception, so that no error leaves a
// wheel turning; the error itself passes on unchanged. Null entries are ignored.
class BrakeOnError {
public:
    explicit BrakeOnError(std::vector<hal::motor::IMotor*> motors)
        : motors_(std::move(motors)), uncaught_(std::uncaught_exceptions()) {}
    ~BrakeOnError() {
        if (std::uncaught_exceptions() <= uncaught_) {
            return;
        }
        for (hal::motor::IMotor* motor : motors_) {
            if (motor != nullptr) {
                try {
                    motor->brake();
                } catch (...) {
                }
            }
        }
    }
    BrakeOnError(const BrakeOnError&) = delete;
    BrakeOnError& operator=(const BrakeOnError&) = delete;

private:
    std::vector<hal::motor::IMotor*> motors_;
    int uncaught_;
};

// Entries reserved up front for a recording: truncate(1.1 x rate x duration), none when
// that is not positive. Call checkRecording first.
inline std::size_t reservedSamples(double rate, double duration_s) {
    const double n = 1.1 * rate * duration_s;
    return n > 0.0 ? static_cast<std::size_t>(n) : 0U;
}

// Refuses a recording length that is not finite, or whose sample count overflows the
// recording buffer. Called before anything moves.
inline void checkRecording(const char* what, double duration_s, std::int32_t sample_hz) {
    if (!std::isfinite(duration_s)) {
        throw std::invalid_argument(std::string(what) + " must be finite");
    }
    const double n = 1.1 * static_cast<double>(sample_hz) * duration_s;
    if (n >= static_cast<double>(std::vector<double>().max_size())) {
        throw std::invalid_argument(std::string(what) + " is too long for its sample rate");
    }
}

}  // namespace norl::autotune
