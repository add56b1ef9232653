#include "sections.hpp"

namespace py = pybind11;

void bindCharacterize(py::module_& /*m*/) {}
