#pragma once

// Binding pieces that tavrin.kinematics and tavrin.tandem register alike.
#include <pybind11/pybind11.h>

#include "../common/class.hpp"
#include <pybind11/stl.h>

#include <vector>

#include "norl-hal/src/IMotor.hpp"
#include "norl-kinematics/IKinematics.hpp"

namespace tavrin_bindings {

inline constexpr const char* kApplyPowerDoc = "Command motors at raw open-loop power using kinematics for direction";
inline constexpr const char* kMotorsDoc = "List of motors managed by this kinematics model";

// The wheel motors as their existing Python wrappers where there are any; a new wrapper
// refers to the motor and keeps the kinematics object alive (the property's default
// reference_internal policy).
template <typename Class>
void defMotorsProperty(Class& cls) {
    cls.def_property_readonly(
        "motors", [](norl::kinematics::IKinematics& kin) { return kin.getMotors(); }, kMotorsDoc);
}

}  // namespace tavrin_bindings
