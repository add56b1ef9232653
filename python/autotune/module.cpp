#include <pybind11/pybind11.h>

#include "sections.hpp"

PYBIND11_MODULE(autotune, m) {
    m.doc() = "Python bindings for norl-autotune (DriveCharacterizer, VelocityTuner)";

    bindCharacterize(m);
    bindVelocityTune(m);
    bindMotionTune(m);
    bindFirmwarePid(m);
    bindFrictionAndFilter(m);
    bindToleranceAndEncoder(m);
    bindPipeline(m);
}
