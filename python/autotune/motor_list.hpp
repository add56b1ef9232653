#pragma once

// Construction of the tuners that work on a list of motors: the native tuner copies the
// list of motor pointers, so the Python side must keep the sequence and every motor that
// was in it alive for as long as the tuner lives, even after the script changes the list.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstddef>
#include <memory>
#include <vector>

#include "norl-hal/src/IMotor.hpp"

namespace tavrin_autotune {

// Call policy: ties every non-None item of argument `Patient` (a sequence) to argument 1,
// the object being built. Like py::keep_alive it runs before the bound function, so for
// a constructor the ties exist before the native constructor runs.
template <std::size_t Patient>
struct keep_alive_items {};

}  // namespace tavrin_autotune

namespace pybind11::detail {

template <std::size_t Patient>
struct process_attribute<tavrin_autotune::keep_alive_items<Patient>>
    : public process_attribute_default<tavrin_autotune::keep_alive_items<Patient>> {
    static void precall(function_call& call) {
        const handle nurse = call.init_self ? call.init_self : call.args[0];
        const handle items = call.args[Patient - 1];
        if (!isinstance<sequence>(items)) {
            return;
        }
        for (const auto item : reinterpret_borrow<sequence>(items)) {
            if (!item.is_none()) {
                keep_alive_impl(nurse, item);
            }
        }
    }
};

}  // namespace pybind11::detail

namespace tavrin_autotune {

using MotorList = std::vector<norl::hal::motor::IMotor*>;

// Registers `__init__(motors)` for a motor-list tuner built by `make` from the converted
// list; the sequence and each motor in it are kept alive by the new tuner.
template <typename Class, typename Make>
void defMotorListInit(pybind11::class_<Class>& cls, Make make, const char* doc) {
    cls.def(pybind11::init([make](const MotorList& motors) { return std::unique_ptr<Class>(make(motors)); }),
            pybind11::arg("motors"), doc, pybind11::keep_alive<1, 2>(), keep_alive_items<2>());
}

}  // namespace tavrin_autotune
