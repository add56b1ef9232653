#pragma once

// The Python side of the motor-safety watcher, for the entry point of each module that
// carries one (hal, tandem).
#include <pybind11/pybind11.h>

#include <dlfcn.h>
#include <execinfo.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "foundation/logging.hpp"
#include "interpreter_lock.hpp"
#include "norl-hal/src/MotorSafetyWatcher.hpp"

namespace tavrin_bindings {
namespace motor_safety_detail {

namespace py = pybind11;

// The stop as one of multiprocessing's finalizers. Its priority is below any other: the
// worker's own finalizers (queues flushed, pools closed) run first, as Python's exit work
// runs before the stop at a normal exit.
inline void stopWhenThisWorkerEnds(py::handle util, py::handle stop) {
    util.attr("Finalize")(py::none(), stop, py::arg("exitpriority") = INT_MIN);
}

// A worker that multiprocessing starts by fork or forkserver ends with os._exit, which
// skips every exit handler; multiprocessing runs its finalizers just before. So the stop
// becomes one of them in every such worker: in children forked from here on (a worker
// clears the finalizers it inherits, then runs the after-fork work registered with
// multiprocessing, which registers the stop afresh), and at once when this module is
// being loaded inside a worker. Nothing happens unless multiprocessing is loaded already.
inline void stopMotorsInMultiprocessingWorkers() {
    PyObject* const util = PyDict_GetItemString(PyImport_GetModuleDict(), "multiprocessing.util");
    if (util == nullptr) {
        return;
    }
    // Never freed: the stop may run while the interpreter shuts down. Copied, as util's
    // registry of after-fork work is, into every child forked from this process.
    static py::object* stop = nullptr;
    if (stop == nullptr) {
        stop = new py::object(py::cpp_function(
            [] {
                release_gil unlocked;
                norl::hal::motor::safety::stopMotorsAsProcessEnds();
            },
            py::name("motor_safety_stop_at_exit")));
        py::handle(util).attr("register_after_fork")(
            *stop, py::cpp_function([](py::handle stopFunction) {
                PyObject* const loaded = PyDict_GetItemString(PyImport_GetModuleDict(), "multiprocessing.util");
                if (loaded != nullptr) {
                    stopWhenThisWorkerEnds(loaded, stopFunction);
                }
            }));
        if (!py::module_::import("multiprocessing.process").attr("parent_process")().is_none()) {
            stopWhenThisWorkerEnds(util, *stop);  // loaded inside a worker that is already running
        }
    }
}

// True when an interactive prompt takes over after an error, which then ends nothing: the
// REPL (no program given, statements read from a terminal), python -i, or inspection asked
// for by PYTHONINSPECT with a terminal as input. A program that ran code.interact is none
// of these: it ends at its uncaught exception like any other.
inline bool promptFollowsErrors() {
    const PyConfig* const config = _Py_GetConfig();
    const bool terminal = isatty(STDIN_FILENO) == 1;
    const bool program = config->run_command != nullptr || config->run_module != nullptr ||
                         config->run_filename != nullptr;
    if ((!program && terminal) || config->interactive != 0) {
        return true;
    }
    // The interpreter looks at PYTHONINSPECT once more as the program ends.
    const char* const inspectVariable = config->use_environment != 0 ? std::getenv("PYTHONINSPECT") : nullptr;
    const bool inspect = config->inspect != 0 || (inspectVariable != nullptr && *inspectVariable != '\0');
    return inspect && terminal;
}

// Whom an error printed with no Python code running on the thread comes from, as the thread's
// call stack tells.
enum class ErrorPrintedBy {
    // The interpreter's own main, Py_RunMain (or Py_Main or Py_BytesMain around it): python
    // prog.py, -c, -m and a program read from standard input run there, as does a host that
    // hands its interpreter over to it. Once the program is over it shuts the interpreter
    // down, so the error is the program's last unless a prompt follows.
    theProgramsEnd,
    // An interactive prompt (the interpreter's own, also the one that follows a program): the
    // error ends nothing.
    aPrompt,
    // Code outside the interpreter: a host that enters Python other than by its main (a
    // script, a function it calls, an import, code it evaluates, a callback from a thread of
    // its own), or an extension that runs code in a thread state or interpreter of its own.
    // It goes on after the print, and nothing tells when that print is over.
    codeThatGoesOn,
};

// The object (shared library) that holds this module's code.
inline const void* thisModule() {
    static const void* const base = [] {
        Dl_info object;
        return dladdr(reinterpret_cast<void*>(&thisModule), &object) != 0 ? object.dli_fbase : nullptr;
    }();
    return base;
}

inline bool namedOneOf(const char* name, std::initializer_list<const char*> names) {
    for (const char* candidate : names) {
        if (std::strcmp(name, candidate) == 0) {
            return true;
        }
    }
    return false;
}

// Neither the configuration nor the code that ran tells these apart (a host may give its
// interpreter a command line, python -c runs its text as a host's script runs, and the
// interpreter stops looking at PYTHONINSPECT once its prompt runs); the call stack does. Below
// this module's own frames come the interpreter's (the object that called the audit hook),
// which lead down to its main, to its prompt loop, or to the code that called it. dladdr
// names an exported function only for an address inside it. A stack that cannot be read past
// the interpreter's own frames (an interpreter built without unwind tables) is taken for the
// program's end: the other guess would leave the motors running while the print waits.
inline ErrorPrintedBy whoPrintsTheError() {
    constexpr int kDepth = 128;  // the print starts about ten calls above the interpreter's main
    void* returnAddresses[kDepth];
    const int depth = backtrace(returnAddresses, kDepth);
    const void* interpreter = nullptr;
    for (int i = 0; i < depth; ++i) {
        Dl_info symbol;
        // A return address follows its call, which may be its function's last instruction.
        const bool known = dladdr(static_cast<char*>(returnAddresses[i]) - 1, &symbol) != 0;
        if (interpreter == nullptr) {
            if (known && symbol.dli_fbase == thisModule()) {
                continue;
            }
            interpreter = known ? symbol.dli_fbase : nullptr;
            if (interpreter == nullptr) {
                break;  // called from code of no object: nothing to read
            }
        }
        if (!known || symbol.dli_fbase != interpreter) {
            return ErrorPrintedBy::codeThatGoesOn;  // the interpreter was called from outside
        }
        if (symbol.dli_sname == nullptr) {
            continue;
        }
        if (namedOneOf(symbol.dli_sname, {"_PyRun_InteractiveLoopObject", "PyRun_InteractiveLoopFlags",
                                          "PyRun_InteractiveOneObject", "PyRun_InteractiveOneFlags"})) {
            return ErrorPrintedBy::aPrompt;
        }
        if (namedOneOf(symbol.dli_sname, {"Py_RunMain", "Py_Main", "Py_BytesMain"})) {
            return ErrorPrintedBy::theProgramsEnd;
        }
    }
    return ErrorPrintedBy::theProgramsEnd;
}

// backtrace loads its unwinder on its first call. Called once while the module loads, it
// needs nothing of the process at an uncaught exception's print (a program may have used up
// its descriptors by then); nor does this module's object, looked up here too.
inline void prepareTheStackWalk() {
    void* returnAddress = nullptr;
    backtrace(&returnAddress, 1);
    thisModule();
}

// Lifts the hold of the motors once the exception's print has returned.
inline void liftPrintHold() { norl::hal::motor::safety::releaseMotorsAfterFailurePrinted(); }

// liftPrintHold as a Python callable, for the interpreter's shutdown to call.
inline py::object*& printHoldLifter() {
    static py::object* lifter = nullptr;  // never freed: it runs as the interpreter shuts down
    return lifter;
}

// Python's shutdown begins right after the print returns, with threading._shutdown, which
// runs the callbacks given to threading._register_atexit before it waits for the program's
// threads; without threading loaded the exit callbacks come first, newest first.
inline void liftPrintHoldWhenShutdownBegins() {
    try {
        PyObject* const threading = PyImport_GetModule(py::str("threading").ptr());
        if (threading != nullptr) {
            py::reinterpret_steal<py::object>(threading).attr("_register_atexit")(*printHoldLifter());
        }
    } catch (py::error_already_set&) {
        // shutting down already: the exit callback below still comes
    }
    PyErr_Clear();
    try {
        py::module_::import("atexit").attr("register")(*printHoldLifter());
    } catch (py::error_already_set&) {
    }
}

constexpr const char* kHookCheckEvent = "tavrin.motor_safety.hook_check";
inline bool& hookArrived() {
    static bool arrived = false;
    return arrived;
}

// Python announces "sys.excepthook" to its audit hooks just before it prints an uncaught
// exception (whichever hook the program installed), and only then: the exceptions of other
// threads and those printed by the program itself go elsewhere. The one that ends the program
// is printed inside the interpreter's main once no Python code runs any more on the thread;
// with a Python frame still running, native code of an extension prints an error, and the
// program goes on (see whoPrintsTheError for the rest).
inline int stopMotorsBeforeUncaughtExceptionIsPrinted(const char* event, PyObject* /*args*/, void* /*data*/) {
    if (std::strcmp(event, kHookCheckEvent) == 0) {
        hookArrived() = true;
        return 0;
    }
    if (std::strcmp(event, "sys.excepthook") != 0) {
        return 0;
    }
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    bool programEnds = false;
    if (PyEval_GetFrame() == nullptr && !promptFollowsErrors()) {
        // Without the interpreter lock: dladdr takes the loader's lock, which another thread
        // may hold while it waits for Python.
        Py_BEGIN_ALLOW_THREADS
        programEnds = whoPrintsTheError() == ErrorPrintedBy::theProgramsEnd;
        if (programEnds) {
            norl::hal::motor::safety::stopMotorsAsProgramFails();
        }
        Py_END_ALLOW_THREADS
    }
    if (programEnds) {
        liftPrintHoldWhenShutdownBegins();
    }
    PyErr_Restore(type, value, traceback);
    return 0;
}

// Adds the audit hook. An audit hook of the program may refuse it, and one that raises
// RuntimeError does so without a word (adding reports success): so the hook must answer an
// event of its own before it counts as added.
inline bool addStopBeforeUncaughtExceptionIsPrinted() {
    if (printHoldLifter() == nullptr) {  // the hook registers it as it stops the motors
        printHoldLifter() = new py::object(py::cpp_function(&liftPrintHold, py::name("motor_safety_lift_print_hold")));
    }
    prepareTheStackWalk();
    if (PySys_AddAuditHook(&stopMotorsBeforeUncaughtExceptionIsPrinted, nullptr) != 0) {
        PyErr_Clear();
        return false;
    }
    if (PySys_Audit(kHookCheckEvent, nullptr) != 0) {
        PyErr_Clear();  // a hook of the program's refused the event; ours had its turn first
    }
    return hookArrived();
}

}  // namespace motor_safety_detail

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

