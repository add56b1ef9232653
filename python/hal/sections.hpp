#pragma once

#include <pybind11/pybind11.h>

// Each binding section of tavrin.hal registers its classes on the module.
void init_motor(pybind11::module_& m);
void init_odometry(pybind11::module_& m);
