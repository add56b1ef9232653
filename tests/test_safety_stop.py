"""The motors stop on SIGINT and SIGTERM whatever the program is doing: after asyncio.run,
during interpreter shutdown, with standard error a full pipe, in a forked child; and however
the process ends: by an uncaught exception (before its traceback is printed, and held off
while that print waits), by an uncaught KeyboardInterrupt, as a multiprocessing worker, with
standard error a full pipe. An error that ends nothing (at a prompt, in an application that
embeds Python) stops nothing, and a refused audit hook is reported. A fork never hangs the
child. Each case runs in a fresh interpreter."""
import os
import pty
import shutil
import signal
import subprocess
import sys
import sysconfig
import textwrap
import threading
import time

import pytest

from conftest import FILL_STDERR, WAITING, WITHOUT_PROC, c_compiler, preload_library, run_python, wait_until

DISABLE_LINE = "Mock Motor disableAll executed"
SIGNALS = [signal.SIGINT, signal.SIGTERM]

def start(code, *args, stderr=subprocess.PIPE):
    """Starts a snippet and waits for its "ready" line."""
    proc = subprocess.Popen([sys.executable, "-c", textwrap.dedent(code), *args], stdout=subprocess.PIPE,
                            stderr=stderr, text=True)
    assert proc.stdout.readline().strip() == "ready"
    return proc


def end_unread(proc, timeout=10):
    """Waits for a process whose output is never read, then closes its pipes."""
    try:
        proc.wait(timeout=timeout)
    finally:
        proc.kill()
        proc.stdout.close()
        proc.stderr.close()


def finish(proc, timeout=10):
    try:
        out, err = proc.communicate(timeout=timeout)
    finally:
        proc.kill()
    return out, err


# Code that saves Python's view of the SIGINT handler and puts it back later.
SAVE_AND_RESTORE = {
    "asyncio.run": "asyncio.run(asyncio.sleep(0.01))",
    "saved handler": "saved = signal.signal(signal.SIGINT, lambda *args: None); signal.signal(signal.SIGINT, saved)",
}


@pytest.mark.parametrize("signum", SIGNALS)
@pytest.mark.parametrize("library", SAVE_AND_RESTORE)
def test_signal_after_a_library_restored_the_handler_stops_motors(library, signum):
    proc = start(f"""
        import asyncio, signal, time
        import tavrin.hal as hal
        motor = hal.Motor(0)
        motor.set_speed(50)
        {SAVE_AND_RESTORE[library]}
        print("ready", flush=True)
        time.sleep(20)
    """)
    proc.send_signal(signum)
    _, err = finish(proc)
    assert proc.returncode == -signum
    assert err.count(DISABLE_LINE) == 1
    assert "KeyboardInterrupt" not in err


def test_a_handler_the_program_installs_takes_over():
    proc = start("""
        import signal, time
        import tavrin.hal as hal
        hal.Motor(0).set_speed(50)
        caught = []
        signal.signal(signal.SIGINT, lambda signum, frame: caught.append(signum))
        print("ready", flush=True)
        deadline = time.monotonic() + 20
        while not caught and time.monotonic() < deadline:
            time.sleep(0.001)
        print("caught", caught, flush=True)
    """)
    proc.send_signal(signal.SIGINT)
    out, err = finish(proc)
    assert proc.returncode == 0, err
    assert out.strip() == f"caught [{int(signal.SIGINT)}]"
    assert err.count(DISABLE_LINE) == 1  # the stop at exit


# A daemon thread drives a motor while the main thread returns; C exit work that waits
# for a signal holds the process inside its exit, before ("first") or after ("last") the
# exit work of hal.
SHUTDOWN_SCRIPT = """
import ctypes, sys, threading, time
libc = ctypes.CDLL(None)
def wait_for_a_signal_at_exit():
    libc.__cxa_atexit(ctypes.cast(libc.pause, ctypes.c_void_p), None, None)
if sys.argv[1] == "last":
    wait_for_a_signal_at_exit()
import tavrin.hal as hal
if sys.argv[1] == "first":
    wait_for_a_signal_at_exit()
motor = hal.Motor(0)
driving = threading.Event()
def drive():
    while True:
        motor.set_speed(50)
        driving.set()
        time.sleep(0.001)
threading.Thread(target=drive, daemon=True).start()
driving.wait(10)
print("ready", flush=True)
"""


def waiting_in(pid):
    """Where in the kernel the main thread of process `pid` waits."""
    with open(f"/proc/{pid}/wchan") as wchan:
        return wchan.read()


@pytest.mark.parametrize("signum", SIGNALS)
@pytest.mark.parametrize("moment", ["first", "last"])
def test_signal_during_shutdown_stops_motors_and_ends_the_process(signum, moment):
    proc = start(SHUTDOWN_SCRIPT, moment)
    assert wait_until(lambda: "pause" in waiting_in(proc.pid))  # the main thread has returned: inside the exit
    assert proc.poll() is None
    proc.send_signal(signum)
    _, err = finish(proc)
    assert proc.returncode == -signum
    assert err.count(DISABLE_LINE) == 1


