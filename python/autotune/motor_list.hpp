#pragma once

// Construction of the tuners that work on a list of motors: the native tuner copies the
// list of motor pointers, so the Python side must keep the sequence and every motor that
// was in it alive for as long as the tuner lives, even after the script changes the list.
//
// The sequence is read once. A sequence may make its items on access (a
// collections.abc.Sequence whose __getitem__ builds a new motor each time), so the objects
// kept alive are exactly the ones whose native motors went into the list.
#include <pybind11/pybind11.h>

#include <memory>
#include <utility>
#include <vector>

#include "norl-hal/src/IMotor.hpp"

namespace tavrin_autotune {

using MotorList = std::vector<norl::hal::motor::IMotor*>;

// A motor-list argument: the native motors and the Python objects they belong to.
struct MotorSequence {
    MotorList motors;
    std::vector<pybind11::object> owners;  // the sequence itself, then every item that is not None
};

}  // namespace tavrin_autotune

namespace pybind11::detail {

// Takes what a list[IMotor] argument takes: any sequence but str and bytes, of motors or None.
template <>
struct type_caster<tavrin_autotune::MotorSequence> {
    using Motor = make_caster<norl::hal::motor::IMotor*>;

    PYBIND11_TYPE_CASTER(tavrin_autotune::MotorSequence, const_name("list[") + Motor::name + const_name("]"));

    bool load(handle src, bool convert) {
        if (!isinstance<sequence>(src) || isinstance<bytes>(src) || isinstance<str>(src)) {
            return false;
        }
        tavrin_autotune::MotorSequence loaded;
        loaded.owners.push_back(reinterpret_borrow<object>(src));
        for (const auto entry : reinterpret_borrow<sequence>(src)) {
            const object item = entry;  // one access per index
            Motor motor;
            if (!motor.load(item, convert)) {
                return false;
            }
            loaded.motors.push_back(cast_op<norl::hal::motor::IMotor*>(motor));
            if (!item.is_none()) {
                loaded.owners.push_back(reinterpret_borrow<object>(item));
            }
        }
        value = std::move(loaded);
        return true;
    }
};

}  // namespace pybind11::detail

namespace tavrin_autotune {

// Registers `__init__(motors)` for a motor-list tuner built by `make` from the converted
// list. The new tuner keeps the sequence and each motor converted from it alive; the ties
// are made before the native constructor runs.
template <typename Class, typename Make>
void defMotorListInit(pybind11::class_<Class>& cls, Make make, const char* doc) {
    namespace detail = pybind11::detail;
    cls.def(
        "__init__",
        [make](detail::value_and_holder& v_h, const MotorSequence& motors) {
            const pybind11::handle self(reinterpret_cast<PyObject*>(v_h.inst));
            for (const pybind11::object& owner : motors.owners) {
                detail::keep_alive_impl(self, owner);
            }
            detail::initimpl::construct<pybind11::class_<Class>>(v_h, std::unique_ptr<Class>(make(motors.motors)),
                                                                 false);
        },
        detail::is_new_style_constructor(), pybind11::arg("motors"), doc);
}

}  // namespace tavrin_autotune
