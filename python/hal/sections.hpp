#pragma once

#include <pybind11/pybind11.h>

#include "../common/class.hpp"

// Each binding section of tavrin.hal registers its classes on the module.
void init_imu(pybind11::module_& m);
void init_analog(pybind11::module_& m);
void init_digital(pybind11::module_& m);
void init_motor(pybind11::module_& m);
void init_servo(pybind11::module_& m);
void init_odometry(pybind11::module_& m);
void init_platform(pybind11::module_& m);
void init_heartbeat(pybind11::module_& m);
