/*
 * Registers three port-addressed device classes on the hal module: an analog sensor and a digital
 * sensor, each with read() and a read-only port, and a servo with position control, enable and
 * disable. Every constructor takes only the port number.
 */
#include <pybind11/pybind11.h>

#include "norl-hal/src/Analog.hpp"
#include "norl-hal/src/Digital.hpp"
#include "norl-hal/src/Servo.hpp"
#include "sections.hpp"

namespace py = pybind11;
using norl::hal::analog::AnalogSensor;
using norl::hal::digital::DigitalSensor;
using norl::hal::servo::Servo;

// Registered globally: the albedo module's IR sensor derives from it, and read()
// dispatches to the derived sensor's own implementation.
void init_analog(py::module_& m) {
    tavrin_bindings::class_<AnalogSensor>(m, "AnalogSensor")
        .def(py::init<int>(), py::arg("port"))
        .def("read", &AnalogSensor::read)
        .def_property_readonly("port", &AnalogSensor::getPort);
}

void init_digital(py::module_& m) {
    tavrin_bindings::class_<DigitalSensor>(m, "DigitalSensor")
        .def(py::init<int>(), py::arg("port"))
        .def("read", &DigitalSensor::read)
        .def_property_readonly("port", &DigitalSensor::getPort);
}

void init_servo(py::module_& m) {
    // fully_disable_all is bound as static, so it is called on the class and takes no port;
    // set_smooth_position uses easing 3 when the caller omits it.
    tavrin_bindings::class_<Servo>(m, "Servo")
        .def(py::init<int>(), py::arg("port"))
        .def("set_position", &Servo::setPosition, py::arg("position"))
        .def("get_position", &Servo::getPosition)
        .def("enable", &Servo::enable)
        .def("disable", &Servo::disable)
        .def_property_readonly("port", &Servo::getPort)
        .def_static("fully_disable_all", &Servo::fullyDisableAll)
        .def("set_smooth_position", &Servo::setSmoothPosition, py::arg("target_deg"), py::arg("speed_deg_per_sec"),
             py::arg("easing") = 3);
}
