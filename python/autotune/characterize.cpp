/*
 * Registers the drive-characterization types for the autotune module. AxisResult is read-only and
 * has a repr. CharacterizeConfig is freely editable. DriveCharacterizer is built from a drive and
 * an odometry source that stay alive as long as it does. Both measuring methods copy the config
 * while holding the interpreter lock, then release the lock for the whole native run.
 */
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <map>
#include <string>
#include <vector>

#include "norl-autotune/src/characterize_drive.hpp"
#include "repr_number.hpp"
#include "sections.hpp"

namespace py = pybind11;

using norl::autotune::AxisResult;
using norl::autotune::CharacterizeConfig;
using norl::autotune::DriveCharacterizer;

void bindCharacterize(py::module_& m) {
    tavrin_bindings::class_<AxisResult>(m, "AxisResult")
        .def(py::init<>())
        .def_readonly("max_velocity", &AxisResult::max_velocity, "Peak velocity at full power (m/s or rad/s).")
        .def_readonly("acceleration", &AxisResult::acceleration,
                      "Acceleration from 10%%–90%% of max velocity (m/s² or rad/s²).")
        .def_readonly("deceleration", &AxisResult::deceleration,
                      "Deceleration from 90%%–10%% during coast-down (m/s² or rad/s²).")
        .def("__repr__", [](const AxisResult& self) {
            // Builds AxisResult(max_velocity=..., acceleration=..., deceleration=...) with each
            // float rendered by reprNumber.
            return "AxisResult(max_velocity=" + reprNumber(self.max_velocity) +
                   ", acceleration=" + reprNumber(self.acceleration) +
                   ", deceleration=" + reprNumber(self.deceleration) + ")";
        });

    tavrin_bindings::class_<CharacterizeConfig>(m, "CharacterizeConfig")
        .def(py::init<>())
        .def_readwrite("power_percent", &CharacterizeConfig::power_percent, "Raw PWM percentage (1–100).")
        .def_readwrite("trials", &CharacterizeConfig::trials, "Number of trials per axis; median is taken.")
        .def_readwrite("accel_timeout", &CharacterizeConfig::accel_timeout,
                       "Maximum seconds to wait for the acceleration phase.")
        .def_readwrite("decel_timeout", &CharacterizeConfig::decel_timeout,
                       "Maximum seconds to record the coast-down phase.")
        .def_readwrite("sample_hz", &CharacterizeConfig::sample_hz, "Position sampling rate in Hz (default 500).");

    tavrin_bindings::class_<DriveCharacterizer>(m, "DriveCharacterizer")
        .def(py::init([](norl::drive::Drive& drive, norl::odometry::IOdometry& odometry) {
                 // The keep_alive<1, 2> and keep_alive<1, 3> policies tie the Python drive and
                 // odometry objects to the new characterizer, so neither is freed while it exists.
                 return std::make_unique<DriveCharacterizer>(drive, odometry);
             }),
             py::arg("drive"), py::arg("odometry"), py::keep_alive<1, 2>(), py::keep_alive<1, 3>(),
             "Construct a DriveCharacterizer.\n\nParameters\n----------\ndrive : Drive\n    Chassis drive "
             "controller.\nodometry : IOdometry\n    Odometry source.\n")
        .def(
            "characterize_axis",
            [](const DriveCharacterizer& self, const std::string& axis, const CharacterizeConfig& cfg) {
                // The copy has to happen before release below: once the lock is dropped, Python
                // threads can run and write fields of cfg.
                const CharacterizeConfig settings = cfg;  // another thread may change cfg meanwhile
                // The guard lives until the lambda returns, so the lock is back before the
                // returned AxisResult is turned into a Python object.
                tavrin_bindings::release_gil release;
                return self.characterizeAxis(axis, settings);
            },
            py::arg("axis"), py::arg("cfg"),
            "Characterize a single axis (\"forward\", \"lateral\", or \"angular\").\n\nReleases the GIL for the "
            "full sampling loop.\n\nReturns\n-------\nAxisResult\n    Median max_velocity, acceleration, and "
            "deceleration.")
        .def(
            "characterize",
            [](const DriveCharacterizer& self, const std::vector<std::string>& axes, const CharacterizeConfig& cfg) {
                // The list conversion already builds a fresh vector for axes, so only the bound
                // config object needs a private copy.
                const CharacterizeConfig settings = cfg;
                tavrin_bindings::release_gil release;
                // The result is converted to a Python object only after the guard is destroyed and
                // the lock is held again.
                return self.characterize(axes, settings);
            },
            py::arg("axes"), py::arg("cfg"),
            "Characterize multiple axes in sequence.\n\nReleases the GIL for the full sampling loop.\n\nReturns\n"
            "-------\ndict[str, AxisResult]\n    Map from axis name to AxisResult.");
}
