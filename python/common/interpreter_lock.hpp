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
// park such a thread instead: it waits, holding nothing, until the process ends. The
// interpreter decides which threads must go, so the finalising thread itself takes the
// lock as usual.
//
// Nor may a thread build a thread state once the interpreter is finalising: after its end
// the interpreter no longer finds any thread's own state (pybind11's acquire then builds a
// new one), and building one locks runtime structures that are freed by then. A thread that
// comes back from a release takes back the very state it gave up, which release_gil keeps
// for it; the checks before that read only the runtime's mark of finalising, which stays
// set after the end. The process still ends: the exit never waits for a parked thread.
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

namespace interpreter_lock_detail {

// A thread state that this thread gave up in release_gil, to take back.
struct GivenUpState {
    PyThreadState* state = nullptr;
    // Given up while the interpreter was finalising: only the finalising thread holds the
    // lock then, so this is the thread the interpreter keeps.
    bool byFinalisingThread = false;
    GivenUpState* outer = nullptr;  // the release this one is nested in, if any
};

// The innermost state this thread gave up and has not taken back (null while it holds the
// lock, or when it gave up none). Each module has its own: the guards pair within a module.
inline GivenUpState*& innermostGivenUp() {
    static thread_local GivenUpState* innermost = nullptr;
    return innermost;
}

inline void giveUp(GivenUpState& given) {
    given.byFinalisingThread = _Py_IsFinalizing() != 0;
    given.state = PyEval_SaveThread();
    given.outer = std::exchange(innermostGivenUp(), &given);
}

// Takes the lock back with the state given up, or parks the thread that the interpreter
// ends. Should finalising begin after the check here, the interpreter's own check as the lock
// is taken ends the thread (the unwinding caught below); it too reads only the mark, never the
// state, which finalising frees.
inline void takeBack(GivenUpState& given) noexcept {
    innermostGivenUp() = given.outer;
    if (_Py_IsFinalizing() != 0 && !given.byFinalisingThread) {
        park_thread_until_exit();
    }
    try {
        PyEval_RestoreThread(given.state);
    } catch (abi::__forced_unwind&) {
        park_thread_until_exit();
    }
}

// Whether this thread holds the lock, without reading any thread state: the state holding
// the lock is this thread's own. (PyGILState_Check reports true once the interpreter has
// ended.)
inline bool holdsLock() {
    PyThreadState* const holder = _PyThreadState_UncheckedGet();
    return holder != nullptr && holder == PyGILState_GetThisThreadState();
}

}  // namespace interpreter_lock_detail

// Releases the interpreter lock for its scope.
class release_gil {
public:
    release_gil() {
        pybind11::detail::get_internals();  // set up here, with the lock held (as pybind11's guard does)
        interpreter_lock_detail::giveUp(given_);
    }
    ~release_gil() { interpreter_lock_detail::takeBack(given_); }
    release_gil(const release_gil&) = delete;
    release_gil& operator=(const release_gil&) = delete;

private:
    interpreter_lock_detail::GivenUpState given_;
};

// Takes the interpreter lock for its scope, from native code that runs without it. Inside a
// release_gil of this thread, that is the state the release gave up, given up again at the
// end of the scope. Otherwise the thread holds the lock already (a destructor that Python
// runs), or it is a thread that gave up the lock some other way or that Python does not know:
// pybind11's acquire finds or builds its state. Once the interpreter is finalising, such a
// thread is parked instead, unless it holds the lock (the finalising thread). (The bindings
// come here without a release only with the lock held: a thread without either would have to
// sleep through the whole shutdown between the check and pybind11's build to meet the end.)
class acquire_gil {
public:
    acquire_gil() {
        namespace detail = interpreter_lock_detail;
        if (detail::GivenUpState* given = detail::innermostGivenUp(); given != nullptr) {
            detail::takeBack(*given);
            takenBack_ = given;
            return;
        }
        if (_Py_IsFinalizing() != 0 && !detail::holdsLock()) {
            park_thread_until_exit();
        }
        try {
            gil_.emplace();
        } catch (abi::__forced_unwind&) {
            park_thread_until_exit();
        }
    }
    ~acquire_gil() {
        if (takenBack_ != nullptr) {
            interpreter_lock_detail::giveUp(*takenBack_);
        }
    }
    acquire_gil(const acquire_gil&) = delete;
    acquire_gil& operator=(const acquire_gil&) = delete;

private:
    interpreter_lock_detail::GivenUpState* takenBack_ = nullptr;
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
