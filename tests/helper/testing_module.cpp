// Test-only access to the process's mock platform from pytest. Never installed.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>

#include "norl-hal/src/Motor.hpp"
#include "norl-platforms/mock/core/MockPlatform.hpp"

namespace py = pybind11;
using platform::mock::core::MockPlatform;

PYBIND11_MODULE(_tavrin_testing, m) {
    m.def("motor_state", [](std::uint8_t port) {
        const auto s = MockPlatform::instance().motorState(port);
        return py::make_tuple(static_cast<int>(s.dir), s.value, s.position, s.bemf);
    });
    m.def("servo_state", [](std::uint8_t port) {
        const auto s = MockPlatform::instance().servoState(port);
        return py::make_tuple(static_cast<int>(s.mode), s.position);
    });
    m.def("update", []() { return MockPlatform::instance().update(); });
    m.def("set_analog_value", [](std::uint8_t port, std::uint16_t value) {
        MockPlatform::instance().setAnalogValue(port, value);
    });
    m.def("set_digital_value", [](std::uint8_t port, bool on) { MockPlatform::instance().setDigitalValue(port, on); });
    m.def("set_imu_values", [](float gx, float gy, float gz, float ax, float ay, float az, float mx, float my,
                               float mz) { MockPlatform::instance().setIMUValues(gx, gy, gz, ax, ay, az, mx, my, mz); });
    m.def("motor_port_in_use", [](int port) { return norl::hal::motor::Motor::registry_.contains(port); });
    m.def("platform_address", []() { return reinterpret_cast<std::uintptr_t>(&MockPlatform::instance()); });
}
