#include "sections.hpp"

namespace py = pybind11;

void bindPipeline(py::module_& /*m*/) {}
