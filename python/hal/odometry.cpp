/*
 * Exposes the odometry interface under a shared-pointer holder, so one odometry object can be held
 * by several owners, and the record it reports for distance from origin. The record has no bound
 * constructor and read-only fields, so Python obtains it only from get_distance_from_origin.
 */
#include <pybind11/pybind11.h>

#include <memory>
#include <string>

#include "foundation/records.hpp"
#include "norl-odometry/IOdometry.hpp"
#include "sections.hpp"

namespace py = pybind11;
using norl::odometry::DistanceFromOrigin;
using norl::odometry::IOdometry;

void init_odometry(py::module_& m) {
    tavrin_bindings::class_<DistanceFromOrigin>(m, "DistanceFromOrigin")
        .def_readonly("forward", &DistanceFromOrigin::forward)
        .def_readonly("lateral", &DistanceFromOrigin::lateral)
        .def_readonly("straight_line", &DistanceFromOrigin::straight_line)
        .def("__repr__", [](const DistanceFromOrigin& d) {
            // std::to_string prints six decimals, so a forward distance of 0.5 shows as
            // forward=0.500000, unlike the shortest-form floats of the foundation records.
            return "DistanceFromOrigin(forward=" + std::to_string(d.forward) + ", lateral=" +
                   std::to_string(d.lateral) + ", straight_line=" + std::to_string(d.straight_line) + ")";
        });

    tavrin_bindings::class_<IOdometry, std::shared_ptr<IOdometry>>(m, "IOdometry")
        .def("update", &IOdometry::update, py::arg("dt"))
        .def("get_pose", &IOdometry::getPose)
        .def("get_distance_from_origin", &IOdometry::getDistanceFromOrigin)
        .def("get_heading", &IOdometry::getHeading)
        .def("get_heading_error", &IOdometry::getHeadingError, py::arg("target_heading_rad"))
        .def("get_absolute_heading", &IOdometry::getAbsoluteHeading)
        .def("get_path_length", &IOdometry::getPathLength)
        .def("reset", &IOdometry::reset);
}
