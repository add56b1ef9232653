#include "norl-platforms/mock/core/MockPlatform.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "norl-util/saturate.hpp"

namespace platform::mock::core {
namespace {

std::uint32_t monotonicSeed() {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(ns.count()) & 0xFFFFFFFFU);
}

}  // namespace

MockPlatform& MockPlatform::instance() {
    static MockPlatform platform;
    return platform;
}

MockPlatform::MockPlatform() : rng_(monotonicSeed()), createdAt_(std::chrono::steady_clock::now()) {
    analogValues_.fill(512);
}

MockPlatform::~MockPlatform() = default;

bool MockPlatform::init() {
    std::lock_guard<std::mutex> lock(stateMutex_);
    return true;
}

bool MockPlatform::update() {
    std::lock_guard<std::mutex> lock(stateMutex_);
    updateMotorSimulation();
    return true;
}

void MockPlatform::updateMotorSimulation() {
    for (MotorState& slot : motors_) {
        if (slot.dir == MotorDir::Off) {
            slot.bemf = 0.0F;
            continue;
        }
        float s = static_cast<float>(slot.value) / 400.0F;
        if (slot.dir != MotorDir::Forward) {
            s = -s;
        }
        slot.position += 0.1F * s;
        slot.bemf = 12.0F * s + 0.5F * drawLocked();
    }
}

void MockPlatform::setMotor(std::uint8_t port, MotorDir dir, std::uint32_t value) {
    if (port >= kMotorPorts) {
        return;
    }
    std::lock_guard<std::mutex> lock(stateMutex_);
    motors_[port].dir = dir;
    motors_[port].value = value;
}

int MockPlatform::motorCommandToSignedPercent(MotorDir dir, std::uint32_t value) const {
    const auto percent = static_cast<std::int64_t>(value / 4U);
    switch (dir) {
        case MotorDir::Forward: return norl::util::saturateInt<int>(percent);
        case MotorDir::Reverse: return norl::util::saturateInt<int>(-percent);
        case MotorDir::Off: break;
    }
    return 0;
}

void MockPlatform::setMotorVelocity(std::uint8_t port, int velocity) {
    if (port >= kMotorPorts) {
        return;
    }
    // The magnitude is taken in 64 bits: the magnitude of INT_MIN does not fit an int.
    const auto wide = static_cast<std::int64_t>(velocity);
    const auto magnitude = static_cast<std::uint32_t>(wide < 0 ? -wide : wide);
    const MotorDir dir = velocity > 0 ? MotorDir::Forward : (velocity < 0 ? MotorDir::Reverse : MotorDir::Off);
    std::lock_guard<std::mutex> lock(stateMutex_);
    motors_[port].dir = dir;
    motors_[port].value = magnitude;
}

float MockPlatform::getBemf(std::uint8_t port) const {
    if (port >= kMotorPorts) {
        return 0.0F;
    }
    std::lock_guard<std::mutex> lock(stateMutex_);
    return motors_[port].bemf;
}

int MockPlatform::getMotorPosition(std::uint8_t port) const {
    if (port >= kMotorPorts) {
        return 0;
    }
    std::lock_guard<std::mutex> lock(stateMutex_);
    return norl::util::saturatingCast<int>(motors_[port].position, /*round=*/true);
}

void MockPlatform::setServo(std::uint8_t port, ServoMode mode, std::uint16_t position) {
    if (port >= kServoPorts) {
        return;
    }
    std::lock_guard<std::mutex> lock(stateMutex_);
    servos_[port].mode = mode;
    servos_[port].position = position;
}

std::uint16_t MockPlatform::getAnalog(std::uint8_t port) const {
    if (port >= kAnalogPorts) {
        return 0;
    }
    std::lock_guard<std::mutex> lock(stateMutex_);
    const float reading = static_cast<float>(analogValues_[port]) + 10.0F * drawLocked();
    return static_cast<std::uint16_t>(std::clamp(reading, 0.0F, 1023.0F));
}

float MockPlatform::addNoise(float value) const {
    std::lock_guard<std::mutex> lock(stateMutex_);
    return noisyLocked(value);
}

bool MockPlatform::getDigital(std::uint8_t port) const {
    if (port >= kDigitalPorts) {
        return false;
    }
    std::lock_guard<std::mutex> lock(stateMutex_);
    return ((digitalWord_ >> port) & 1U) != 0;
}

std::uint16_t MockPlatform::getDigitalRaw() const {
    std::lock_guard<std::mutex> lock(stateMutex_);
    return digitalWord_;
}

#define TAVRIN_NOISY_GETTER(name, member)           \
    float MockPlatform::name() const {              \
        std::lock_guard<std::mutex> lock(stateMutex_); \
        return noisyLocked(member);                 \
    }

TAVRIN_NOISY_GETTER(getGyroX, gyro_[0])
TAVRIN_NOISY_GETTER(getGyroY, gyro_[1])
TAVRIN_NOISY_GETTER(getGyroZ, gyro_[2])
TAVRIN_NOISY_GETTER(getAccelX, accel_[0])
TAVRIN_NOISY_GETTER(getAccelY, accel_[1])
TAVRIN_NOISY_GETTER(getAccelZ, accel_[2])
TAVRIN_NOISY_GETTER(getMagX, mag_[0])
TAVRIN_NOISY_GETTER(getMagY, mag_[1])
TAVRIN_NOISY_GETTER(getMagZ, mag_[2])

#undef TAVRIN_NOISY_GETTER

std::uint32_t MockPlatform::getLastUpdateUs() const {
    const auto elapsed = std::chrono::steady_clock::now() - createdAt_;
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(us) & 0xFFFFFFFFU);
}

void MockPlatform::setAnalogValue(std::uint8_t port, std::uint16_t value) {
    if (port >= kAnalogPorts) {
        return;
    }
    std::lock_guard<std::mutex> lock(stateMutex_);
    analogValues_[port] = std::min<std::uint16_t>(value, 1023);
}

void MockPlatform::setDigitalValue(std::uint8_t port, bool on) {
    if (port >= kDigitalPorts) {
        return;
    }
    const auto bit = static_cast<std::uint16_t>(1U << port);
    std::lock_guard<std::mutex> lock(stateMutex_);
    digitalWord_ = static_cast<std::uint16_t>(on ? (digitalWord_ | bit) : (digitalWord_ & ~bit));
}

void MockPlatform::setIMUValues(float gx, float gy, float gz, float ax, float ay, float az, float mx, float my, float mz) {
    std::lock_guard<std::mutex> lock(stateMutex_);
    gyro_[0] = gx;
    gyro_[1] = gy;
    gyro_[2] = gz;
    accel_[0] = ax;
    accel_[1] = ay;
    accel_[2] = az;
    mag_[0] = mx;
    mag_[1] = my;
    mag_[2] = mz;
}

MockPlatform::MotorState MockPlatform::motorState(std::uint8_t port) const {
    if (port >= kMotorPorts) {
        return {};
    }
    std::lock_guard<std::mutex> lock(stateMutex_);
    return motors_[port];
}

MockPlatform::ServoState MockPlatform::servoState(std::uint8_t port) const {
    if (port >= kServoPorts) {
        return {};
    }
    std::lock_guard<std::mutex> lock(stateMutex_);
    return servos_[port];
}

float MockPlatform::drawLocked() const { return noise_(rng_); }

}  // namespace platform::mock::core
