#pragma once

// The class binder every tavrin module uses in place of pybind11::class_.
//
// Methods given as member-function pointers are bound through a lambda that takes self
// by reference. pybind11 converts the self of a member-function pointer from a pointer,
// which may be null, so `Motor.brake(None)` would run on a null object; a reference
// refuses None with TypeError. The self type stays the bound class, so the generated
// signatures do not change.
//
// Objects made by `Class.__new__(Class)` and never initialised are refused as well:
// pybind11 gives such an object raw, unconstructed memory on first use; here it gets
// none, and the call fails with TypeError like any other unconvertible argument.
#include <pybind11/pybind11.h>

#include <type_traits>
#include <typeinfo>
#include <utility>

#include "shared_holders.hpp"

namespace tavrin_bindings {

namespace detail {

// Anything that is not a member-function pointer passes through unchanged.
template <typename Self, typename F>
decltype(auto) selfByReference(F&& f) {
    return std::forward<F>(f);
}

#define TAVRIN_SELF_BY_REFERENCE(CONST, NOEXCEPT)                                                \
    template <typename Self, typename R, typename C, typename... A>                              \
    auto selfByReference(R (C::*f)(A...) CONST NOEXCEPT) {                                       \
        return [f](CONST Self& self, A... args) -> R { return (self.*f)(std::forward<A>(args)...); }; \
    }
TAVRIN_SELF_BY_REFERENCE(, )
TAVRIN_SELF_BY_REFERENCE(const, )
TAVRIN_SELF_BY_REFERENCE(, noexcept)
TAVRIN_SELF_BY_REFERENCE(const, noexcept)
#undef TAVRIN_SELF_BY_REFERENCE

inline void* noStorageForUninitialised(std::size_t) { return nullptr; }

}  // namespace detail

// Objects of the registered type T that no constructor initialised are refused on use.
template <typename T>
void refuse_uninitialised() {
    if (auto* info = pybind11::detail::get_type_info(typeid(T))) {
        info->operator_new = &detail::noStorageForUninitialised;
    }
}

// The same for an enumeration, whose own `name` and `__str__` take any object as self and
// fail on None with AttributeError: these wrappers convert self to the enumeration first,
// then give the same texts.
template <typename E>
void refuse_foreign_self(pybind11::enum_<E>& e) {
    refuse_uninitialised<E>();
    pybind11::object name = e.attr("name").attr("fget");
    pybind11::object str = e.attr("__str__");
    e.def_property_readonly("name", [name](E value) { return pybind11::str(name(pybind11::cast(value))); });
    // Assigned, not def'd: def would add an overload beside the original, which takes None.
    e.attr("__str__") = pybind11::cpp_function([str](E value) { return pybind11::str(str(pybind11::cast(value))); },
                                               pybind11::name("__str__"), pybind11::is_method(e));
}

template <typename T, typename... Options>
class class_ : public pybind11::class_<T, Options...> {
    using base = pybind11::class_<T, Options...>;

public:
    template <typename... Extra>
    class_(pybind11::handle scope, const char* name, const Extra&... extra) : base(scope, name, extra...) {
        refuse_uninitialised<T>();
    }

#define TAVRIN_FORWARD(NAME)                                                       \
    template <typename... Args>                                                    \
    class_& NAME(Args&&... args) {                                                 \
        base::NAME(detail::selfByReference<T>(std::forward<Args>(args))...);       \
        return *this;                                                              \
    }
    TAVRIN_FORWARD(def)
    TAVRIN_FORWARD(def_property)
    TAVRIN_FORWARD(def_property_readonly)
    TAVRIN_FORWARD(def_readonly)
    TAVRIN_FORWARD(def_static)
#undef TAVRIN_FORWARD

    // As pybind11's def_readwrite, with the setter's argument named `value` in its
    // signature line (pybind11 leaves it unnamed, "arg0").
    template <typename C, typename D, typename... Extra>
    class_& def_readwrite(const char* name, D C::*pm, const Extra&... extra) {
        static_assert(std::is_same<C, T>::value || std::is_base_of<C, T>::value,
                      "def_readwrite() requires a class member (or base class member)");
        pybind11::cpp_function fget([pm](const T& c) -> const D& { return c.*pm; }, pybind11::is_method(*this));
        pybind11::cpp_function fset([pm](T& c, const D& value) { c.*pm = value; }, pybind11::is_method(*this),
                                    pybind11::arg("value"));
        base::def_property(name, fget, fset, pybind11::return_value_policy::reference_internal, extra...);
        return *this;
    }
};

}  // namespace tavrin_bindings
