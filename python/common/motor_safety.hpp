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

    // Python keeps its own record of each signal's handler, and code that trusts that
    // record puts Python's handler back over the watcher's: asyncio.run restores
    // default_int_handler for SIGINT, a library that saves and restores a handler restores
    // what the record said. So while the watcher handles a signal, the record names a
    // function of this module: code that checks for default_int_handler leaves it alone,
    // and code that restores it installs Python's handler with this function, which hands
    // the signal to the watcher and puts the watcher's handler back. A handler the program
    // installs itself still takes over.
    py::module_ signal = py::module_::import("signal");
    const py::object onSignal =
        py::cpp_function([](int signum, const py::object& /*frame*/) { safety::deliverSignal(signum); },
                         py::name("motor_safety_stop"), py::arg("signum"), py::arg("frame"));
    bool recorded = false;
    for (const int signum : {SIGINT, SIGTERM}) {
        if (!safety::handlerInstalled(signum)) {
            continue;
        }
        try {
            signal.attr("signal")(signum, onSignal);  // a signal in between reaches onSignal
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_ValueError)) {
                throw;
            }
            continue;  // not the main thread: the record stays as it is
        }
        safety::reinstallHandler(signum);
        recorded = true;
    }

    // As the interpreter shuts down it puts the default action back for every signal
    // whose record names a function, while motors may still run. Before that (Python's
    // exit callbacks run earlier), the record becomes "ignore", which the interpreter
    // leaves in place, and the watcher's handler is put back at once. (Recording it
    // briefly sets the ignore action itself: a signal in that instant is lost, the
    // process exits normally and the motors stop at exit; with the default action there
    // it would end the process with the motors running.)
    if (recorded) {
        py::module_::import("atexit").attr("register")(py::cpp_function([signal, onSignal]() {
            for (const int signum : {SIGINT, SIGTERM}) {
                if (signal.attr("getsignal")(signum).is(onSignal)) {
                    signal.attr("signal")(signum, signal.attr("SIG_IGN"));
                    safety::reinstallHandler(signum);
                }
            }
        }));
    }

    // At exit the motors stop before the daemons started while the module loaded are joined.
    safety::stopMotorsBeforeEarlierExitWork();

    // A child forked by os.fork (a multiprocessing worker) gets a watcher thread of its own.
    py::module_::import("os").attr("register_at_fork")(
        py::arg("after_in_child") = py::cpp_function([] { safety::rearmInForkedChild(); }));
}

}  // namespace tavrin_bindings
