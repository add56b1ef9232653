#pragma once

// The interpreter lock around native work that runs without it (the tuning engine), for
// every binding that releases the lock: use these in place of pybind11's gil guards.
//
// A daemon thread may still be inside such a call when the interpreter shuts down. Once
// the interpreter is finalising, CPython ends every other thread that tries to take the
// lock by unwinding its stack (pthread_exit). pybind11's guards take the lock back in a
// destructor that may not throw, so that unwinding aborts the process ("terminate called
// without an active exception"), skipping the exit work that stops the motors; and an
// unwinding that gets further would release Python objects without the lock. These guards
// catch that unwinding where the lock is taken and park the thread instead: it waits,
// holding nothing, until the process ends. The interpreter decides which threads must
// go, so the finalising thread itself takes the lock as usual.
#include <pybind11/pybind11.h>

#include <cxxabi.h>
#include <unistd.h>

#include <optional>
#include <utility>

namespace tavrin_bindings {

// Blocks the calling thread until the process ends.
[[noreturn]] inline void park_thread_until_exit() noexcept {
    for (;;) {
        pause();
    }
}

// Releases the interpreter lock for its scope.
class release_gil {
public:
    release_gil() {
        pybind11::detail::get_internals();  // set up here, with the lock held (as pybind11's guard does)
        state_ = PyEval_SaveThread();
    }
    ~release_gil() {
        try {
            PyEval_RestoreThread(state_);
        } catch (abi::__forced_unwind&) {
            park_thread_until_exit();
        }
    }
    release_gil(const release_gil&) = delete;
    release_gil& operator=(const release_gil&) = delete;

private:
    PyThreadState* state_ = nullptr;
};

// Takes the interpreter lock for its scope, from native code that runs without it.
class acquire_gil {
public:
    acquire_gil() {
        try {
            gil_.emplace();
        } catch (abi::__forced_unwind&) {
            park_thread_until_exit();
        }
    }
    acquire_gil(const acquire_gil&) = delete;
    acquire_gil& operator=(const acquire_gil&) = delete;

private:
    std::optional<pybind11::gil_scoped_acquire> gil_;
};

// Calls a Python callable with the lock held (see acquire_gil). Python code may give the
// lock up while it runs and be ended when it tries to take it back: that thread is parked
// as well, before anything on its stack is released.
template <typename... Args>
pybind11::object call_python(const pybind11::handle& callable, Args&&... args) {
    const pybind11::tuple arguments = pybind11::make_tuple(std::forward<Args>(args)...);
    PyObject* result = nullptr;
    try {
        result = PyObject_Call(callable.ptr(), arguments.ptr(), nullptr);
    } catch (abi::__forced_unwind&) {
        park_thread_until_exit();
    }
    if (result == nullptr) {
        throw pybind11::error_already_set();
    }
    return pybind11::reinterpret_steal<pybind11::object>(result);
}

}  // namespace tavrin_bindings
