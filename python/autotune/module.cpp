/*
 * Builds the autotune extension module by calling each section's registration function in turn,
 * after the standard-error setup.
 */
#include <pybind11/pybind11.h>

#include "../common/standard_error.hpp"
#include "sections.hpp"

PYBIND11_MODULE(autotune, m) {
    tavrin_bindings::forget_closed_standard_error();
    m.doc() = "Python bindings for norl-autotune (DriveCharacterizer, VelocityTuner)";

    bindCharacterize(m);
    bindVelocityTune(m);
    bindMotionTune(m);
    bindFirmwarePid(m);
    bindFrictionAndFilter(m);
    bindToleranceAndEncoder(m);
    bindPipeline(m);
}
