/*
 * Each sensor checks its port, holds it in a registry shared by all AnalogSensor objects until its
 * destructor releases it, and initialises the mock platform that serves every read.
 */
#include "norl-hal/src/Analog.hpp"

#include <stdexcept>

#include "norl-platforms/mock/core/MockPlatform.hpp"

namespace norl::hal::analog {
namespace {
constexpr const char* kSource = "modules/norl-hal/src/Analog";
}

PortRegistry AnalogSensor::registry_;

void AnalogSensor::registerAnalogPort(int port) { registry_.registerPort(port, "Analog", kSource); }

void AnalogSensor::unregisterAnalogPort(int port) { registry_.release(port); }

AnalogSensor::AnalogSensor(int port) : port(port) {
    // Cast to unsigned, a negative port wraps to a huge value, so one test rejects both ends
    // before anything is claimed.
    if (static_cast<unsigned>(port) >= 6U) {
        throw std::out_of_range("Port number out of range");
    }
    registerAnalogPort(port);
    platform::mock::core::MockPlatform::instance().init();
}

AnalogSensor::~AnalogSensor() { unregisterAnalogPort(port); }

int AnalogSensor::read() const {
    return platform::mock::core::MockPlatform::instance().getAnalog(static_cast<std::uint8_t>(port));
}

}  // namespace norl::hal::analog
