/*
 * Each sensor checks its port, holds it in a registry shared by all DigitalSensor objects until
 * its destructor releases it, and initialises the mock platform, which answers every read.
 */
#include "norl-hal/src/Digital.hpp"

#include <stdexcept>

#include "norl-platforms/mock/core/MockPlatform.hpp"

namespace norl::hal::digital {
namespace {
constexpr const char* kSource = "modules/norl-hal/src/Digital";
}

PortRegistry DigitalSensor::registry_;

void DigitalSensor::registerDigitalPort(int port) { registry_.registerPort(port, "Digital", kSource); }

void DigitalSensor::unregisterDigitalPort(int port) { registry_.release(port); }

DigitalSensor::DigitalSensor(int port) : port(port) {
    // The unsigned cast turns a negative port into a huge value, so both -1 and 16 are rejected
    // here, before the port is claimed.
    if (static_cast<unsigned>(port) >= 16U) {
        throw std::out_of_range("Port number out of range");
    }
    registerDigitalPort(port);
    platform::mock::core::MockPlatform::instance().init();
}

DigitalSensor::~DigitalSensor() { unregisterDigitalPort(port); }

bool DigitalSensor::read() const {
    return platform::mock::core::MockPlatform::instance().getDigital(static_cast<std::uint8_t>(port));
}

}  // namespace norl::hal::digital
