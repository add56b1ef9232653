/* An application that embeds Python and runs the scripts given as arguments one after
 * another, as a robot host does. With "--command-line" first, the interpreter is given a
 * command line of the host's own (the PyConfig way) before the scripts run. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string.h>

int main(int argc, char** argv) {
    int first = 1;
    if (argc > 1 && strcmp(argv[1], "--command-line") == 0) {
        PyConfig config;
        PyConfig_InitPythonConfig(&config);
        char* hostArgv[] = {argv[0]};
        PyStatus status = PyConfig_SetBytesArgv(&config, 1, hostArgv);
        if (!PyStatus_Exception(status)) {
            status = Py_InitializeFromConfig(&config);
        }
        PyConfig_Clear(&config);
        if (PyStatus_Exception(status)) {
            Py_ExitStatusException(status);
        }
        first = 2;
    } else {
        Py_Initialize();
    }
    for (int i = first; i < argc; ++i) {
        PyRun_SimpleString(argv[i]);
    }
    return Py_FinalizeEx() < 0 ? 120 : 0;
}
