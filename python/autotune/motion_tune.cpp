#include "sections.hpp"

namespace py = pybind11;

void bindMotionTune(py::module_& /*m*/) {}
