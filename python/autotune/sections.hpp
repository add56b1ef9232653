#pragma once

#include <pybind11/pybind11.h>

#include "../common/class.hpp"
#include "../common/interpreter_lock.hpp"

// Binding sections of tavrin.autotune, called in this order by its init; each registers its
// records, tuners and functions in the module's registration order.
void bindCharacterize(pybind11::module_& m);         // AxisResult, CharacterizeConfig, DriveCharacterizer
void bindVelocityTune(pybind11::module_& m);         // StepResponseData ... VelocityTuner
void bindMotionTune(pybind11::module_& m);           // MotionTuneResult, MotionTuneConfig, MotionTuner
void bindFirmwarePid(pybind11::module_& m);          // FirmwarePidConfig, FirmwarePidResult, FirmwarePidTuner
void bindFrictionAndFilter(pybind11::module_& m);    // StaticFriction*, VelLpf*
void bindToleranceAndEncoder(pybind11::module_& m);  // Tolerance*, derive_tolerances, EncoderCal*
void bindPipeline(pybind11::module_& m);             // AutoTuneConfig, AutoTuneResult, AutoTuner
