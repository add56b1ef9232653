/*
 * Drives a mock motor port through the MockPlatform singleton. Power commands become a direction
 * plus four times the percent magnitude, velocities are passed on signed, and the inverted flag
 * flips the sign of both. Calibration is validated before it is stored, and PID gains are only
 * recorded. An optional simulated back-EMF curve replaces the platform reading until it is
 * cleared. The all-port operations and the motor holds are forwarded to the platform.
 */
#include "norl-hal/src/Motor.hpp"

#include <cmath>
#include <cstdint>
#include <stdexcept>

#include "foundation/logging.hpp"
#include "foundation/speed_mode.hpp"
#include "norl-platforms/mock/core/MockPlatform.hpp"
#include "norl-util/saturate.hpp"

namespace norl::hal::motor {
namespace {

constexpr const char* kSource = "modules/norl-platforms/mock/motor/src/Motor";
using platform::mock::core::MockPlatform;
using platform::mock::core::MotorDir;

MockPlatform& mp() { return MockPlatform::instance(); }

// The constructor's range check runs before any call uses the port, so this narrowing cast only
// ever sees a checked value.
std::uint8_t platformPort(int port) { return static_cast<std::uint8_t>(port); }

}  // namespace

void Motor::validateCalibration(const foundation::MotorCalibration& calibration) {
    // The negated comparison also rejects NaN, because every comparison with NaN is false.
    if (!(calibration.ticks_to_rad > 0.0)) {
        throw std::invalid_argument("MotorCalibration: ticks_to_rad must be > 0");
    }
    // Written the same way, so a NaN alpha fails instead of slipping past both bounds.
    if (!(calibration.vel_lpf_alpha >= 0.0 && calibration.vel_lpf_alpha <= 1.0)) {
        throw std::invalid_argument("MotorCalibration: vel_lpf_alpha must be in [0, 1]");
    }
    if (calibration.pid_gains) {
        const auto& g = *calibration.pid_gains;
        if (!std::isfinite(g.kp) || !std::isfinite(g.ki) || !std::isfinite(g.kd)) {
            throw std::invalid_argument("MotorCalibration: pid gains must be finite");
        }
    }
}

// The calibration is validated before the port, so a motor with both faults reports the
// calibration error.
Motor::Motor(int port, bool inverted, const foundation::MotorCalibration& calibration)
    : port_(port), inverted_(inverted), calibration_(calibration) {
    validateCalibration(calibration_);
    // Casting to unsigned turns a negative port into a large value, so one comparison rejects both
    // ends.
    if (static_cast<unsigned>(port) > 4U) {
        throw std::out_of_range("Port number out of range");
    }
    registerMotorPort(port_);
    mp().init();
    logging::info(kSource, "Mock Motor ctor port={} inverted={}", port_, inverted_);
    if (calibration_.pid_gains) {
        const auto& g = *calibration_.pid_gains;
        // The gains are only stored and logged; nothing reaches the platform.
        setFirmwarePidGains(static_cast<float>(g.kp), static_cast<float>(g.ki), static_cast<float>(g.kd));
    }
}

Motor::~Motor() {
    // Braking first means a destroyed motor leaves its port commanded Off.
    brake();
    unregisterMotorPort(port_);
}

void Motor::setSpeed(int percent) {
    if (percent < -100 || percent > 100) {
        throw std::out_of_range("speed -100 - 100");
    }
    MotorDir dir = MotorDir::Off;
    if (percent != 0) {
        // Inversion swaps which sign counts as forward; for example, -50 on an inverted motor
        // becomes Forward.
        const bool forward = inverted_ ? percent < 0 : percent > 0;
        dir = forward ? MotorDir::Forward : MotorDir::Reverse;
    }
    const auto magnitude = static_cast<std::uint32_t>(percent < 0 ? -percent : percent);
    // For example, 50 or -50 sends a value of 200, as the platform's percent-times-4 encoding
    // expects.
    mp().setMotor(platformPort(port_), dir, 4U * magnitude);
}

void Motor::setVelocity(int velocity) {
    // Negating INT_MIN overflows an int: negate in 64 bits and saturate.
    const int target = inverted_ ? util::saturateInt<int>(-static_cast<std::int64_t>(velocity)) : velocity;
    mp().setMotorVelocity(platformPort(port_), target);
    // Each velocity command restarts the simulated back-EMF rise from zero.
    if (simBemfEnabled_) {
        simBemfStart_ = std::chrono::steady_clock::now();
    }
}

void Motor::moveToPosition(int /*velocity*/, int /*goalPosition*/) {}

void Motor::moveRelative(int /*velocity*/, int /*deltaPosition*/) {}

// The speed-mode context is consulted before the platform position is read.
int Motor::getPosition() const {
    foundation::SpeedModeContext::instance().assertBemfAvailable("Motor::getPosition");
    return mp().getMotorPosition(platformPort(port_));
}

int Motor::getBemf() const {
    if (simBemfEnabled_) {
        const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - simBemfStart_).count();
        const double tau = std::max(simBemfTauS_, 1e-6);
        // First-order rise toward the steady state; for example, steady state 1000 with tau 0.1 s
        // gives 1000 × (1 − e^−1) ≈ 632 at t = 0.1 s.
        const double reading = simBemfSteadyState_ * (1.0 - std::exp(-t / tau));
        return util::saturatingCast<int>(reading, /*round=*/true);
    }
    return util::saturatingCast<int>(mp().getBemf(platformPort(port_)));
}