    // From the start of the interpreter's shutdown no line waits on another thread's
    // (objects freed then log too). An uncaught KeyboardInterrupt ends the process by
    // SIGINT right after the shutdown, without the process's exit handlers: the
    // interpreter's own last exit work stops the motors then (at a normal exit too,
    // shortly before the exit handlers would).
    py::module_::import("atexit").attr("register")(py::cpp_function([] { logging::begin_exit(); }));
    Py_AtExit([] { safety::stopMotorsAsProcessEnds(); });

    // The motors stop before Python prints an uncaught exception that ends the program: that
    // print may block for good on a full standard error, before any exit work runs.
    if (!motor_safety_detail::addStopBeforeUncaughtExceptionIsPrinted()) {
        logging::warn("modules/norl-hal/src/Motor",
                      "Motors are not stopped before an uncaught exception is printed: the audit hook was refused");
    }

    // A child forked by os.fork (a multiprocessing worker) gets a watcher thread of its own,
    // and a multiprocessing worker stops the motors as it ends.
    motor_safety_detail::stopMotorsInMultiprocessingWorkers();
    py::module_::import("os").attr("register_at_fork")(py::arg("after_in_child") = py::cpp_function([] {
        safety::rearmInForkedChild();
        motor_safety_detail::stopMotorsInMultiprocessingWorkers();
    }));

    // Loaded on a thread other than the leader while the leader runs (a child forked from a
    // thread that loads the library on a thread of its own), the watcher learns when the
    // leader ends from the leader itself: the interpreter runs pending calls on its main
    // thread, which in such a child is the thread that forked. (Should the interpreter's queue
    // of pending calls be full, the watcher goes on looking now and then.)
    if (safety::leaderEndUnknown()) {
        Py_AddPendingCall(
            [](void* /*unused*/) {
                safety::markLeaderIfCurrent();
                return 0;
            },
            nullptr);
    }
}

}  // namespace tavrin_bindings
