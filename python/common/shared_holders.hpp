#pragma once

// Arguments taken as shared objects (std::shared_ptr) of the types that tavrin registers with a
// shared holder. An object made by `Class.__new__(Class)` and never initialised has no holder
// to share: pybind11's own caster raises RuntimeError for it; this one refuses the argument,
// so the call fails with the TypeError of any other unconvertible argument (or tries the next
// overload). Every binding file sees these casters through class.hpp.
#include <pybind11/pybind11.h>

#include <memory>

#include "norl-kinematics/DifferentialKinematics.hpp"
#include "norl-kinematics/IKinematics.hpp"
#include "norl-odometry/IOdometry.hpp"
#include "norl-platforms/mock/imu/src/MPU9250.hpp"

namespace tavrin_bindings::detail {

template <typename T>
class initialised_holder_caster : public pybind11::detail::copyable_holder_caster<T, std::shared_ptr<T>> {
public:
    bool load(pybind11::handle src, bool convert) {
        try {
            return pybind11::detail::copyable_holder_caster<T, std::shared_ptr<T>>::load(src, convert);
        } catch (const pybind11::cast_error&) {
            return false;  // an instance without a holder
        }
    }
};

}  // namespace tavrin_bindings::detail

#define TAVRIN_SHARED_HOLDER(T)                            \
    template <>                                            \
    class type_caster<std::shared_ptr<T>>                  \
        : public tavrin_bindings::detail::initialised_holder_caster<T> {};

namespace pybind11::detail {
TAVRIN_SHARED_HOLDER(norl::hal::imu::IMU)
TAVRIN_SHARED_HOLDER(norl::kinematics::IKinematics)
TAVRIN_SHARED_HOLDER(norl::kinematics::differential::DifferentialKinematics)
TAVRIN_SHARED_HOLDER(norl::odometry::IOdometry)
}  // namespace pybind11::detail

#undef TAVRIN_SHARED_HOLDER
