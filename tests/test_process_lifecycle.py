"""Signals, exit and import failures, each in a fresh interpreter."""
import os
import pty
import re
import signal
import socket
import subprocess
import sys
import textwrap
import threading

import pytest

from conftest import (FILL_STDERR, NO_FREE_DESCRIPTOR, WITHOUT_PROC, piped_program, run_python, start_draining,
                      take_two_pages, wait_until, waits_for_room)

DISABLE_LINE = "Mock Motor disableAll executed"

DRIVING_SCRIPT = """
import sys, time
import tavrin.hal as hal
motor = hal.Motor(0)
print("ready", flush=True)
while True:
    motor.set_speed(50)
    time.sleep(0.001)
"""


@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGINT])
def test_signal_stops_motors_then_ends_the_process_by_that_signal(signum):
    proc = subprocess.Popen([sys.executable, "-c", DRIVING_SCRIPT], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    try:
        assert proc.stdout.readline().strip() == "ready"
        proc.send_signal(signum)
        _, err = proc.communicate(timeout=10)
    finally:
        proc.kill()
    assert proc.returncode == -signum
    assert err.count(DISABLE_LINE) == 1
    assert "KeyboardInterrupt" not in err and "Traceback" not in err


def test_normal_exit_stops_motors_once():
    proc = run_python("""
        import tavrin.hal as hal
        motor = hal.Motor(0)
        motor.set_speed(50)
        print("done")
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "done"
    assert proc.stderr.count(DISABLE_LINE) == 1


def test_forked_child_ends_on_sigterm():
    proc = run_python("""
        import os, signal, time
        import tavrin.hal as hal
        ready, child_ready = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.write(child_ready, b"x")
            time.sleep(20)
            os._exit(0)
        os.read(ready, 1)
        os.kill(pid, signal.SIGTERM)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                print(os.WIFSIGNALED(status) and os.WTERMSIG(status) == signal.SIGTERM)
                break
            time.sleep(0.01)
        else:
            os.kill(pid, signal.SIGKILL)
            print("child still alive")
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "True"


def test_hal_import_fails_when_foundation_cannot_be_imported():
    proc = run_python("""
        import sys
        sys.modules["tavrin.foundation"] = None
        try:
            import tavrin.hal
        except ImportError as e:
            print(type(e).__name__, "|", e, "|", type(e.__cause__).__name__)
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "ImportError | initialization failed | ModuleNotFoundError"


def test_one_platform_per_process(mock):
    proc = run_python(textwrap.dedent("""
        import sys
        sys.path.insert(0, {helper!r})
        import tavrin.hal as hal
        import _tavrin_testing as t
        m = hal.Motor(3)
        m.set_speed(100)
        print(t.motor_state(3)[:2])
    """).format(helper=__import__("os").path.dirname(mock.__file__)))
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "(2, 400)"


# A robot, a third motor left running by the main thread, and a module-level object whose
# finaliser keeps the interpreter finalising for a while; exit work registered before
# tavrin.hal (so it runs last) reports every motor that ran while it watched.
ENGINE_AT_EXIT = """
import sys, threading, time
sys.path.insert(0, {helper!r})
import _tavrin_testing
_tavrin_testing.watch_motors_at_exit({watch})
import tavrin.foundation as foundation, tavrin.hal as hal, tavrin.tandem as tandem, tavrin.autotune as at
from tavrin.hal.platform import Platform

kin = tandem.DifferentialKinematics(hal.Motor(0), hal.Motor(1), 0.2, 0.05)
drive = foundation.Drive(kin, hal.IMU())
odometry = Platform.create_odometry(kin)
motion = foundation.UnifiedMotionPidConfig()
third = hal.Motor(2)
third.set_speed(60)

class SlowFinaliser:
    def __del__(self, sleep=time.sleep):  # the module's globals may be gone by then
        sleep({finaliser})
# Held by a module of its own: the threads' functions keep this module's globals alive.
sys.modules["slow_finaliser"] = type(sys)("slow_finaliser")
sys.modules["slow_finaliser"].slow = SlowFinaliser()

def quick_motion_config(c):  # a trial that gives up on the still robot after 0.05 s
    c.max_iterations, c.settle_s, c.stuck_timeout_s = 0, 0.0, 0.05
    return c

def motion_only_pipeline(tuner, confirm, params=("distance", "distance")):
    tuner.set_confirm_callback(confirm)
    cfg = at.AutoTuneConfig()
    for phase in ("vel_lpf", "static_friction", "firmware_pid", "encoder_cal", "characterize", "velocity",
                  "tolerances"):
        setattr(cfg, "tune_" + phase, False)
    cfg.motion_params = list(params)
    quick_motion_config(cfg.motion_cfg)
    return lambda: tuner.tune_all(cfg)

def on_daemon_threads(call, count=1):
    for _ in range(count):
        threading.Thread(target=call, daemon=True).start()
    time.sleep(0.02)
"""

# name: (what the daemon threads do, processes, finaliser seconds, seconds watched at exit)
ENGINE_CALLS_AT_EXIT = {
    # quick calls in a loop: some thread returns as the interpreter starts finalising
    "quick calls in a loop": ("""
tuner = at.MotionTuner(drive, odometry, motion)
c = at.MotionTuneConfig()
def loop():
    while True:
        tuner.tune(["bogus"], c)
on_daemon_threads(loop, 4)
""", 8, 0.05, 0.0),
    # a call that returns while a finaliser runs
    "a call returning while finalising": ("""
tuner = at.MotionTuner(drive, odometry, motion)
c = quick_motion_config(at.MotionTuneConfig())
on_daemon_threads(lambda: tuner.tune_param("distance", c))
""", 1, 0.3, 0.0),
    # the engine calls back into Python while a finaliser runs (the second phase's confirm)
    "a callback while finalising": ("""
on_daemon_threads(motion_only_pipeline(at.AutoTuner(drive, odometry, motion), lambda key: None))
""", 1, 0.8, 0.0),
    # the Python callback waits as the interpreter starts finalising, then wants the lock back
    "a callback running as finalising starts": ("""
on_daemon_threads(motion_only_pipeline(at.AutoTuner(drive, odometry, motion), lambda key: time.sleep(0.1)))
""", 1, 0.3, 0.0),
    # the finalising thread itself runs a call from a finaliser: it takes the lock back as usual
    "a call from a finaliser": ("""
class TuningFinaliser:
    def __del__(self, tuner=at.MotionTuner(drive, odometry, motion), c=quick_motion_config(at.MotionTuneConfig())):
        tuner.tune_param("distance", c)
        tuner.tune_param("distance", c)
sys.modules["slow_finaliser"].tuning = TuningFinaliser()
""", 1, 0.0, 0.0),
    # the engine keeps commanding the wheels after the motors were stopped at exit
    "a call still running after the stop": ("""
tuner = at.VelocityTuner(drive, odometry)
on_daemon_threads(lambda: tuner.tune_axis("vx", 0.3, at.VelocityTuneConfig()))
""", 1, 0.0, 0.1),
}


@pytest.mark.parametrize("case", ENGINE_CALLS_AT_EXIT)
def test_engine_calls_on_daemon_threads_survive_exit_and_the_motors_stop(mock, tmp_path, case):
    body, processes, finaliser, watch = ENGINE_CALLS_AT_EXIT[case]
    script = ENGINE_AT_EXIT.format(helper=os.path.dirname(mock.__file__), finaliser=finaliser, watch=watch) + body
    logs = [tmp_path / f"{i}.log" for i in range(processes)]  # megabytes: a pipe would fill
    procs = []
    for log in logs:
        with open(log, "w") as err:
            procs.append(subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.DEVNULL, stderr=err))
    for proc, log in zip(procs, logs):
        try:
            proc.wait(timeout=10)
        finally:
            proc.kill()
        err = log.read_text(errors="replace")
        assert proc.returncode == 0, err[-2000:]
        assert "terminate called" not in err
        assert "\ufffd" not in err  # a line logged from an object the exit had destroyed
        assert DISABLE_LINE in err
        assert err.endswith("motors running after exit: none\n"), err[-2000:]


# A tuning call on a daemon thread goes on past the interpreter's end in every run: its
# odometry holds it until the exit work that marks that end on standard error, which then holds
# the exit until the test sends a byte. The thread must not touch the ended interpreter where it
# takes the lock back ({params}: the next phase's confirm callback, or the call's return): it
# waits there while the exit goes on and stops the motors. A tuner with a callback is freed by
# the finalising thread meanwhile, which takes the lock as usual.
PAST_THE_END_PROGRAM = """
_tavrin_testing.hold_exit_after_the_interpreter()
spare = at.AutoTuner(drive, odometry, motion)
spare.set_confirm_callback(print)
confirmed = threading.Event()
tuner = at.AutoTuner(drive, _tavrin_testing.odometry_held_until_exit(0.0, 0.0, 0.0), motion)
on_daemon_threads(motion_only_pipeline(tuner, lambda key: confirmed.set(), {params}))
confirmed.wait()  # the thread is inside the first phase, without the lock
"""
# where the thread takes the lock after the end: the motion params of its pipeline
PAST_THE_END = {"the confirm callback": ["distance", "distance"], "the call's return": ["distance"]}
# The system call that a parked thread waits in (pause), by machine.
PAUSE = {"x86_64": 34, "aarch64": 73}.get(os.uname().machine)


def parked(pid):
    """Whether a thread of process `pid` waits in pause(), as a parked thread does."""
    for thread in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{thread}/syscall") as call:
                if call.read().split()[:1] == [str(PAUSE)]:
                    return True
        except OSError:  # the thread or the process has ended
            pass
    return False


@pytest.mark.skipif(PAUSE is None, reason="the number of the pause system call on this machine is not known")
@pytest.mark.parametrize("case", PAST_THE_END)
def test_a_tuning_call_past_the_interpreters_end_waits_where_it_takes_the_lock_and_the_exit_stops_the_motors(
        mock, tmp_path, case):
    script = ENGINE_AT_EXIT.format(helper=os.path.dirname(mock.__file__), finaliser=0.0, watch=0.0)
    script += PAST_THE_END_PROGRAM.format(params=PAST_THE_END[case])
    log = tmp_path / "err.log"
    with open(log, "w") as err:
        proc = subprocess.Popen([sys.executable, "-c", script], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                stderr=err)
    try:
        assert wait_until(lambda: proc.poll() is not None or parked(proc.pid), timeout=20)
        proc.communicate(b"x", timeout=10)  # the exit goes on
    finally:
        proc.kill()
        proc.wait()
    err = log.read_text(errors="replace")
    assert proc.returncode == 0, err[-2000:]
    _, ended, after_the_end = err.partition("interpreter ended\n")
    assert ended and "MOTION TUNING RESULTS" in after_the_end, err[-2000:]  # the phase ended past the end
    assert err.count("Tuning param") == 1, err[-2000:]  # and no other phase began
    assert DISABLE_LINE in err
    assert err.endswith("motors running after exit: none\n"), err[-2000:]


# Started with standard error closed, the program's first open file gets descriptor 2. No log
# line may land in it, whether the library loaded before or after the file was opened, or after
# the program closed descriptor 2 itself; the lines are still captured. Nor does the warning of
# a mistyped TAVRIN_LOG_LEVEL, whichever module loads the library.
CLOSED_STDERR_ORDERS = {
    "file opened after the import": ("", "import tavrin.hal as hal", "fd = open_data()"),
    "file opened before the import": ("", "fd = open_data()", "import tavrin.hal as hal"),
    "file opened before the import of foundation": ("", "fd = open_data()",
                                                     "import tavrin.foundation\nimport tavrin.hal as hal"),
    "descriptor 2 closed by the program": ("os.close(2)", "import tavrin.hal as hal", "fd = open_data()"),
}


@pytest.mark.parametrize("level", ["", "bogus"])
@pytest.mark.parametrize("order", CLOSED_STDERR_ORDERS)
def test_with_standard_error_closed_no_log_line_lands_in_the_programs_file(tmp_path, order, level):
    first, second, third = CLOSED_STDERR_ORDERS[order]
    data = tmp_path / "data.txt"
    code = textwrap.dedent("""
        import os
        def open_data():
            return os.open({data!r}, os.O_WRONLY | os.O_CREAT | os.O_TRUNC)
        {first}
        {second}
        {third}
        import tavrin.foundation as foundation
        foundation.start_log_capture()
        hal.Motor(3).set_speed(20)
        os.write(fd, b"row\\n")
        texts = [text for _, _, text in foundation.captured_logs()]
        print(fd, any("Mock Motor ctor port=3" in text for text in texts),
              any(text.startswith("Unknown TAVRIN_LOG_LEVEL") for text in texts))
    """).format(data=str(data), first=first, second=second, third=third)
    # the descriptor stays open to the end: the stop at exit would write there too
    close_stderr = None if first else (lambda: os.close(2))  # as a shell's 2>&- does
    proc = subprocess.run([sys.executable, "-c", code], stdout=subprocess.PIPE, text=True, timeout=30,
                          preexec_fn=close_stderr, env={**os.environ, "TAVRIN_LOG_LEVEL": level})
    assert proc.returncode == 0
    assert proc.stdout.split() == ["2", "True", str(level == "bogus")]
    assert data.read_text() == "row\n"


# A program closes descriptor 2 and makes a pipe, whose read end takes number 2: Python's own
# writes to descriptor 2 fail there, and no library line lands in the program's pipe either.
def test_a_pipes_read_end_that_took_descriptor_2_gets_no_library_line():
    proc = run_python("""
        import os, sys, tavrin.hal as hal
        motor = hal.Motor(2)
        os.close(2)
        reading, writing = os.pipe()
        assert reading == 2
        hal.Motor(2)  # already in use: a warning
        os.write(writing, b"DATA\\n")
        os.close(writing)
        sys.stdout.buffer.write(os.read(reading, 65536))
    """)
    assert proc.returncode == 0
    assert proc.stdout == "DATA\n"


# Standard error that takes nothing: a pipe, socket or terminal nobody reads, full to the last
# byte. A daemon thread's log line meets it with the interpreter lock held; the program must go
# on, and its own lines after that one must not wait at all (twenty waits would outlast the
# time given).
FULL_STDERR_PROGRAM = FILL_STDERR + """
import os, threading, time
import tavrin.hal as hal
motor = hal.Motor(2)
motor.set_speed(60)
fill_stderr()
started = time.monotonic()
threading.Thread(target=lambda: hal.Motor(3), daemon=True).start()
for i in range(20):
    hal.Motor(1).set_speed(10)
    os.write(1, b"main %d\\n" % i)
"""


def unread_pipe():
    """The child's end (or PIPE) and the ends the parent keeps open unread."""
    return subprocess.PIPE, []


def unread_socket():
    ours, theirs = socket.socketpair()
    return theirs, [ours, theirs]


def unread_terminal():
    master, slave = pty.openpty()
    return slave, [master, slave]


def close_ends(proc, kept):
    """Closes the process's pipes and the ends the parent kept."""
    for end in [proc.stdout, proc.stderr, proc.stdin, *kept]:
        if isinstance(end, int):
            os.close(end)
        elif end is not None:
            end.close()


@pytest.mark.parametrize("stderr", [unread_pipe, unread_socket, unread_terminal], ids=["pipe", "socket", "terminal"])
def test_log_lines_into_a_full_standard_error_never_freeze_the_program(stderr):
    target, kept = stderr()
    proc = subprocess.Popen([sys.executable, "-c", FULL_STDERR_PROGRAM], stdout=subprocess.PIPE, stderr=target)
    give_up = threading.Timer(20, proc.kill)
    give_up.start()
    try:
        out = proc.stdout.read().decode()
        proc.wait()
    finally:
        give_up.cancel()
        proc.kill()
        close_ends(proc, kept)
    assert out.endswith("main 19\n")
    assert proc.returncode == 0


# Where standard error cannot be opened afresh, log lines go out through a duplicate of descriptor 2:
# the program runs as another user than the one who made its pipe or terminal, /proc is not
# mounted, or no descriptor is free. Each way is a program prefix, or a command that the
# interpreter's command line is appended to.
REOPEN_FAILURES = {
    "another user": ("os.setgid(65534); os.setuid(65534)", [], os.geteuid() == 0, "the tests do not run as root"),
    "no free descriptor": ("import resource\n" + NO_FREE_DESCRIPTOR, [], True, ""),
    "no /proc": ("", WITHOUT_PROC or [], WITHOUT_PROC is not None, "needs root and unshare to run without /proc"),
}


def reopen_failure(name):
    prefix, command, possible, reason = REOPEN_FAILURES[name]
    if not possible:
        pytest.skip(reason)
    return prefix, command


# How the program ends (what it runs last, its exit status), and a process that may start no
# more threads (the library's writer of descriptor 2 is one).
ENDINGS = {
    "exit": ("", 0),
    "SIGTERM": ("import signal, time\nos.kill(os.getpid(), signal.SIGTERM)\ntime.sleep(10)\n", -signal.SIGTERM),
}
NO_THREAD_TO_SPARE = "resource.setrlimit(resource.RLIMIT_NPROC, (0, 0))\n"
ARRIVAL_CASES = [pytest.param(failure, ending, "", id=f"{failure}-{ending}")
                 for failure in REOPEN_FAILURES for ending in ENDINGS]
ARRIVAL_CASES += [pytest.param("another user", ending, NO_THREAD_TO_SPARE, id=f"another user-no thread to spare-{ending}")
                  for ending in ENDINGS]


@pytest.mark.parametrize("failure, ending, threads", ARRIVAL_CASES)
def test_log_lines_arrive_in_order_where_standard_error_cannot_be_reopened(failure, ending, threads):
    prefix, command = reopen_failure(failure)
    last, status = ENDINGS[ending]
    code = "import os, resource\nimport tavrin.hal as hal\n" + textwrap.dedent(prefix) + "\n" + threads + """
first = hal.Motor(1)
second = hal.Motor(1)
os.write(2, b"python line\\n")
""" + last
    proc = subprocess.run([*command, sys.executable, "-c", code], capture_output=True, text=True, timeout=30)
    assert proc.returncode == status, proc.stderr
    lines = proc.stderr.splitlines()
    assert lines[:4] == [
        "[INFO] modules/norl-platforms/mock/motor/src/Motor: Mock Motor ctor port=1 inverted=false",
        "[WARN] modules/norl-hal/src/Motor: Motor port 1 is already in use!",
        "[INFO] modules/norl-platforms/mock/motor/src/Motor: Mock Motor ctor port=1 inverted=false",
        "python line",
    ], proc.stderr
    assert DISABLE_LINE in lines[-1]


# The same full pipe or terminal as above where standard error cannot be reopened: the main
# thread goes on past the daemon's line that waits in vain. Then the parent reads standard
# error at full speed, and the program writes lines of its own, each followed by a warning of
# the library: every one of them goes through, in order, the first after a warning that counts
# the lines dropped meanwhile (if any: a terminal frees room by itself as it moves what was
# written on to its reader's side), and the stop at exit writes the last line. A program may
# also put handlers of its own on real-time signals (Python puts the default action back as it
# shuts down): where it does, it ends as soon as standard error has a reader again, so that the
# first lines to meet the reader are those of its exit. The way standard error cannot be
# reopened is taken before the first motor, whose line goes through descriptor 2 with room.
COUNTED_FULL_STDERR_PROGRAM = FULL_STDERR_PROGRAM + """
os.write(1, b"rounds took %.1f s\\n" % (time.monotonic() - started))
import signal, sys
{signals}
sys.stdin.readline()  # standard error has a reader now
motors = []
for i in range({rounds}):
    os.write(2, b"program line %d\\n" % i)
    motors.append(hal.Motor(2))  # already in use: a warning
"""

IN_USE = "[WARN] modules/norl-hal/src/Motor: Motor port 2 is already in use!"
DROPPED_NOTE = re.compile(r"\[WARN\] modules/foundation/logging: (\d+) log lines? dropped: standard error was full")
SIGNAL_HANDLERS = {
    "a handler on the highest real-time signal": "signal.signal(signal.SIGRTMAX, lambda signum, frame: None)",
    "a handler on every real-time signal": """
for signum in range(signal.SIGRTMIN, signal.SIGRTMAX + 1):
    signal.signal(signum, lambda signum, frame: None)
""",
}
# (failure, stream, what the program does with signals, rounds after the reader came back)
FULL_STDERR_CASES = [pytest.param(failure, stream, "", 30, id=f"{failure}-{stream}")
                     for failure in REOPEN_FAILURES for stream in ("pipe", "terminal")]
FULL_STDERR_CASES += [pytest.param("another user", "pipe", signals, 0, id=f"another user-pipe-{signals}")
                      for signals in SIGNAL_HANDLERS]


@pytest.mark.parametrize("failure, stream, signals, rounds", FULL_STDERR_CASES)
def test_a_full_standard_error_that_cannot_be_reopened_holds_no_thread_for_long(failure, stream, signals, rounds):
    prefix, command = reopen_failure(failure)
    code = COUNTED_FULL_STDERR_PROGRAM.format(signals=textwrap.dedent(SIGNAL_HANDLERS.get(signals, "")), rounds=rounds)
    code = code.replace("motor = hal.Motor(2)\n", textwrap.dedent(prefix) + "\nmotor = hal.Motor(2)\n")
    target, kept = {"pipe": unread_pipe, "terminal": unread_terminal}[stream]()
    proc = subprocess.Popen([*command, sys.executable, "-c", code], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=target)
    give_up = threading.Timer(20, proc.kill)
    give_up.start()
    err = bytearray()
    try:
        out = b""
        while b"rounds took" not in out:
            more = proc.stdout.readline()
            if not more:
                break
            out += more
        reader, reading = start_draining(proc.stderr.fileno() if proc.stderr is not None else kept[0], err)
        reading.wait(5)
        proc.stdin.write(b"\n")
        proc.stdin.close()
        proc.wait()
        if proc.stderr is None:
            os.close(kept.pop())  # the terminal's reader sees its end once the child side is closed here too
        reader.join(10)
    finally:
        give_up.cancel()
        proc.kill()
        close_ends(proc, kept)
    assert b"main 19\n" in out
    assert float(re.search(rb"rounds took ([\d.]+) s", out).group(1)) < 10  # one line waited, not twenty
    assert proc.returncode == 0
    lines = re.sub("x{1000,}", "", err.decode(errors="replace").replace("\r\n", "\n")).splitlines()  # the fill
    assert DISABLE_LINE in lines[-1], lines[-5:]
    program = [line for line in lines if line.startswith("program line") or line == IN_USE]
    assert program == [text for i in range(rounds) for text in (f"program line {i}", IN_USE)], "\n".join(lines[-80:])
    notes = [i for i, line in enumerate(lines) if DROPPED_NOTE.search(line)]
    if stream == "pipe":
        assert len(notes) == 1, [lines[i] for i in notes]
        assert int(DROPPED_NOTE.search(lines[notes[0]]).group(1)) >= 21  # the daemon's line and one of each round
    if rounds:  # the count comes before the first warning, none after it
        assert all(i < lines.index(IN_USE) for i in notes), lines[-100:]



# The same full pipe where standard error cannot be reopened, with a line that waited in vain
# still held for it; then the program gives descriptor 2 a new stream (its standard output,
# read to its end). Every line after that reaches the new stream, in order with the program's
# own, the first after the count of those dropped, and the stop at exit writes the last line.
NEW_STDERR_PROGRAM = FILL_STDERR + """
import os, resource, time
import tavrin.hal as hal
motor = hal.Motor(2)
{prefix}
fill_stderr()
os.set_blocking(2, True)
motors = [hal.Motor(2)]  # already in use: the warning waits in vain
os.dup2(1, 2)
started = time.monotonic()
for i in range(3):
    os.write(2, b"program line %d\\n" % i)
    motors.append(hal.Motor(2))  # already in use: a warning
os.write(1, b"rounds took %.1f s\\n" % (time.monotonic() - started))
"""


@pytest.mark.parametrize("failure", REOPEN_FAILURES)
def test_log_lines_follow_descriptor_2_to_a_new_stream_while_the_old_one_is_full(failure):
    prefix, command = reopen_failure(failure)
    code = NEW_STDERR_PROGRAM.format(prefix=textwrap.dedent(prefix))
    with piped_program(code, command=command) as proc:
        out = proc.stdout.read().decode(errors="replace")
        proc.wait()
    assert proc.returncode == 0, out
    lines = out.splitlines()
    program = [line for line in lines if line.startswith("program line") or line == IN_USE]
    assert program == [text for i in range(3) for text in (f"program line {i}", IN_USE)], out
    notes = [i for i, line in enumerate(lines) if DROPPED_NOTE.search(line)]
    assert len(notes) == 1 and notes[0] < lines.index(IN_USE), out
    assert float(re.search(r"rounds took ([\d.]+) s", out).group(1)) < 5  # one line waited, not six
    assert DISABLE_LINE in lines[-1], out


# A line longer than the room left in a full pipe where standard error cannot be reopened: a
# pipe frees room a page at a time, so the line goes in only in part until the reader takes
# more. The logging thread gets back within its two seconds however descriptor 2 is set (left
# non-blocking by another process sharing it, or blocking with the program ignoring the
# real-time signals); once the reader drains the pipe the line arrives whole, and the next line
# starts on a line of its own.
LONG_LINE_PROGRAM = FILL_STDERR + """
import os, signal, sys, time
import tavrin.autotune as at, tavrin.foundation as foundation, tavrin.hal as hal, tavrin.tandem as tandem
from tavrin.hal.platform import Platform
kin = tandem.DifferentialKinematics(hal.Motor(0), hal.Motor(1), 0.2, 0.05)
tuner = at.MotionTuner(foundation.Drive(kin, hal.IMU()), Platform.create_odometry(kin),
                       foundation.UnifiedMotionPidConfig())
{prefix}
hal.Motor(2)  # a line through descriptor 2 while it has room
{signals}
fill_stderr()
os.set_blocking(2, {blocking})
print("full", flush=True)
sys.stdin.readline()  # the reader took two pages
started = time.monotonic()
tuner.tune(["y" * 40000], at.MotionTuneConfig())  # logs the names given: one line of 40 kB
print("returned after %.1f s" % (time.monotonic() - started), flush=True)
sys.stdin.readline()  # the reader took the long line
hal.Motor(3)
"""

LONG_LINE = "[INFO] modules/norl-autotune/src/motion_tune:   Params: " + "y" * 40000
LONG_LINE_CASES = [pytest.param(failure, True, "", id=f"{failure}") for failure in REOPEN_FAILURES] + [
    pytest.param("another user", False, "", id="another user-descriptor 2 non-blocking"),
    pytest.param("another user", True, "signal.signal(signal.SIGRTMAX, signal.SIG_IGN)",
                 id="another user-the highest real-time signal ignored"),
]


@pytest.mark.parametrize("failure, blocking, signals", LONG_LINE_CASES)
def test_a_line_longer_than_the_room_left_holds_no_thread_for_long_and_arrives_whole(failure, blocking, signals):
    prefix, command = reopen_failure(failure)
    code = LONG_LINE_PROGRAM.format(prefix=textwrap.dedent(prefix), signals=signals, blocking=blocking)
    proc = subprocess.Popen([*command, sys.executable, "-c", code], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    give_up = threading.Timer(30, proc.kill)
    give_up.start()
    err = bytearray()
    try:
        take_two_pages(proc)
        # The reader waits: nothing more leaves the pipe until the tuner's call has returned.
        returned = threading.Thread(target=proc.stdout.readline, daemon=True)
        returned.start()
        returned.join(10)
        held = returned.is_alive()
        drainer, whole = start_draining(proc.stderr.fileno(), err, until=lambda text: b"y" * 100 + b"\n" in text)
        whole.wait(10)
        proc.stdin.write(b"\n")
        proc.stdin.close()
        proc.wait()
        drainer.join(10)
    finally:
        give_up.cancel()
        proc.kill()
        close_ends(proc, [])
    assert not held, "the logging thread was still held after 10 s"
    assert proc.returncode == 0
    lines = re.sub("x{1000,}", "", err.decode(errors="replace")).splitlines()  # the fill
    assert LONG_LINE in lines, [line[:120] for line in lines if "Params" in line]
    after = lines[lines.index(LONG_LINE) + 1:]
    assert after and all(line.startswith("[") for line in after), after[:3]
    assert DISABLE_LINE in after[-1]



# The program above, as another user on root's pipe (standard error cannot be opened afresh),
# with descriptor 2 left non-blocking: the line of 40 kB goes in part, and the library's writer
# thread holds the rest of it. Then the program gives descriptor 2 a stream of its own and
# writes to it; {switch} leaves that stream's reading end in `stream`. The new stream gets
# nothing of the old line: only what the program writes and the lines logged afterwards.
SWITCHED_STDERR_PROGRAM = LONG_LINE_PROGRAM.replace('print("returned after', """{switch}
time.sleep(0.2)  # ten tries of the writer thread
stream.seek(0) if stream.seekable() else os.set_blocking(stream.fileno(), False)
print("new stream:", stream.read(), flush=True)
print("returned after""")
# {name: (code run as root, before the program becomes another user; the switch)}
NEW_STREAMS = {
    "a data file opened in its place": ('data = open({data!r}, "rb+")\n', """
os.close(2)
os.dup(data.fileno())  # takes number 2, as an open would
os.write(2, b"t,x\\n")
stream = data
"""),
    "a pipe of the program's own": ("", """
reading, writing = os.pipe()
os.dup2(writing, 2)
os.write(2, b"t,x\\n")
stream = os.fdopen(reading, "rb")
"""),
}


@pytest.mark.parametrize("new_stream", NEW_STREAMS)
def test_the_rest_of_a_line_held_for_a_full_stream_never_lands_in_the_next_stream_of_descriptor_2(tmp_path, new_stream):
    prefix, command = reopen_failure("another user")
    data = tmp_path / "data.csv"
    data.touch()
    as_root, switch = NEW_STREAMS[new_stream]
    code = SWITCHED_STDERR_PROGRAM.format(prefix=as_root.format(data=str(data)) + textwrap.dedent(prefix), signals="",
                                          blocking=False, switch=switch)
    proc = subprocess.Popen([*command, sys.executable, "-c", code], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    try:
        take_two_pages(proc)
        seen = proc.stdout.readline()  # the old stream is not read meanwhile
        out, _ = proc.communicate(b"\n", timeout=20)
    finally:
        proc.kill()
        close_ends(proc, [])
    assert proc.returncode == 0, out
    assert seen == b"new stream: b't,x\\n'\n", seen[:300]
    if new_stream.startswith("a data file"):  # the lines logged after the switch follow descriptor 2 there
        lines = data.read_text().splitlines()
        assert lines[0] == "t,x" and DROPPED_NOTE.search(lines[1]) and DISABLE_LINE in lines[-1], lines
        assert all(line.startswith("[") for line in lines[1:]), lines


# A tuning call on a daemon thread logs, without the interpreter lock, into a full standard error
# that nobody reads: its line waits for a reader, holding the log. The program gives descriptor 2
# its standard output and ends. From the start of the interpreter's shutdown no line waits for
# that one: the brake of the motor freed at exit and the stops go out while it still waits, and
# the exit is over before the tuning call logs anything more.
EXIT_PAST_A_HELD_LINE_PROGRAM = FILL_STDERR + """
import os, sys, threading
import tavrin.autotune as at, tavrin.foundation as foundation, tavrin.hal as hal, tavrin.tandem as tandem
from tavrin.hal.platform import Platform
kin = tandem.DifferentialKinematics(hal.Motor(0), hal.Motor(1), 0.2, 0.05)
tuner = at.MotionTuner(foundation.Drive(kin, hal.IMU()), Platform.create_odometry(kin),
                       foundation.UnifiedMotionPidConfig())
spare = hal.Motor(3)
fill_stderr()
threading.Thread(target=tuner.tune, args=(["bogus"], at.MotionTuneConfig()), daemon=True).start()
print("started", flush=True)
sys.stdin.readline()  # the tuner's first line waits for a reader
os.dup2(1, 2)
"""


def test_the_exit_does_not_wait_for_another_threads_line_held_by_a_full_standard_error():
    with piped_program(EXIT_PAST_A_HELD_LINE_PROGRAM, timeout=20) as proc:
        assert proc.stdout.readline() == b"started\n"
        stream = os.fstat(proc.stderr.fileno()).st_ino
        assert wait_until(lambda: waits_for_room(proc.pid, stream))
        proc.stdin.write(b"\n")
        proc.stdin.flush()
        out = proc.stdout.read().decode()  # standard error stays unread
        proc.wait()
    assert proc.returncode == 0, out
    lines = out.splitlines()
    assert lines[0] == "[INFO] modules/norl-platforms/mock/motor/src/Motor: Mock Motor port=3 brake", out
    assert lines[1:] and all(DISABLE_LINE in line for line in lines[1:]), out


# The uncaught exception's stop line is held by the library's writer thread for a full
# standard error that nobody reads (the program runs as another user on root's pipe), and the
# traceback's print waits there for good. A daemon thread's warning then waits its turn for
# two seconds at most, holding every Python thread meanwhile: another thread's ticks go on.
HELD_STOP_PROGRAM = FILL_STDERR + """
import os, threading, time, tavrin.hal as hal
motor = hal.Motor(2)
os.setgid(65534); os.setuid(65534)
fill_stderr()
def warn():
    time.sleep(0.5)
    hal.Motor(2)  # already in use: a warning
def tick():
    for i in range(1000):
        print("tick", i, flush=True)
        time.sleep(0.1)
threading.Thread(target=warn, daemon=True).start()
threading.Thread(target=tick, daemon=True).start()
raise ValueError("the program fails")
"""


@pytest.mark.skipif(os.geteuid() != 0, reason="the tests do not run as root")
def test_a_line_that_waits_its_turn_behind_a_held_stop_line_holds_python_for_two_seconds_at_most():
    proc = subprocess.Popen([sys.executable, "-c", HELD_STOP_PROGRAM], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True)
    give_up = threading.Timer(15, proc.kill)
    give_up.start()
    try:
        ticks = [proc.stdout.readline() for _ in range(40)]  # 4 s of ticks, and the 2 s pause
    finally:
        give_up.cancel()
        proc.kill()
        close_ends(proc, [])
    assert ticks[-1] == "tick 39\n", ticks