@pytest.mark.parametrize("signum", SIGNALS)
def test_signal_ends_a_process_blocked_on_a_full_stderr_pipe(signum):
    # The main thread logs into a full standard error that nobody reads, holding the log lock
    # while a line waits for a reader.
    proc = start(FILL_STDERR + """
import os
import tavrin.hal as hal
hal.Motor(0).set_speed(50)
fill_stderr()
print("ready", flush=True)
while True:
    hal.Motor(1).brake()
""")
    time.sleep(0.2)
    proc.send_signal(signum)
    end_unread(proc)
    assert proc.returncode == -signum


def test_exit_stops_motors_before_the_daemons_are_joined():
    # At exit the stop's log line waits for the reader of a full standard error pipe: at that
    # moment the heartbeat and watcher threads must still be running.
    proc = start(FILL_STDERR + """
import os
import tavrin.hal as hal
hal.Motor(0).set_speed(50)
fill_stderr()
print("ready", flush=True)
""")
    threads = None
    try:
        deadline = time.monotonic() + 10
        while threads is None and time.monotonic() < deadline:
            with open(f"/proc/{proc.pid}/wchan") as wchan:
                waiting_in = wchan.read()
            if "pipe" in waiting_in or "poll" in waiting_in:
                threads = len(os.listdir(f"/proc/{proc.pid}/task"))
            time.sleep(0.005)
        _, err = proc.communicate(timeout=10)
    finally:
        proc.kill()
    assert err.count(DISABLE_LINE) == 1
    assert threads == 3  # the main thread, the heartbeat and the watcher


def test_exit_ends_when_standard_error_is_a_full_pipe_nobody_reads():
    # No thread holds the log, but the pipe takes no more bytes and is never read: the stop's
    # line may wait a little for a reader, never for good.
    proc = start(FILL_STDERR + """
import os
import tavrin.hal as hal
hal.Motor(0).set_speed(50)
fill_stderr()
print("ready", flush=True)
""")
    end_unread(proc)
    assert proc.returncode == 0


