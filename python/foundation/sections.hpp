#pragma once

#include <pybind11/pybind11.h>

#include "../common/class.hpp"

#include <string>

// Binding sections of tavrin.foundation, called in this order by its init.
void bindMotionRecords(pybind11::module_& m);
void bindDrive(pybind11::module_& m);

// A float as Python's repr() writes it (shortest text that reads back to the same value),
// for the records' __repr__ texts.
inline std::string reprFloat(double value) { return pybind11::repr(pybind11::float_(value)).cast<std::string>(); }
