// The motor port registry; the motor itself lives in the mock platform's motor code.
#include "norl-hal/src/Motor.hpp"


namespace norl::hal::motor {
namespace {
constexpr const char* kSource = "modules/norl-hal/src/Motor";
}

PortRegistry Motor::registry_;

void Motor::registerMotorPort(int port) { registry_.registerPort(port, "Motor", kSource); }

void Motor::unregisterMotorPort(int port) { registry_.release(port); }

}  // namespace norl::hal::motor
