#pragma once

#include <pybind11/pybind11.h>

#include "foundation/logging.hpp"

namespace tavrin_bindings {

// A program started with standard error closed gets sys.__stderr__ None from Python, and
// descriptor 2 goes to the first file the program opens, which may have happened before the
// library loaded. The log then writes nowhere. Call first in every module's initialisation.
inline void forget_closed_standard_error() {
    if (PySys_GetObject("__stderr__") == Py_None) {  // borrowed; null when sys has no such name
        logging::forget_standard_error();
    }
}

}  // namespace tavrin_bindings
