// The motor port registry; the motor itself lives in the mock platform's motor code.
#include "norl-hal/src/Motor.hpp"

#include "foundation/logging.hpp"

namespace norl::hal::motor {
namespace {
constexpr const char* kSource = "modules/norl-hal/src/Motor";
}

PortRegistry Motor::registry_;

void Motor::registerMotorPort(int port) {
    if (!registry_.acquire(port)) {
        logging::warn(kSource, "Motor port {} is already in use!", port);
    }
}

void Motor::unregisterMotorPort(int port) { registry_.release(port); }

}  // namespace norl::hal::motor
