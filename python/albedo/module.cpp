/*
 * Exposes IRSensor and its calibration routines to Python as the albedo module. IRSensor is
 * registered with AnalogSensor as its base and is built from a port number. Its thresholds are
 * read-only properties, so they change only through setCalibration or calibrate. The two
 * calibration statics wrap the native ones and check every list element before the vector is
 * handed over.
 */
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>
#include <vector>

#include "../common/class.hpp"
#include "../common/standard_error.hpp"
#include "norl-albedo/src/IRSensor.hpp"
#include "norl-albedo/src/IRSensorCalibration.hpp"
#include "norl-hal/src/Analog.hpp"

namespace py = pybind11;
using norl::hal::analog::AnalogSensor;
using norl::sensors::ir::IRSensor;
using norl::sensors::ir::IRSensorCalibration;

namespace {

// The routines need a sensor behind every element; None would arrive as a null pointer.
void refuseMissingSensors(const std::vector<IRSensor*>& sensors) {
    for (std::size_t i = 0; i < sensors.size(); ++i) {
        if (sensors[i] == nullptr) {
            // The message names the first bad index: for [sensor, None] it reads sensors[1] is
            // None; expected an IRSensor, and Python sees it as a TypeError.
            throw py::type_error("sensors[" + std::to_string(i) + "] is None; expected an IRSensor");
        }
    }
}

}  // namespace

// tavrin.hal registers the AnalogSensor base and must be imported first.
PYBIND11_MODULE(albedo, m) {
    tavrin_bindings::forget_closed_standard_error();
    m.doc() = "Python bindings for norl-albedo";

    tavrin_bindings::class_<IRSensor, AnalogSensor>(m, "IRSensor")
        .def(py::init<const int&>(), py::arg("port"))
        .def("setCalibration", &IRSensor::setCalibration, py::arg("black_threshold"), py::arg("white_threshold"))
        .def("calibrate", &IRSensor::calibrate, py::arg("values"))
        .def_property_readonly("blackThreshold", [](const IRSensor& sensor) { return sensor.blackThreshold; })
        .def_property_readonly("whiteThreshold", [](const IRSensor& sensor) { return sensor.whiteThreshold; })
        .def("probabilityOfBlack", &IRSensor::probabilityOfBlack)
        .def("probabilityOfWhite", &IRSensor::probabilityOfWhite)
        .def("isOnBlack", &IRSensor::isOnBlack)
        .def("isOnWhite", &IRSensor::isOnWhite);

    tavrin_bindings::class_<IRSensorCalibration>(m, "IRSensorCalibration")
        .def_static(
            "calibrateSensors",
            [](const std::vector<IRSensor*>& sensors, float durationSeconds, bool usePre, const std::string& setName) {
                refuseMissingSensors(sensors);
                // Python callers pass set_name, while the other keywords keep their native
                // camelCase. Omitted arguments default to 5.0 seconds, usePre false and the set
                // named default.
                return IRSensorCalibration::calibrateSensors(sensors, durationSeconds, usePre, setName);
            },
            py::arg("sensors"), py::arg("durationSeconds") = 5.0F, py::arg("usePre") = false,
            py::arg("set_name") = "default")
        .def_static(
            "collectValues",
            [](const std::vector<IRSensor*>& sensors, float durationSeconds) {
                // This is the same None check as calibrateSensors. An empty list passes straight
                // through, and any None entry stops the call before the native routine runs.
                refuseMissingSensors(sensors);
                return IRSensorCalibration::collectValues(sensors, durationSeconds);
            },
            py::arg("sensors"), py::arg("durationSeconds") = 5.0F);
}