// The move commands above do nothing, so there is never a move in progress to wait for.
bool Motor::isDone() const { return true; }

void Motor::brake() {
    // On the mock, brake and off send the same Off command with a value of 0 and differ only in
    // their log text.
    mp().setMotor(platformPort(port_), MotorDir::Off, 0);
    logging::info(kSource, "Mock Motor port={} brake", port_);
}

void Motor::off() {
    mp().setMotor(platformPort(port_), MotorDir::Off, 0);
    logging::info(kSource, "Mock Motor port={} off", port_);
}

// The platform's position is left untouched, so getPosition keeps counting from where it was.
void Motor::resetPositionCounter() {}

const foundation::MotorCalibration& Motor::getCalibration() const { return calibration_; }

void Motor::setCalibration(const foundation::MotorCalibration& calibration) {
    validateCalibration(calibration);
    calibration_ = calibration;
    if (calibration_.pid_gains) {
        const auto& g = *calibration_.pid_gains;
        setFirmwarePidGains(static_cast<float>(g.kp), static_cast<float>(g.ki), static_cast<float>(g.kd));
    }
    logging::info(kSource, "Mock Motor port={} setCalibration ticks_to_rad={}", port_, calibration_.ticks_to_rad);
}

int Motor::getPort() const { return port_; }

bool Motor::isInverted() const { return inverted_; }

void Motor::setFirmwarePidGains(float kp, float ki, float kd) {
    lastKp_ = kp;
    lastKi_ = ki;
    lastKd_ = kd;
    logging::info(kSource, "Mock Motor port={} setFirmwarePidGains kp={} ki={} kd={}", port_, kp, ki, kd);
}

void Motor::getLastFirmwarePidGains(float& kp, float& ki, float& kd) const {
    kp = lastKp_;
    ki = lastKi_;
    kd = lastKd_;
}

void Motor::setSimulatedBemfResponse(int steadyState, double tauS) {
    simBemfEnabled_ = true;
    simBemfSteadyState_ = steadyState;
    // A zero, negative or NaN tau is replaced by 1e-6 s, which keeps the division in getBemf
    // finite.
    simBemfTauS_ = tauS > 1e-6 ? tauS : 1e-6;
    simBemfStart_ = std::chrono::steady_clock::now();
    logging::info(kSource, "Mock Motor port={} setSimulatedBemfResponse ss={} tau={}s", port_, simBemfSteadyState_,
                  simBemfTauS_);
}

void Motor::clearSimulatedBemfResponse() {
    simBemfEnabled_ = false;
    logging::info(kSource, "Mock Motor port={} clearSimulatedBemfResponse", port_);
}

void Motor::disableAll() {
    // Every port of the platform is covered, including ports that no Motor object owns.
    sendOffToAllPorts();
    logDisableAll(true);
}

void Motor::sendOffToAllPorts() {
    for (std::uint8_t p = 0; p < MockPlatform::kMotorPorts; ++p) {
        mp().setMotor(p, MotorDir::Off, 0);
    }
}

// Takes the final-stop hold, which the platform never releases.
void Motor::holdAllPortsOff() { mp().holdMotorsOff(); }

// Pairs with releaseAllPortsAfterPrint; releasing the print hold leaves a final stop in place.
void Motor::holdAllPortsOffForPrint() { mp().holdMotorsOff(MockPlatform::Hold::failurePrint); }

void Motor::releaseAllPortsAfterPrint() { mp().releaseMotors(MockPlatform::Hold::failurePrint); }

void Motor::logDisableAll(bool waitForLog) {
    constexpr const char* text = "Mock Motor disableAll executed";
    // disableAll passes true and waits for the log call; log_nowait is used when the caller cannot
    // wait.
    if (waitForLog) {
        logging::log(logging::Level::info, kSource, text);
    } else {
        logging::log_nowait(logging::Level::info, kSource, text);
    }
}

// Enabling has no effect on the mock; only a log line is written.
void Motor::enableAll() { logging::info(kSource, "Mock Motor enableAll executed (no-op on mock)"); }

}  // namespace norl::hal::motor
