#include "sections.hpp"

namespace py = pybind11;

void bindFrictionAndFilter(py::module_& /*m*/) {}
