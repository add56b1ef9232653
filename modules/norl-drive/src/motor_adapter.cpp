#include "norl-drive/src/motor_adapter.hpp"

#include <cmath>
#include <cstdlib>

#include "foundation/logging.hpp"
#include "foundation/speed_mode.hpp"
#include "norl-util/saturate.hpp"

namespace norl::drive {
namespace {

constexpr const char* kSource = "modules/norl-drive/src/motor_adapter";

// Larger encoder jumps between two updates (five wheel turns) are taken as glitches.
constexpr double kPlausibleRadians = 31.41592653589793;
constexpr std::int64_t kFallbackLimitTicks = 500000;

}  // namespace

MotorAdapter::MotorAdapter(hal::motor::IMotor* motor) : motor_(motor) {
    if (motor_ == nullptr) {
        logging::warn(kSource, "MotorAdapter constructed with null motor pointer");
    }
}

void MotorAdapter::updateEncoderVelocity(double dt) {
    if (dt <= 0.0 || motor_ == nullptr) {
        return;
    }
    if (!std::isfinite(dt)) {
        // A step of unknown length: the travel over it cannot be measured. The next step takes
        // a fresh baseline, and the estimate holds until a step is measured again.
        initialized_ = false;
        return;
    }
    util::MeasuringWindow window = window_;  // committed once the position has been read
    const double measuredOver = initialized_ ? window.add(dt) : 0.0;
    if (initialized_ && measuredOver == 0.0) {
        window_ = window;  // joined to the next step
        return;
    }
    const auto cur = static_cast<std::int64_t>(motor_->getPosition());
    if (!initialized_) {
        lastTicks_ = cur;
        initialized_ = true;
        window_.restart(dt);
        return;
    }
    window_ = window;

    const std::int64_t delta = cur - lastTicks_;
    const foundation::MotorCalibration& calibration = motor_->getCalibration();  // the motor's own, read now
    const double t = calibration.ticks_to_rad;
    const std::int64_t limit = t > 0.0 ? util::saturatingCast<std::int64_t>(kPlausibleRadians / t) : kFallbackLimitTicks;
    if (std::llabs(delta) > limit) {
        logging::warn(kSource,
                      "MotorAdapter::updateEncoderVelocity port={} implausible delta {} ticks (prev={}, cur={}) "
                      "\u2014 resyncing baseline",
                      static_cast<std::int32_t>(motor_->getPort()), delta, lastTicks_, cur);
        lastTicks_ = cur;
        velocity_ = 0.0;
        return;
    }

    lastTicks_ = cur;
    const double raw = t * static_cast<double>(delta) / measuredOver;
    double a = calibration.vel_lpf_alpha;
    if (!(a >= 0.0)) {  // NaN as well
        a = 0.0;
    } else if (a > 1.0) {
        a = 1.0;
    }
    velocity_ = (1.0 - a) * velocity_ + a * raw;
}

void MotorAdapter::setVelocity(double omega, double dt, bool* saturated) {
    if (motor_ == nullptr) {
        if (saturated != nullptr) {
            *saturated = false;
        }
        return;
    }
    // Firmware target: wheel speed in encoder ticks per second, divided by 200.
    const double t = motor_->getCalibration().ticks_to_rad;
    const std::int32_t target = t > 0.0 ? util::saturatingCast<std::int32_t>(omega / (200.0 * t), /*round=*/true) : 0;
    motor_->setVelocity(target);
    if (saturated != nullptr) {
        *saturated = false;
    }
    if (!foundation::SpeedModeContext::instance().isSpeedModeEnabled()) {
        updateEncoderVelocity(dt);
    }
}

void MotorAdapter::brake() {
    if (motor_ != nullptr) {
        motor_->brake();
    }
}

void MotorAdapter::resetEncoderTracking() {
    initialized_ = false;
    velocity_ = 0.0;
}

}  // namespace norl::drive
