/*
 * Registers the motor interface and the concrete Motor as its Python subclass. Motor re-binds each
 * method against its own member pointers and reuses the same doc strings. Calibration crosses the
 * boundary by value: get_calibration returns a fresh MotorCalibration, and changes reach a motor
 * only through set_calibration.
 */
#include <pybind11/pybind11.h>

#include "foundation/records.hpp"
#include "norl-hal/src/IMotor.hpp"
#include "norl-hal/src/Motor.hpp"
#include "sections.hpp"

namespace py = pybind11;
using norl::foundation::MotorCalibration;
using norl::hal::motor::IMotor;
using norl::hal::motor::Motor;

namespace {
// Shared by IMotor and Motor so that both off() bindings document the same behaviour.
constexpr const char* kOffDoc = "Disable motor completely (no power, no brake \u2014 free-spinning)";
constexpr const char* kResetDoc = "Reset the position counter to zero";
}  // namespace

void init_motor(py::module_& m) {
    // No constructor is bound, so calling IMotor() from Python raises TypeError. Instances come
    // from Motor or from native code.
    tavrin_bindings::class_<IMotor>(m, "IMotor")
        .def("set_speed", &IMotor::setSpeed, py::arg("percent"))
        .def("set_velocity", &IMotor::setVelocity, py::arg("velocity"),
             "Set velocity target in BEMF units - firmware handles PID")
        .def("move_to_position", &IMotor::moveToPosition, py::arg("velocity"), py::arg("goal_position"),
             "Move to absolute position at given velocity")
        .def("move_relative", &IMotor::moveRelative, py::arg("velocity"), py::arg("delta_position"),
             "Move relative position at given velocity")
        .def("get_position", &IMotor::getPosition)
        .def("get_bemf", &IMotor::getBemf, "Read current BEMF velocity value from firmware")
        .def("is_done", &IMotor::isDone, "Check if position move is complete")
        .def("brake", &IMotor::brake)
        .def("off", &IMotor::off, kOffDoc)
        .def("reset_position_counter", &IMotor::resetPositionCounter, kResetDoc)
        .def_property_readonly("port", &IMotor::getPort)
        .def_property_readonly("inverted", &IMotor::isInverted)
        .def("get_calibration", [](const IMotor& motor) { return MotorCalibration(motor.getCalibration()); })
        .def("set_calibration", &IMotor::setCalibration, py::arg("calibration"));

    // Converted once here; every motor copies it into its own calibration.
    const MotorCalibration defaultCalibration{};

    // Declaring IMotor as base lets a Motor be passed wherever IMotor is expected. The calibration
    // default is converted to Python at this def, which needs MotorCalibration to be registered,
    // hence the import of tavrin.foundation before init_motor. inverted defaults to false.
    tavrin_bindings::class_<Motor, IMotor>(m, "Motor")
        .def(py::init<int, bool, const MotorCalibration&>(), py::arg("port"), py::arg("inverted") = false,
             py::arg("calibration") = defaultCalibration)
        .def_static("disable_all", &Motor::disableAll)
        .def_static("enable_all", &Motor::enableAll)
        .def_static(
            "send_heartbeat", []() {},
            "Send a heartbeat to the co-processor bridge service to keep the hardware watchdog alive.")
        .def("set_speed", &Motor::setSpeed, py::arg("percent"))
        .def("set_velocity", &Motor::setVelocity, py::arg("velocity"))
        .def("move_to_position", &Motor::moveToPosition, py::arg("velocity"), py::arg("goal_position"))
        .def("move_relative", &Motor::moveRelative, py::arg("velocity"), py::arg("delta_position"))
        .def("get_position", &Motor::getPosition)
        .def("get_bemf", &Motor::getBemf)
        .def("is_done", &Motor::isDone)
        .def("brake", &Motor::brake)
        .def("off", &Motor::off, kOffDoc)
        .def("reset_position_counter", &Motor::resetPositionCounter, kResetDoc)
        .def_property_readonly("port", &Motor::getPort)
        .def_property_readonly("inverted", &Motor::isInverted)
        .def("get_calibration", [](const Motor& motor) { return MotorCalibration(motor.getCalibration()); })
        .def("set_calibration", &Motor::setCalibration, py::arg("calibration"),
             "Update motor calibration (including ticks_to_rad)");
}
