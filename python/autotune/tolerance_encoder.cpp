#include "sections.hpp"

namespace py = pybind11;

void bindToleranceAndEncoder(py::module_& /*m*/) {}
