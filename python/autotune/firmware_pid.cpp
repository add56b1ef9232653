#include "sections.hpp"

namespace py = pybind11;

void bindFirmwarePid(py::module_& /*m*/) {}
