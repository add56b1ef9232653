/*
 * Drives servo slots on the mock platform. Each Servo checks its port and records it in a
 * class-wide PortRegistry. Every command then sends the slot mode together with the stored
 * position, converted to the slot's 16-bit value. The float position is kept unconverted, so
 * getPosition and later enable calls reuse the exact value.
 */
#include "norl-hal/src/Servo.hpp"

#include <cstdint>
#include <stdexcept>

#include "foundation/logging.hpp"
#include "norl-platforms/mock/core/MockPlatform.hpp"
#include "norl-util/saturate.hpp"

namespace norl::hal::servo {
namespace {

constexpr const char* kSource = "modules/norl-hal/src/Servo";
using platform::mock::core::MockPlatform;
using platform::mock::core::ServoMode;

// Truncated toward zero to an int, of which the platform's 16-bit slot keeps the low
// 16 bits. NaN gives 0 and values beyond the int range saturate before the wrap.
std::uint16_t slotPosition(float position) {
    // Example: -1.5 truncates to -1, which is 0xFFFFFFFF as uint32, keeping 65535; 70000.5 becomes
    // 70000, which keeps 4464.
    return static_cast<std::uint16_t>(static_cast<std::uint32_t>(util::saturatingCast<int>(position)));
}

}  // namespace

// One registry is shared by all Servo objects; tests read it directly.
PortRegistry Servo::registry_;

void Servo::registerServoPort(int port) {
    if (!registry_.acquire(port)) {
        logging::warn(kSource, "Servo port {} is already in use!", port);
    }
}

void Servo::unregisterServoPort(int port) { registry_.release(port); }

Servo::Servo(int port) : port(port) {
    // The unsigned cast turns negative ports into huge values, so one comparison rejects both -1
    // and 5. The throw comes before registration, so a refused port never enters the registry.
    if (static_cast<unsigned>(port) >= 5U) {
        throw std::out_of_range("Port number out of range");
    }
    registerServoPort(port);
    MockPlatform::instance().init();
}

Servo::~Servo() { unregisterServoPort(port); }

void Servo::setPosition(float position) {
    // The position is stored before sending, so a later disable or enable resends this same value.
    position_ = position;
    MockPlatform::instance().setServo(static_cast<std::uint8_t>(port), ServoMode::Enabled, slotPosition(position_));
}

float Servo::getPosition() const { return position_; }

void Servo::enable() const {
    MockPlatform::instance().setServo(static_cast<std::uint8_t>(port), ServoMode::Enabled, slotPosition(position_));
}

void Servo::disable() const {
    MockPlatform::instance().setServo(static_cast<std::uint8_t>(port), ServoMode::Disabled, slotPosition(position_));
}

void Servo::setSmoothPosition(float targetDeg, float /*speedDegPerSec*/, int /*easing*/) { setPosition(targetDeg); }

void Servo::fullyDisableAll() {
    // Only the platform's kServoPorts slots are cleared, with position 0. Each Servo's position_
    // is untouched, so enable restores it.
    for (std::uint8_t p = 0; p < MockPlatform::kServoPorts; ++p) {
        MockPlatform::instance().setServo(p, ServoMode::FullyDisabled, 0);
    }
}

}  // namespace norl::hal::servo
