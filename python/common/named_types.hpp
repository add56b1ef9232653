#pragma once

// Argument and result types whose signature lines name a Python class.
//
// pybind11 writes a registered class into a signature line by its Python name, looked up
// when the function is registered; a class that no module has registered yet is written
// under its C++ name. Two helpers keep the lines readable Python:
//
// - shared_arg<T, Name>: a shared object of class T taken from an argument, shown as the
//   Python class that Name spells out. For functions registered before the module that
//   registers T is loaded (tavrin.foundation's Drive takes an IKinematics and an IMU, whose
//   modules import tavrin.foundation). It converts exactly as std::shared_ptr<T> does.
// - object_of<T>: a Python object returned as it is (a wrapper made and tied by the
//   binding itself), shown as the registered class of T.
#include <pybind11/pybind11.h>

#include <memory>
#include <utility>

namespace tavrin_bindings {

template <typename T, typename Name>
struct shared_arg {
    std::shared_ptr<T> ptr;
};

template <typename T>
class object_of : public pybind11::object {
public:
    object_of() = default;
    explicit object_of(pybind11::object obj) : pybind11::object(std::move(obj)) {}
};

}  // namespace tavrin_bindings

namespace pybind11::detail {

template <typename T, typename Name>
struct type_caster<tavrin_bindings::shared_arg<T, Name>> {
    using arg_type = tavrin_bindings::shared_arg<T, Name>;
    PYBIND11_TYPE_CASTER(arg_type, Name::name);

    bool load(handle src, bool convert) {
        make_caster<std::shared_ptr<T>> inner;
        if (!inner.load(src, convert)) {
            return false;
        }
        value.ptr = static_cast<std::shared_ptr<T>&>(inner);
        return true;
    }

    static handle cast(const arg_type& src, return_value_policy policy, handle parent) {
        return make_caster<std::shared_ptr<T>>::cast(src.ptr, policy, parent);
    }
};

template <typename T>
struct handle_type_name<tavrin_bindings::object_of<T>> {
    static constexpr auto name = const_name<T>();
};

}  // namespace pybind11::detail
