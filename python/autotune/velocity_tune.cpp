#include "sections.hpp"

namespace py = pybind11;

void bindVelocityTune(py::module_& /*m*/) {}
