#pragma once

// The Python side of the motor-safety watcher, for the entry point of each module that
// carries one (hal, tandem).
#include <pybind11/pybind11.h>

#include <csignal>

#include "norl-hal/src/MotorSafetyWatcher.hpp"

namespace tavrin_bindings {

inline void attach_motor_safety_watcher() {
    namespace py = pybind11;
    namespace safety = norl::hal::motor::safety;

    // Python keeps its own record of each signal's handler, and code that trusts it puts
    // Python's handler back over the watcher's: asyncio.run restores default_int_handler
    // for SIGINT, and the interpreter resets SIGINT to the default action as it shuts
    // down, before the exit-time stop. While the watcher handles a signal, Python's record
    // says the default action (ending the process, which is what the watcher does after
    // stopping the motors), so neither happens; a handler the program installs itself
    // still takes over.
    py::module_ signal = py::module_::import("signal");
    const py::object defaultAction = signal.attr("SIG_DFL");
    for (const int signum : {SIGINT, SIGTERM}) {
        if (!safety::handlerInstalled(signum) || signal.attr("getsignal")(signum).equal(defaultAction)) {
            continue;
        }
        try {
            signal.attr("signal")(signum, defaultAction);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_ValueError)) {
                throw;
            }
            continue;  // not the main thread: Python's record stays as it is
        }
        safety::reinstallHandler(signum);
    }

    // At exit the motors stop before the daemons started while the module loaded are joined.
    safety::stopMotorsBeforeEarlierExitWork();

    // A child forked by os.fork (a multiprocessing worker) gets a watcher thread of its own.
    py::module_::import("os").attr("register_at_fork")(
        py::arg("after_in_child") = py::cpp_function([] { safety::rearmInForkedChild(); }));
}

}  // namespace tavrin_bindings