@pytest.mark.parametrize("signum", SIGNALS)
def test_signal_stops_motors_in_a_forked_worker(signum):
    proc = run_python(f"""
        import multiprocessing, os, time
        import tavrin.hal as hal

        def work(ready):
            motor = hal.Motor(0)
            motor.set_speed(50)
            ready.set()
            time.sleep(20)

        if __name__ == "__main__":
            ctx = multiprocessing.get_context("fork")
            ready = ctx.Event()
            worker = ctx.Process(target=work, args=(ready,))
            worker.start()
            ready.wait(10)
            os.kill(worker.pid, {int(signum)})
            worker.join(10)
            print(worker.exitcode)
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == str(-signum)
    assert proc.stderr.count(DISABLE_LINE) == 2  # the worker's stop on the signal, then the parent's at exit


# An uncaught KeyboardInterrupt: the interpreter shuts down, then ends the process by SIGINT.
KEYBOARD_INTERRUPTS = {
    "SIGINT with Python's handler": "signal.signal(signal.SIGINT, signal.default_int_handler)\n"
                                    "os.kill(os.getpid(), signal.SIGINT)",
    "raised by the program": "raise KeyboardInterrupt",
}


@pytest.mark.parametrize("interrupt", KEYBOARD_INTERRUPTS)
def test_uncaught_keyboard_interrupt_stops_the_motor_a_daemon_thread_holds(interrupt):
    proc = run_python(f"""
import os, signal, threading, time
import tavrin.hal as hal
running = threading.Event()
def hold():
    motor = hal.Motor(3)
    motor.set_speed(40)
    running.set()
    time.sleep(100)
threading.Thread(target=hold, daemon=True).start()
running.wait(10)
{KEYBOARD_INTERRUPTS[interrupt]}
time.sleep(10)
""")
    assert proc.returncode == -signal.SIGINT, proc.stderr
    assert "KeyboardInterrupt" in proc.stderr
    assert proc.stderr.count(DISABLE_LINE) == 2  # before the traceback, then the final stop


# A multiprocessing worker started by fork or forkserver ends with os._exit. Its motor
# must be stopped by the worker itself: the parent (when it loads tavrin.hal at all) stops
# only at its own exit, after the worker has ended.
WORKER_IMPORTS = {
    "tavrin.hal loaded before multiprocessing": ("import tavrin.hal as hal\nimport multiprocessing", ""),
    "multiprocessing loaded first": ("import multiprocessing\nimport tavrin.hal as hal", ""),
    "the worker loads tavrin.hal first": ("import multiprocessing", "import tavrin.hal as hal"),
}


@pytest.mark.parametrize("method", ["fork", "forkserver"])
@pytest.mark.parametrize("imports", WORKER_IMPORTS)
def test_multiprocessing_worker_stops_its_motors_as_it_ends(tmp_path, method, imports):
    in_parent, in_worker = WORKER_IMPORTS[imports]
    program = tmp_path / "program.py"  # a forkserver worker imports the program's functions
    program.write_text(f"""
{in_parent}
keep = []

def work():
    {in_worker}
    motor = hal.Motor(3)
    motor.set_speed(70)
    keep.append(motor)

if __name__ == "__main__":
    worker = multiprocessing.get_context("{method}").Process(target=work)
    worker.start()
    worker.join(20)
    print(worker.exitcode, flush=True)
""")
    proc = subprocess.run([sys.executable, str(program)], capture_output=True, text=True, timeout=30)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "0"
    parent_stops = 1 if "tavrin.hal" in in_parent else 0
    assert proc.stderr.count(DISABLE_LINE) == 1 + parent_stops, proc.stderr


# A daemon thread inside tuning calls that warn: once standard error is full and nobody reads
# it, its lines wait for a reader while it holds the log (two seconds a line at most, then the
# lines after are dropped). The main thread, which left a motor running, returns: the process
# must still end, with the motors stopped.
STUCK_WRITER = WAITING + """
import select, threading
import tavrin.foundation as foundation, tavrin.hal as hal, tavrin.tandem as tandem, tavrin.autotune as at
from tavrin.hal.platform import Platform
kin = tandem.DifferentialKinematics(hal.Motor(0), hal.Motor(1), 0.2, 0.05)
tuner = at.MotionTuner(foundation.Drive(kin, hal.IMU()), Platform.create_odometry(kin),
                       foundation.UnifiedMotionPidConfig())
config = at.MotionTuneConfig()
third = hal.Motor(2)
third.set_speed(60)
def loop():
    while True:
        tuner.tune(["bogus"], config)
threading.Thread(target=loop, daemon=True).start()
assert wait_until(lambda: not select.select([], [2], [], 0)[1])  # standard error fills up
"""


def test_exit_ends_while_a_daemon_thread_is_stuck_writing_to_a_full_stderr_pipe():
    proc = start(STUCK_WRITER + 'print("ready", flush=True)\n')
    end_unread(proc)
    assert proc.returncode == 0


def test_fork_while_a_thread_is_stuck_writing_a_log_line_gives_a_working_child(tmp_path):
    # The parent's daemon thread keeps logging into the full pipe while it holds the log; the
    # child drives a motor and logs to a file of its own, then exits normally.
    child_log = tmp_path / "child.log"
    proc = start(STUCK_WRITER + f"""
import os, sys
pid = os.fork()
if pid == 0:
    fd = os.open({str(child_log)!r}, os.O_WRONLY | os.O_CREAT)
    os.dup2(fd, 2)
    motor = hal.Motor(3)
    motor.set_speed(50)
    sys.exit(0)
deadline = time.monotonic() + 10
while time.monotonic() < deadline:
    done, status = os.waitpid(pid, os.WNOHANG)
    if done:
        print("ready", flush=True)
        print("child exit", os.waitstatus_to_exitcode(status), flush=True)
        break
    time.sleep(0.001)
else:
    os.kill(pid, 9)
    print("ready", flush=True)
    print("child hung", flush=True)
""")
    result = proc.stdout.readline().strip()
    end_unread(proc)
    assert result == "child exit 0"
    log = child_log.read_text()
    assert "Mock Motor ctor port=3" in log
    assert DISABLE_LINE in log


# An uncaught exception ends the program, and Python prints its traceback first: with standard
# error a full pipe nobody reads, that print waits for good. The motor must be off meanwhile and
# stay off, although the program's own control loop commands it every millisecond; a daemon
# thread of the program reports what the motor does.
UNCAUGHT = {
    "ValueError": ('raise ValueError("the program fails")', 1),
    "KeyboardInterrupt raised": ("raise KeyboardInterrupt", -signal.SIGINT),
    "KeyboardInterrupt by SIGINT": ("signal.signal(signal.SIGINT, signal.default_int_handler)\n"
                                    "os.kill(os.getpid(), signal.SIGINT)\n"
                                    "time.sleep(10)", -signal.SIGINT),
}

REPORT_MOTOR_2 = """
import os, signal, sys, threading, time
sys.path.insert(0, {helper!r})
import _tavrin_testing
import tavrin.hal as hal
def report_stop():
    deadline = time.monotonic() + 3
    while _tavrin_testing.motor_state(2)[0] != 0 and time.monotonic() < deadline:
        time.sleep(0.001)
    direction, speed = _tavrin_testing.motor_state(2)[:2]
    print("motor 2 off" if direction == 0 else "motor 2 still at %d %d" % (direction, speed), flush=True)
"""


# The ways the interpreter is given a program (the program's text stands for None); with no
# arguments it reads the program from standard input.
PROGRAM_GIVEN = {"python -c": ["-c", None], "python prog.py": ["prog.py"], "python -m prog": ["-m", "prog"],
                 "standard input": []}


def start_program(code, given, directory):
    """Starts a program given to the interpreter as PROGRAM_GIVEN names, from the directory that
    holds it as prog.py, and waits for its "ready" line."""
    (directory / "prog.py").write_text(code)
    arguments = [code if argument is None else argument for argument in PROGRAM_GIVEN[given]]
    with open(directory / "prog.py") as program:
        proc = subprocess.Popen([sys.executable, *arguments], stdin=subprocess.DEVNULL if arguments else program,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, cwd=directory)
    assert proc.stdout.readline().strip() == "ready"
    return proc


@pytest.mark.parametrize("given", PROGRAM_GIVEN)
@pytest.mark.parametrize("error", UNCAUGHT)
def test_uncaught_exception_stops_the_motors_before_its_traceback_waits_on_a_full_pipe(mock, tmp_path, error, given):
    raise_it, status = UNCAUGHT[error]
    proc = start_program(FILL_STDERR + REPORT_MOTOR_2.format(helper=os.path.dirname(mock.__file__)) + f"""
motor = hal.Motor(2)
motor.set_speed(60)
def control():
    while True:
        motor.set_speed(50)
        time.sleep(0.001)
def report_stop_held():
    report_stop()
    time.sleep(0.1)  # a hundred commands of the control loop
    print("motor 2 then", *_tavrin_testing.motor_state(2)[:2], flush=True)
threading.Thread(target=control, daemon=True).start()
threading.Thread(target=report_stop_held, daemon=True).start()
fill_stderr()
print("ready", flush=True)
{raise_it}
""", given, tmp_path)
    give_up = threading.Timer(10, proc.kill)
    give_up.start()
    try:
        stopped, then = proc.stdout.readline().strip(), proc.stdout.readline().strip()
        _, err = proc.communicate(timeout=10)  # the traceback gets its reader: the program ends
    finally:
        killed = not give_up.is_alive()
        give_up.cancel()
        proc.kill()
    assert (stopped, then) == ("motor 2 off", "motor 2 then 0 0"), \
        f"{error}, {given}: motor 2 read {stopped or '-'}, then {then or '-'}" + \
        (" (killed after 10 s)" if killed else "")
    assert proc.returncode == status, f"{error}, {given}: ended with {proc.returncode}"
    assert "Traceback" in err


# Once the traceback is printed, the program's exit work and the threads the interpreter waits
# for may drive again, until the stop at exit.
AFTER_THE_PRINT = {
    "exit callback": "atexit.register(drive_once_more)",
    "thread the interpreter waits for": "threading.Thread(target=lambda: (threading.main_thread().join(), "
                                        "drive_once_more())).start()",
}


DRIVE_AFTER_THE_PRINT = REPORT_MOTOR_2 + """
import atexit
motor = hal.Motor(1)
motor.set_speed(60)
def drive_once_more():
    motor.set_speed(30)
    print("after the print", _tavrin_testing.motor_state(1)[:2], flush=True)
{driver}
raise ValueError("the program fails")
"""


@pytest.fixture(scope="session")
def library_without_unwind_tables(tmp_path_factory):
    """The environment that runs this interpreter with a copy of its shared library that has no
    unwind tables, as a build without them has: the call stack of a print cannot be read past
    the interpreter's first frame."""
    library = sysconfig.get_config_var("INSTSONAME") or ""
    try:
        with open("/proc/self/maps") as maps:
            loaded = [line.split()[-1] for line in maps if line.rstrip().endswith("/" + library)]
    except OSError:
        loaded = []
    objcopy = shutil.which("objcopy")
    if not loaded or objcopy is None:
        pytest.skip("needs an interpreter that runs from a shared library, and objcopy (binutils)")
    copy = tmp_path_factory.mktemp("no-unwind-tables") / library
    subprocess.run([objcopy, "--remove-section=.eh_frame", "--remove-section=.eh_frame_hdr", loaded[0], str(copy)],
                   check=True, capture_output=True)
    return {"LD_PRELOAD": str(copy)}  # loaded first, it stands for the library of the same name


# The interpreter as built, and one whose call stack cannot be read (the fixture that runs it).
INTERPRETERS = {"as built": None, "library without unwind tables": "library_without_unwind_tables"}


@pytest.mark.parametrize("interpreter", INTERPRETERS)
@pytest.mark.parametrize("driver", AFTER_THE_PRINT)
def test_exit_work_may_drive_after_an_uncaught_exception(mock, request, driver, interpreter):
    fixture = INTERPRETERS[interpreter]
    proc = run_python(DRIVE_AFTER_THE_PRINT.format(helper=os.path.dirname(mock.__file__),
                                                   driver=AFTER_THE_PRINT[driver]),
                      env={**os.environ, **request.getfixturevalue(fixture)} if fixture else None)
    assert proc.returncode == 1
    assert proc.stdout.strip() == "after the print (2, 120)"
    assert proc.stderr.index(DISABLE_LINE) < proc.stderr.index("Traceback")


# An error printed where it ends nothing (at an interactive prompt, or by an extension while the
# program goes on) leaves the motors running; a program that once ran code.interact still ends
# at its uncaught exception, and its motors stop before the print. The program's own
# excepthook reports motor 2's direction at the print.
PROMPT_LINES = [
    "import sys; sys.path.insert(0, {helper!r}); import _tavrin_testing, tavrin.hal as hal",
    "motor = hal.Motor(2); motor.set_speed(60)",
    "sys.excepthook = lambda *error: print('at the print', _tavrin_testing.motor_state(2)[0], flush=True)",
]
FAILURE = 'raise ValueError("a typing error")'
# Arguments, environment, lines after PROMPT_LINES, standard input a terminal, direction at the
# print. Without a terminal the lines are the program (the text after the arguments); with one
# they are typed at the prompt, after the program the arguments name.
PRINTED_ERRORS = {
    "python -i": (["-i", "-c"], {}, [FAILURE], False, 2),
    "the REPL": ([], {}, [FAILURE], True, 2),
    # The interpreter no longer looks at the variable once its prompt runs.
    "the prompt after a program that dropped PYTHONINSPECT": (
        ["-c", "import os; del os.environ['PYTHONINSPECT']"], {"PYTHONINSPECT": "1"}, [FAILURE], True, 2),
    "an extension prints an error": (["-c"], {}, ["import ctypes; ctypes.pythonapi.PyRun_SimpleString(b'1 / 0')"],
                                     False, 2),
    "an extension prints an error in a thread state of its own": (
        ["-c"], {}, ["_tavrin_testing.run_in_a_thread_state_of_its_own('1 / 0')"], False, 2),
    "code.interact earlier": (["-c"], {}, ["import code; code.interact(banner='', exitmsg='')", FAILURE], False, 0),
}


@pytest.mark.parametrize("case", PRINTED_ERRORS)
def test_only_an_error_that_ends_the_program_stops_the_motors(mock, case):
    arguments, environment, lines, terminal, direction = PRINTED_ERRORS[case]
    code = "\n".join(PROMPT_LINES + lines).format(helper=os.path.dirname(mock.__file__)) + "\n"
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONSTARTUP", "PYTHONINSPECT")} | environment
    if not terminal:
        proc = subprocess.run([sys.executable, *arguments, *([code] if arguments else [])], input="",
                              capture_output=True, text=True, timeout=30, env=env)
        out = proc.stdout
    else:
        master, slave = pty.openpty()
        try:
            child = subprocess.Popen([sys.executable, *arguments], stdin=slave, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True, env=env)
            os.write(master, code.encode() + b"\x04")  # the statements, then the end of input
            out, _ = child.communicate(timeout=30)
        finally:
            os.close(master)
            os.close(slave)
    assert f"at the print {direction}\n" in out  # code.interact's prompt may stand before it


# An audit hook of the program may refuse the module's hook: with PermissionError adding it
# fails, with RuntimeError it fails without a word. Either way each module that carries the
# stop says that it is missing.
AUDIT_REFUSALS = {"none": ("None", 0), "PermissionError": ("PermissionError", 2), "RuntimeError": ("RuntimeError", 2)}


@pytest.mark.parametrize("refusal", AUDIT_REFUSALS)
def test_a_refused_audit_hook_is_reported(refusal):
    error, warnings = AUDIT_REFUSALS[refusal]
    proc = run_python(f"""
import sys
def refuse(event, args):
    if event == "sys.addaudithook" and {error} is not None:
        raise {error}("no hooks")
sys.addaudithook(refuse)
import tavrin.hal, tavrin.tandem
""")
    assert proc.returncode == 0, proc.stderr
    assert proc.stderr.count("[WARN] modules/norl-hal/src/Motor: Motors are not stopped before an uncaught "
                             "exception is printed: the audit hook was refused") == warnings


# An application that embeds Python runs robot scripts one after another: a script's uncaught
# exception ends nothing there, and the next script drives. Built by the tests against the
# interpreter's own development files.
@pytest.fixture(scope="session")
def embedding_host(tmp_path_factory):
    compiler = c_compiler()
    host = tmp_path_factory.mktemp("host") / "embedding_host"
    libdir = sysconfig.get_config_var("LIBDIR")
    subprocess.run([compiler, os.path.join(os.path.dirname(__file__), "helper", "embedding_host.c"), "-o", str(host),
                    "-I", sysconfig.get_config_var("INCLUDEPY"), "-L", libdir,
                    "-L", sysconfig.get_config_var("LIBPL"), f"-lpython{sysconfig.get_config_var('LDVERSION')}",
                    *sysconfig.get_config_var("LIBS").split(), *sysconfig.get_config_var("SYSLIBS").split(),
                    f"-Wl,-rpath,{libdir}", "-Wl,-export-dynamic"], check=True, capture_output=True)
    return host


HOST_STARTS = {"Py_Initialize": [], "a command line of its own": ["--command-line"]}


def run_embedding_host(host, mock, *arguments, path=()):
    import tavrin

    path = os.pathsep.join([os.path.dirname(os.path.dirname(tavrin.__file__)), os.path.dirname(mock.__file__),
                            *path])
    return subprocess.run([str(host), *arguments], stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          timeout=30, env={**os.environ, "PYTHONPATH": path, "PYTHONHOME": sys.base_prefix})


@pytest.mark.parametrize("start", HOST_STARTS)
def test_an_application_that_embeds_python_drives_again_after_a_failed_script(mock, embedding_host, start):
    proc = run_embedding_host(
        embedding_host, mock, *HOST_STARTS[start],
        "import tavrin.hal as hal\nm = hal.Motor(2); m.set_speed(60)\nraise ValueError('script 1 fails')",
        "import _tavrin_testing as T, tavrin.hal as hal\nm3 = hal.Motor(3); m3.set_speed(40)\n"
        "print('motor 3', *T.motor_state(3)[:2], flush=True)")
    assert proc.returncode == 0, proc.stderr
    assert "ValueError: script 1 fails" in proc.stderr
    assert proc.stdout == "motor 3 2 160\n", proc.stderr


# A host that hands its interpreter over to Py_RunMain, as python itself does, is held as python is.
def test_an_application_that_hands_its_interpreter_over_to_py_runmain_stops_before_the_print(mock, embedding_host):
    program = DRIVE_AFTER_THE_PRINT.format(helper=os.path.dirname(mock.__file__),
                                           driver=AFTER_THE_PRINT["exit callback"])
    proc = run_embedding_host(embedding_host, mock, "--run-main", "-c", program)
    assert proc.returncode == 1, proc.stderr
    assert proc.stdout.strip() == "after the print (2, 120)"
    assert proc.stderr.index(DISABLE_LINE) < proc.stderr.index("Traceback")


# A host that calls into Python each tick rather than running scripts: tick 0 fails and the
# host prints its error; ticks 1 and 2 drive motor 3 and read it back.
STEP = """
import _tavrin_testing as T, tavrin.hal as hal
m3 = hal.Motor(3)
def step(tick):
    m3.set_speed(40)
    if tick == 0:
        raise ValueError("tick 0 fails")
    print("tick", tick, "motor 3", *T.motor_state(3)[:2], flush=True)
"""
WAYS_INTO_PYTHON = ["call", "import", "eval", "thread"]  # see tests/helper/embedding_host.c


@pytest.mark.parametrize("how", WAYS_INTO_PYTHON)
@pytest.mark.parametrize("start", HOST_STARTS)
def test_an_application_that_embeds_python_drives_again_after_a_failed_tick(mock, embedding_host, tmp_path, start,
                                                                            how):
    for tick in range(3):
        (tmp_path / f"tick{tick}.py").write_text(f"from __main__ import step\nstep({tick})\n")
    proc = run_embedding_host(embedding_host, mock, *HOST_STARTS[start], "--ticks", how, STEP, path=[str(tmp_path)])
    assert proc.returncode == 0, proc.stderr
    assert "ValueError: tick 0 fails" in proc.stderr
    assert proc.stdout == "tick 1 motor 3 2 160\ntick 2 motor 3 2 160\n", proc.stderr


# A program that forks from a thread other than the main one, with a motor ({load}: the
# parent loads the library unless told otherwise). The child logs to a file of its own and
# runs {child} on the forking thread (a pipe is there for it to say that it is ready); the
# parent runs {parent}, then waits up to 5 s for the child to end and prints how it ended.
FORK_FROM_A_THREAD = """
import os, signal, sys, threading, time
{load}
ready, child_ready = os.pipe()

def report_end(pid):
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            print("child exit", os.waitstatus_to_exitcode(status), flush=True)
            return
        time.sleep(0.001)
    try:
        threads = [line.split()[1] for line in open(f"/proc/{{pid}}/status") if line.startswith("Threads")]
    except OSError:
        threads = ["unknown"]
    os.kill(pid, 9)
    os.waitpid(pid, 0)
    print("child hung with threads", *threads, flush=True)

def forker():
    pid = os.fork()
    if pid == 0:
        os.dup2(os.open({child_log!r}, os.O_WRONLY | os.O_CREAT), 2)
{child}
    os.close(child_ready)
{parent}
    report_end(pid)

thread = threading.Thread(target=forker)
thread.start()
thread.join()
"""


LOAD_AND_DRIVE = "import tavrin.hal as hal\nmotor = hal.Motor(2)"


def fork_from_a_thread(child_log, child, parent="", command=(), load=LOAD_AND_DRIVE, env=None):
    code = FORK_FROM_A_THREAD.format(load=load, child_log=str(child_log), child=textwrap.indent(child, " " * 8),
                                     parent=textwrap.indent(parent, " " * 4))
    return subprocess.run([*command, sys.executable, "-c", code], capture_output=True, text=True, timeout=30, env=env)


# A child forked from a thread other than the main one ends as that thread ends, as plain
# Python's does (status 0), and stops its motors on the way.
CHILD_THREAD_ENDS = {
    "sys.exit(0)": "sys.exit(0)",
    "return": "return",
    "uncaught exception": 'raise ValueError("the child fails")',
}


# Who the child runs as: {name: (code the child starts with, whether these tests can do it)}.
# A user in many groups has a long list of them in /proc/self/status.
CHILD_USERS = {
    "the parent's user": ("", True),
    "another user, in 1000 groups":
        ("os.setgroups(range(100000, 101000))\nos.setgid(65534)\nos.setuid(65534)\n", os.geteuid() == 0),
}


@pytest.mark.parametrize("user", CHILD_USERS)
@pytest.mark.parametrize("end", CHILD_THREAD_ENDS)
def test_a_child_forked_from_a_thread_ends_with_that_thread_and_stops_its_motors(tmp_path, end, user):
    become, possible = CHILD_USERS[user]
    if not possible:
        pytest.skip("the tests do not run as root")
    child_log = tmp_path / "child.log"
    proc = fork_from_a_thread(child_log, f"{become}motor.set_speed(70)\n{CHILD_THREAD_ENDS[end]}")
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "child exit 0"
    assert DISABLE_LINE in child_log.read_text()


# The same where the parent never loaded the library and the child loads it: the library's own
# threads (the motor-safety watcher, the heartbeat) do not keep the child alive after its last
# thread. The child runs {loader} on its forking thread: load_and_drive loads the library and
# sets motor 2 going, on the forking thread or on a thread of its own, which may first await
# the forking thread's end (the leader's: a zombie then), may first fill the interpreter's
# queue of calls for its main thread (the forking thread, then waiting: no call of the library
# can be queued for it) and may live on a while after.
LOADING_CHILD = """
global motor
loaded = threading.Event()
def fill_pending_calls():
    import ctypes
    global pending_call
    pending_call = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p)(lambda arg: 0)
    while ctypes.pythonapi.Py_AddPendingCall(pending_call, None) == 0:
        pass
def load_and_drive(await_forker=False, live_on=0, queue_full=False):
    global motor
    while await_forker and open("/proc/self/stat").read().rpartition(")")[2].split()[0] != "Z":
        time.sleep(0.001)
    if queue_full:
        fill_pending_calls()
    exec(LOAD_AND_DRIVE, globals())
    motor.set_speed(70)
    loaded.set()
    time.sleep(live_on)
{loader}
"""
CHILD_LOADS_THE_LIBRARY = {
    "on its forking thread": "load_and_drive()\nreturn",
    "on a thread of its own after the forking thread ended":
        "threading.Thread(target=load_and_drive, args=(True,)).start()\nreturn",
    "on a thread of its own that ends last, while the forking thread runs":
        "threading.Thread(target=load_and_drive, args=(False, 0.1)).start()\nloaded.wait()\nreturn",
    "on a thread of its own that ends last, while the forking thread runs, its queue of calls full":
        "threading.Thread(target=load_and_drive, args=(False, 0.1, True)).start()\nloaded.wait()\nreturn",
    "on a thread of its own that ends first":
        "thread = threading.Thread(target=load_and_drive)\nthread.start()\nthread.join()\ntime.sleep(0.05)\nreturn",
}


@pytest.mark.parametrize("case", CHILD_LOADS_THE_LIBRARY)
def test_a_child_forked_from_a_thread_that_loads_the_library_ends_with_its_last_thread(tmp_path, case):
    child_log = tmp_path / "child.log"
    child = LOADING_CHILD.format(loader=CHILD_LOADS_THE_LIBRARY[case])
    proc = fork_from_a_thread(child_log, child, load=f"LOAD_AND_DRIVE = {LOAD_AND_DRIVE!r}")
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "child exit 0"
    assert DISABLE_LINE in child_log.read_text()


# The child starts a thread of its own that drives: it says so through the pipe, once the
# forking thread has ended where it waits for that ({await_forker}), then drives {laps} laps
# of 10 ms. The forking thread returns or sleeps on ({forker}).
DRIVING_CHILD = """
forking_thread = threading.current_thread()
def drive():
    motor.set_speed(50)
    {await_forker}
    os.write(child_ready, b"x")
    for lap in range({laps}):
        motor.set_speed(50)
        time.sleep(0.01)
threading.Thread(target=drive).start()
{forker}
"""
# The forking thread of the child is its thread-group leader: a zombie once it has ended,
# while other threads live on.
AWAIT_FORKING_THREAD_END = """
while open(f"/proc/{pid}/stat").read().rpartition(")")[2].split()[0] != "Z":
    time.sleep(0.001)
"""


def driving_child(child_log, laps, forker, signum, without_proc=False, pause=0):
    """Runs the driving child; the parent sends signum once the child drives and, where the
    forking thread returns, once that thread has ended (and pause seconds later). Without
    /proc the child's driving thread waits for that end before it says it drives."""
    parent = 'assert os.read(ready, 1) == b"x"\n'
    if forker == "return" and not without_proc:
        parent += AWAIT_FORKING_THREAD_END
    parent += f"time.sleep({pause})\n"
    if signum is not None:
        parent += f"os.kill(pid, {int(signum)})\n"
    child = DRIVING_CHILD.format(laps=laps, forker=forker,
                                 await_forker="forking_thread.join()" if without_proc else "")
    return fork_from_a_thread(child_log, child, parent, WITHOUT_PROC if without_proc else ())


# SIGINT and SIGTERM stop the child's motors and end it by that signal, before and after its
# forking thread ended; left alone, the child ends with status 0 as its driving thread ends,
# and stops its motors then.
CHILD_DRIVES = {
    # name: (laps, forking thread, signal)
    "SIGTERM after the forking thread ended": (3000, "return", signal.SIGTERM),
    "SIGINT after the forking thread ended": (3000, "return", signal.SIGINT),
    "SIGTERM while the forking thread runs": (3000, "time.sleep(30)", signal.SIGTERM),
    "SIGINT while the forking thread runs": (3000, "time.sleep(30)", signal.SIGINT),
    "no signal: the driving thread ends last": (20, "return", None),
}


@pytest.mark.parametrize("case", CHILD_DRIVES)
def test_a_child_forked_from_a_thread_with_a_driving_thread_stops_on_signals_and_at_its_end(tmp_path, case):
    laps, forker, signum = CHILD_DRIVES[case]
    child_log = tmp_path / "child.log"
    proc = driving_child(child_log, laps, forker, signum)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == f"child exit {-signum if signum else 0}"
    assert DISABLE_LINE in child_log.read_text()


# The child's thread logs through the library's writer of descriptor 2 (the child runs as
# another user on root's pipe, which it cannot open afresh) round after round: a line starts the
# writer thread, which ends for want of lines a fifth of a second later (the child has one
# thread fewer again), and no writer thread runs for a while before the next line. It says when
# it is done. Meanwhile the watcher looks again and again whether only the library's threads are
# left, and each of its looks at /proc is made 150 ms slower (tests/helper/slow_proc_stat.c,
# which notes each look it slowed): most looks that begin while the writer thread runs find it
# gone as they read /proc. The child must still finish its work.
LOGGING_CHILD = """
os.dup2(stderr_pipe, 2)
progress = os.open({progress!r}, os.O_WRONLY | os.O_CREAT | os.O_APPEND)
os.write(progress, f"{{os.getpid()}}\\n".encode())
os.setgid(65534)
os.setuid(65534)
def work():
    for lap in range(6):
        before = threads()
        hal.Motor(2)  # already in use: a warning, which starts the writer thread
        assert wait_until(lambda: threads() <= before), "the writer thread never ended"
        time.sleep(0.2)
    os.write(progress, b"done\\n")
threading.Thread(target=work).start()
return
"""


@pytest.fixture(scope="session")
def slow_proc_stat(tmp_path_factory):
    return preload_library(tmp_path_factory.mktemp("preload"), "slow_proc_stat.c")


@pytest.mark.skipif(os.geteuid() != 0, reason="the tests do not run as root")
def test_a_child_forked_from_a_thread_finishes_its_work_while_the_log_writer_comes_and_goes(tmp_path, slow_proc_stat):
    progress = tmp_path / "progress"
    slowed = tmp_path / "slowed"
    preload = {"LD_PRELOAD": str(slow_proc_stat), "SLOW_PROC_STAT_MARKS": str(slowed)}
    proc = fork_from_a_thread(tmp_path / "child.log", LOGGING_CHILD.format(progress=str(progress)),
                              load=f"{LOAD_AND_DRIVE}\nstderr_pipe = os.dup(2)\n{WAITING}", env={**os.environ, **preload})
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "child exit 0"
    child, *done = progress.read_text().split()
    assert done == ["done"]
    slowed_in = slowed.read_text().split() if slowed.exists() else []
    assert child in slowed_in, "the child's looks at /proc were never slowed"
    assert proc.stderr.count(DISABLE_LINE) == 2, proc.stderr  # the child's stop, then the parent's


# Without /proc the watcher cannot tell when only the library's own threads are left, so it
# stays on duty: SIGINT and SIGTERM stop the child's motors and end it by that signal after
# its forking thread ended, and after its last thread ended too (the child lives on until then).
CHILD_DRIVES_WITHOUT_PROC = {
    # name: (laps, signal, pause before the signal)
    "SIGTERM after the forking thread ended": (3000, signal.SIGTERM, 0),
    "SIGINT after the forking thread ended": (3000, signal.SIGINT, 0),
    "SIGTERM after every thread ended": (0, signal.SIGTERM, 0.05),
}


@pytest.mark.skipif(WITHOUT_PROC is None, reason="needs root and unshare to run without /proc")
@pytest.mark.parametrize("case", CHILD_DRIVES_WITHOUT_PROC)
def test_without_proc_a_child_forked_from_a_thread_stops_on_signals_for_its_whole_life(tmp_path, case):
    laps, signum, pause = CHILD_DRIVES_WITHOUT_PROC[case]
    child_log = tmp_path / "child.log"
    proc = driving_child(child_log, laps, "return", signum, without_proc=True, pause=pause)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == f"child exit {-signum}"
    assert DISABLE_LINE in child_log.read_text()
