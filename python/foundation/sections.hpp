#pragma once

#include <pybind11/pybind11.h>

// Binding sections of tavrin.foundation, called in this order by its init.
void bindMotionRecords(pybind11::module_& m);
void bindDrive(pybind11::module_& m);
