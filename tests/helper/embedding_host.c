/* An application that embeds Python, as a robot host does. It runs the scripts given as
 * arguments one after another; or, with "--ticks HOW" and one script that defines
 * step(tick), it runs that script and then enters Python once for each of three ticks, the
 * way HOW names:
 *   call    calls step(tick)
 *   import  imports the module tick<N>, which calls it
 *   eval    compiles and evaluates "step(N)"
 *   thread  calls step(tick) from a thread of the host's own
 * An error is printed and the host goes on. With "--command-line" first, the interpreter is
 * given a command line of the host's own (the PyConfig way). With "--run-main" first, the
 * rest is a command line for the interpreter, which the host then hands over to Py_RunMain,
 * as python itself does. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <pthread.h>
#include <stdio.h>
#include <string.h>

static PyObject* step;

static void printAnError(PyObject* result) {
    if (result == NULL) {
        PyErr_Print();
    }
    Py_XDECREF(result);
}

static void* callStepOnThisThread(void* tick) {
    PyGILState_STATE gil = PyGILState_Ensure();
    printAnError(PyObject_CallFunction(step, "i", *(int*)tick));
    PyGILState_Release(gil);
    return NULL;
}

static void enterPython(const char* how, int tick) {
    char text[32];
    if (strcmp(how, "call") == 0) {
        printAnError(PyObject_CallFunction(step, "i", tick));
    } else if (strcmp(how, "import") == 0) {
        snprintf(text, sizeof text, "tick%d", tick);
        printAnError(PyImport_ImportModule(text));
    } else if (strcmp(how, "eval") == 0) {
        snprintf(text, sizeof text, "step(%d)", tick);
        PyObject* code = Py_CompileString(text, "<tick>", Py_eval_input);
        PyObject* globals = PyModule_GetDict(PyImport_AddModule("__main__"));
        printAnError(code == NULL ? NULL : PyEval_EvalCode(code, globals, globals));
        Py_XDECREF(code);
    } else if (strcmp(how, "thread") == 0) {
        PyThreadState* mainThread = PyEval_SaveThread();
        pthread_t thread;
        if (pthread_create(&thread, NULL, callStepOnThisThread, &tick) == 0) {
            pthread_join(thread, NULL);
        }
        PyEval_RestoreThread(mainThread);
    } else {
        fprintf(stderr, "unknown way into Python: %s\n", how);
    }
}

/* Initialises the interpreter with the command line given (the PyConfig way). */
static void initializeWithCommandLine(int argc, char** argv) {
    PyConfig config;
    PyConfig_InitPythonConfig(&config);
    PyStatus status = PyConfig_SetBytesArgv(&config, argc, argv);
    if (!PyStatus_Exception(status)) {
        status = Py_InitializeFromConfig(&config);
    }
    PyConfig_Clear(&config);
    if (PyStatus_Exception(status)) {
        Py_ExitStatusException(status);
    }
}

int main(int argc, char** argv) {
    int first = 1;
    if (argc > first && strcmp(argv[first], "--run-main") == 0) {
        argv[first] = argv[0];
        initializeWithCommandLine(argc - first, argv + first);
        return Py_RunMain();
    }
    if (argc > first && strcmp(argv[first], "--command-line") == 0) {
        initializeWithCommandLine(1, argv);
        ++first;
    } else {
        Py_Initialize();
    }
    if (argc == first + 3 && strcmp(argv[first], "--ticks") == 0) {
        PyRun_SimpleString(argv[first + 2]);
        step = PyObject_GetAttrString(PyImport_AddModule("__main__"), "step");
        if (step == NULL) {
            PyErr_Print();
        }
        for (int tick = 0; step != NULL && tick < 3; ++tick) {
            enterPython(argv[first + 1], tick);
        }
        Py_XDECREF(step);
    } else {
        for (int i = first; i < argc; ++i) {
            PyRun_SimpleString(argv[i]);
        }
    }
    return Py_FinalizeEx() < 0 ? 120 : 0;
}
