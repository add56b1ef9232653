// tavrin.kinematics: the chassis-kinematics interface, driven from Python.
#include <pybind11/pybind11.h>

#include <memory>

#include "../common/standard_error.hpp"
#include "bindings.hpp"
#include "foundation/records.hpp"
#include "norl-kinematics/IKinematics.hpp"

namespace py = pybind11;
using norl::kinematics::IKinematics;

PYBIND11_MODULE(kinematics, m) {
    tavrin_bindings::forget_closed_standard_error();
    m.doc() = "Python bindings for norl-kinematics";

    // IMotor and Motor are registered there.
    py::module_::import("tavrin.hal");

    tavrin_bindings::class_<IKinematics, std::shared_ptr<IKinematics>> cls(m, "IKinematics");
    cls.def("wheel_count", &IKinematics::wheelCount)
        .def("apply_command", &IKinematics::applyCommand, py::arg("cmd"), py::arg("dt"))
        .def("estimate_state", &IKinematics::estimateState)
        .def("hard_stop", &IKinematics::hardStop)
        .def("apply_power_command", &IKinematics::applyPowerCommand, py::arg("direction"), py::arg("power_percent"),
             tavrin_bindings::kApplyPowerDoc)
        .def("supports_lateral_motion", &IKinematics::supportsLateralMotion,
             "Query whether the drivetrain can strafe sideways (vy motion)");
    tavrin_bindings::defMotorsProperty(cls);
}
