"""A library line touches nothing of the program's own: a line for the file at descriptor 2 keeps
the POSIX locks the program holds on it, and a line goes only to the stream descriptor 2 named as
it was logged, however the program moves descriptor 2 meanwhile; a line it cannot deliver is
counted. Where a test meets a race, a preloaded library (tests/helper/widen_looks.c) widens the
moment after the library's look at descriptor 2 and marks each moment it widened."""
import collections
import fcntl
import json
import os
import re
import socket
import struct
import subprocess
import sys
import threading

import pytest

from conftest import FILL_STDERR, NO_FREE_DESCRIPTOR, WITHOUT_PROC, piped_program, start_draining, take_two_pages
from test_log_stream_switches import LONG_LINE_SETUP

as_root = pytest.mark.skipif(os.geteuid() != 0, reason="the tests do not run as root")

DROPPED_NOTE = re.compile(r"\[WARN\] modules/foundation/logging: (\d+) log lines? dropped: standard error was full")
LIBRARY_LINE = re.compile(r"\[(DEBUG|INFO|WARN|ERROR)\] modules/[\w/-]+: ")
WRITE_LOCK = struct.pack("hhqqi", fcntl.F_WRLCK, 0, 0, 0, 0)


def undelivered(logged, texts):
    """The lines of `logged` that arrived whole in none of `texts`, and how many lines the notes
    in them count as dropped."""
    arrived = collections.Counter(line for text in texts for line in text.split("\n"))
    missing = sum((collections.Counter(logged) - arrived).values())
    counted = sum(int(note.group(1)) for text in texts for note in DROPPED_NOTE.finditer(text))
    return missing, counted


def lock_held_after(program, file):
    """Runs `program` in the folder of `file` until it has said a line, then tries a write lock on
    `file` from this process: the program's must hold it. Lets the program end, and returns the
    line it said."""
    proc = subprocess.Popen([sys.executable, "-c", program], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            cwd=file.parent)
    try:
        said = proc.stdout.readline()
        with open(file, "r+b") as other, pytest.raises(OSError):  # held: EAGAIN or EACCES
            fcntl.fcntl(other, fcntl.F_SETLK, WRITE_LOCK)
        proc.stdin.write(b"\n")
        proc.stdin.close()
        assert proc.wait(20) == 0
    finally:
        proc.kill()
        proc.wait()
        proc.stdout.close()
    return said


# The program locks its log file, gives it descriptor 2 and logs twenty-one library lines (a
# motor, then ten more on its port: each warns and is built); then the test, another process,
# tries the lock.
LOCK_PROGRAM = """
import fcntl, json, os, resource, struct, sys
fd = os.open("robot.log", os.O_WRONLY | os.O_CREAT | os.O_TRUNC | {append}, 0o644)
os.dup2(fd, 2)
fcntl.fcntl(fd, fcntl.F_SETLK, struct.pack("hhqqi", fcntl.F_WRLCK, 0, 0, 0, 0))
import tavrin.foundation as foundation, tavrin.hal as hal
{user}
{descriptors}
foundation.start_log_capture()
motors = [hal.Motor(1) for _ in range(11)]
foundation.stop_log_capture()
LEVELS = {{1: "DEBUG", 2: "INFO", 3: "WARN", 4: "ERROR"}}
print(json.dumps([f"[{{LEVELS[level]}}] {{source}}: {{text}}" for level, source, text in foundation.captured_logs()]),
      flush=True)
sys.stdin.readline()  # the test tried the lock
"""
LOCK_ROWS = [pytest.param(append, descriptors, user, id=f"{append_id}-{descriptors_id}-{user_id}",
                          marks=[as_root] if user else [])
             for append, append_id in [("os.O_APPEND", "appending"), ("0", "at its offset")]
             for descriptors, descriptors_id in [("", "descriptors free"), (NO_FREE_DESCRIPTOR, "none free")]
             for user, user_id in [("", "its own user"), ("os.setgid(65534); os.setuid(65534)", "another user")]]


@pytest.mark.parametrize("append, descriptors, user", LOCK_ROWS)
def test_library_lines_keep_the_lock_the_program_holds_on_the_file_at_descriptor_2(tmp_path, append, descriptors,
                                                                                  user):
    said = lock_held_after(LOCK_PROGRAM.format(append=append, user=user, descriptors=descriptors),
                           tmp_path / "robot.log")
    logged = json.loads(said)
    assert len(logged) >= 20
    text = (tmp_path / "robot.log").read_text()
    missing, counted = undelivered(logged, [text])
    assert missing == counted, text[-2000:]


# As another user on root's pipe, full and left non-blocking: the reader takes two pages once,
# so the long line goes out in part, and a moment on the data file cuts it (root's pipe then owes
# a newline). For three seconds the program moves its data file onto descriptor 2 to write one
# record, keeps it there a millisecond, and moves it back for a millisecond, while a thread logs
# every 20 ms from tuning runs, which leave the interpreter lock free. Preloaded
# (tests/helper/widen_looks.c): as the writer thread tries a piece again on the full pipe, its
# look at descriptor 2 returns only once the program has moved it (two and a half seconds at
# most), so the move that cuts the long line lands right after one.
# Nothing meant for root's pipe (the newline owed, the rest of the cut line, a count, a line)
# may land in the data file.
MOVES_PROGRAM = FILL_STDERR + LONG_LINE_SETUP + """
import threading
data = os.open("d.csv", os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_APPEND, 0o666)
root_pipe = os.dup(2)
motors = [hal.Motor(2)]
os.setgid(65534); os.setuid(65534)
fill_stderr()
os.set_blocking(2, False)
print("full", flush=True)
sys.stdin.readline()  # the test took two pages: room for part of the long line
log_a_long_line()
os.dup2(data, 2); time.sleep(0.1); os.dup2(root_pipe, 2)  # cut: root's pipe owes a newline
stop = threading.Event()
def chatter():
    while not stop.wait(0.02):
        tuner.tune(["p"], at.MotionTuneConfig())  # a dozen lines, without the interpreter lock
thread = threading.Thread(target=chatter)
thread.start()
records = 0
end = time.monotonic() + 3
while time.monotonic() < end:
    os.dup2(data, 2)
    os.write(2, b"t,%d\\n" % records)
    time.sleep(0.001)
    os.dup2(root_pipe, 2)
    time.sleep(0.001)
    records += 1
stop.set()
thread.join()
print(records, flush=True)
"""


@as_root
def test_nothing_meant_for_root_s_pipe_lands_in_the_file_the_program_moves_onto_descriptor_2(tmp_path, widen_looks):
    marks = tmp_path / "marks"
    preload = {"LD_PRELOAD": str(widen_looks), "WIDEN_MARKS": str(marks), "WIDEN_FSTAT_2_US": "2500000",
               "WIDEN_RETRIES_ONLY": "1"}
    with piped_program(f"import os; os.chdir({str(tmp_path)!r})\n" + MOVES_PROGRAM, timeout=30,
                       command=["env", *(f"{key}={value}" for key, value in preload.items())]) as proc:
        os.chmod(tmp_path, 0o777)
        take_two_pages(proc)
        records = int(proc.stdout.readline())
        start_draining(proc.stderr.fileno(), bytearray())
        assert proc.wait(20) == 0
    assert "fstat" in marks.read_text(), "descriptor 2 never moved right after a look"
    lines = (tmp_path / "d.csv").read_text(errors="replace").split("\n")
    assert lines[-1] == ""
    strays = [line[:80] for line in lines[:-1] if not (re.fullmatch(r"t,\d+", line) or LIBRARY_LINE.match(line))]
    assert not strays
    assert [line for line in lines if line.startswith("t,")] == [f"t,{i}" for i in range(records)]


# A thread logs without pause from a call that runs without the interpreter lock (a
# tuning run), while the program moves descriptor 2 between a socket and a pipe 200 times, both
# read at full speed. Every line logged either arrives whole on one of them or is counted.
SOCKET_AND_PIPE_PROGRAM = LONG_LINE_SETUP + """
import json, threading
sock, pipe = int(sys.argv[1]), int(sys.argv[2])
os.dup2(pipe, 2)
foundation.start_log_capture()
stop = threading.Event()
def chatter():
    i = 0
    while not stop.is_set():
        tuner.tune(["p%d" % i], at.MotionTuneConfig())  # logs a dozen lines
        i += 1
thread = threading.Thread(target=chatter)
thread.start()
for _ in range(200):
    os.dup2(sock, 2); time.sleep(0.002); os.dup2(pipe, 2); time.sleep(0.002)
stop.set()
thread.join()
motors = [hal.Motor(3)]  # its line carries the count of the lines dropped before it
foundation.stop_log_capture()
os.write(2, b"END\\n")
LEVELS = {1: "DEBUG", 2: "INFO", 3: "WARN", 4: "ERROR"}
print(json.dumps([f"[{LEVELS[level]}] {source}: {text}" for level, source, text in foundation.captured_logs()]))
"""


@pytest.mark.parametrize("widened", [True, False], ids=["a move right after each look", "as it comes"])
def test_no_line_is_lost_uncounted_while_descriptor_2_moves_between_a_socket_and_a_pipe(tmp_path, widen_looks,
                                                                                       widened):
    marks = tmp_path / "marks"
    env = dict(os.environ)
    if widened:
        env.update(LD_PRELOAD=str(widen_looks), WIDEN_MARKS=str(marks), WIDEN_FSTAT_2_US="5000",
                   WIDEN_PROC_FD_US="2000")
    ours, theirs = socket.socketpair()
    reading, writing = os.pipe()
    texts = [bytearray(), bytearray()]
    readers = [start_draining(ours.fileno(), texts[0])[0], start_draining(reading, texts[1])[0]]
    try:
        proc = subprocess.run([sys.executable, "-c", SOCKET_AND_PIPE_PROGRAM, str(theirs.fileno()), str(writing)],
                              pass_fds=[theirs.fileno(), writing], stdout=subprocess.PIPE, timeout=60, env=env)
    finally:
        theirs.close()
        os.close(writing)
        for reader in readers:
            reader.join(10)
        ours.close()
        os.close(reading)
    assert proc.returncode == 0
    if widened:
        assert "fstat" in marks.read_text(), "descriptor 2 was never moved right after a look"
    logged = json.loads(proc.stdout)
    on_the_socket, on_the_pipe = (text.decode(errors="replace") for text in texts)
    on_the_pipe = on_the_pipe[:on_the_pipe.index("END\n")]
    missing, counted = undelivered(logged, [on_the_socket, on_the_pipe])
    assert missing == counted, f"{len(logged)} lines logged"


# The program rotates its log: a hundred times it opens a new file, gives it descriptor 2 and
# closes its own descriptor, logs a line there (a motor on a port in use warns), and deletes the
# file. It may open 64 descriptors. Its first log it keeps open and locks once descriptor 2 has
# left it (moving descriptor 2 away frees the locks the process held on the file, as closing any
# descriptor of it does). A library line that held a descriptor past it would run the program
# out of descriptors; one that closed a descriptor of first.log would free its lock.
ROTATION_PROGRAM = """
import fcntl, os, resource, struct, sys
import tavrin.hal as hal
resource.setrlimit(resource.RLIMIT_NOFILE, (64, 64))
motors = [hal.Motor(1)]
first = os.open("first.log", os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
os.dup2(first, 2)
motors.append(hal.Motor(1))
for i in range(100):
    fd = os.open(f"{i}.log", os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
    os.dup2(fd, 2)
    os.close(fd)
    if i == 0:
        fcntl.fcntl(first, fcntl.F_SETLK, struct.pack("hhqqi", fcntl.F_WRLCK, 0, 0, 0, 0))
    motors.append(hal.Motor(1))
    with open(f"{i}.log") as log:
        assert "Motor port 1 is already in use!" in log.read(), i
    os.unlink(f"{i}.log")
print("rotated", flush=True)
sys.stdin.readline()  # the test tried the lock
"""


def test_a_program_rotating_its_log_keeps_its_descriptors_and_its_lock(tmp_path):
    assert lock_held_after(ROTATION_PROGRAM, tmp_path / "first.log") == b"rotated\n"


# A library line holds nothing of the program's past the line: no file kept open, no second open
# of a file taken for the first, no descriptor the program freed, and no /proc read for it.

# The program starts with its log on descriptor 2 (as `2>k.log`), logs, and at its end opens the
# log again and moves that open onto descriptor 2 (a logging set-up run twice), where the kernel
# refuses kcmp (preloaded, as in a container's default seccomp profile). Each line lands at the
# open file's own offset, between the program's rows.
SECOND_OPEN_PROGRAM = """
import os
a = os.open("k.log", os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
os.dup2(a, 2)
import tavrin.hal as hal
m = hal.Motor(1); del m
os.write(2, b"P,1\\n")
b = os.open("k.log", os.O_WRONLY)
os.lseek(b, 0, os.SEEK_END)
os.dup2(b, 2)
os.write(2, b"P,2\\n"); m = hal.Motor(3); del m; os.write(2, b"P,3\\n")
"""


def test_a_second_open_of_the_log_gets_the_library_lines_at_its_own_offset(tmp_path, widen_looks):
    proc = subprocess.run([sys.executable, "-c", SECOND_OPEN_PROGRAM], capture_output=True, timeout=30, cwd=tmp_path,
                          env={**os.environ, "TAVRIN_LOG_LEVEL": "info", "LD_PRELOAD": str(widen_looks),
                               "WIDEN_REFUSE_KCMP": "1"})
    assert proc.returncode == 0, proc.stderr
    motor = "[INFO] modules/norl-platforms/mock/motor/src/Motor: Mock Motor "
    assert (tmp_path / "k.log").read_text().splitlines() == [
        motor + "ctor port=1 inverted=false", motor + "port=1 brake", "P,1",
        "P,2", motor + "ctor port=3 inverted=false", motor + "port=3 brake", "P,3", motor + "disableAll executed"]


# The program takes a flock on its log, gives it descriptor 2 and logs; then it hands standard
# error to another stream (as a daemon does), says so, and waits. The test takes the flock from
# another process; then the program deletes the log and looks whether anything of its still holds
# the file (its disk space).
LEFT_LOG_PROGRAM = """
import fcntl, os, sys
fd = os.open("robot.log", os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_APPEND, 0o644)
fcntl.flock(fd, fcntl.LOCK_EX)
os.dup2(fd, 2)
os.close(fd)
import tavrin.hal as hal
m = hal.Motor(1)
os.dup2(os.open(os.devnull, os.O_WRONLY), 2)
print("moved", flush=True)
sys.stdin.readline()  # the test took the flock
os.unlink("robot.log")
held = []
for fd in os.listdir("/dev/fd") if os.path.isdir("/dev/fd") else []:
    try:
        held += [name for name in [os.readlink(f"/dev/fd/{fd}")] if "robot.log" in name]
    except OSError:  # the listing's own descriptor
        pass
print(held, flush=True)
"""
WITHOUT_PROC_ROW = pytest.param(WITHOUT_PROC or [], id="without /proc",
                                marks=pytest.mark.skipif(WITHOUT_PROC is None,
                                                         reason="needs root and unshare to run without /proc"))


@pytest.mark.parametrize("command", [pytest.param([], id="with /proc"), WITHOUT_PROC_ROW])
def test_a_log_descriptor_2_has_left_is_held_no_more(tmp_path, command):
    with piped_program(f"import os; os.chdir({str(tmp_path)!r})\n" + LEFT_LOG_PROGRAM, command=command) as proc:
        assert proc.stdout.readline() == b"moved\n", proc.stderr.read()
        with open(tmp_path / "robot.log", "rb") as log:
            fcntl.flock(log, fcntl.LOCK_EX | fcntl.LOCK_NB)  # BlockingIOError while the library holds it
        proc.stdin.write(b"\n")
        proc.stdin.flush()
        assert proc.stdout.readline() == b"[]\n"


# At the descriptor limit, the program logs to a file on descriptor 2, then points descriptor 2 at
# a pipe, frees one descriptor and logs again: the descriptor it freed must still be its own.
FREED_DESCRIPTOR_PROGRAM = """
import os, resource
import tavrin.hal as hal
m = hal.Motor(1)
r, w = os.pipe()
new = os.open("robot-f2.log", os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_APPEND, 0o644)
""" + NO_FREE_DESCRIPTOR + """
os.dup2(new, 2); hal.Motor(1)
os.dup2(w, 2); os.close(held.pop()); hal.Motor(1)
try:
    os.open("robot-f2.csv", os.O_WRONLY | os.O_CREAT)
    print("opened")
except OSError as error:
    print(error)
"""


def test_a_line_at_the_descriptor_limit_leaves_the_descriptor_the_program_freed(tmp_path):
    proc = subprocess.run([sys.executable, "-c", FREED_DESCRIPTOR_PROGRAM], capture_output=True, text=True, timeout=30,
                          cwd=tmp_path)
    assert (proc.returncode, proc.stdout) == (0, "opened\n")
    assert "Motor port 1 is already in use!" in (tmp_path / "robot-f2.log").read_text()


# Standard error refuses every write for a while (a full disk): the program's log may grow no
# further (its file size limit, so a write fails with EFBIG), or descriptor 2 is /dev/full
# (ENOSPC). The program logs lines that cannot go out, then gives its log room again and logs
# one more. Every line arrives or is counted.
FULL_DISK_PROGRAM = """
import json, os, resource
fd = os.open("robot.log", os.O_WRONLY | os.O_CREAT | os.O_TRUNC | {append}, 0o644)
os.dup2(fd, 2)
import tavrin.foundation as foundation, tavrin.hal as hal
foundation.start_log_capture()
motors = [hal.Motor(1)]
limit = resource.getrlimit(resource.RLIMIT_FSIZE)
{refuse}
motors += [hal.Motor(1) for _ in range(4)]
{room}
motors.append(hal.Motor(2))
foundation.stop_log_capture()
LEVELS = {{1: "DEBUG", 2: "INFO", 3: "WARN", 4: "ERROR"}}
print(json.dumps([f"[{{LEVELS[level]}}] {{source}}: {{text}}" for level, source, text in foundation.captured_logs()]))
"""


SIZE_LIMIT = ("resource.setrlimit(resource.RLIMIT_FSIZE, (os.fstat(2).st_size, limit[1]))",
              "resource.setrlimit(resource.RLIMIT_FSIZE, limit)")
DEV_FULL = ("os.dup2(os.open('/dev/full', os.O_WRONLY), 2)", "os.dup2(fd, 2)")


@pytest.mark.parametrize("append, refusal", [("os.O_APPEND", SIZE_LIMIT), ("0", SIZE_LIMIT), ("0", DEV_FULL)],
                         ids=["a file appending", "a file at its offset", "/dev/full"])
def test_lines_a_full_disk_refuses_are_counted(tmp_path, append, refusal):
    program = FULL_DISK_PROGRAM.format(append=append, refuse=refusal[0], room=refusal[1])
    proc = subprocess.run([sys.executable, "-c", program], capture_output=True, text=True, timeout=30, cwd=tmp_path,
                          env={**os.environ, "TAVRIN_LOG_LEVEL": "info"})
    assert proc.returncode == 0, proc.stderr[-2000:]
    logged = json.loads(proc.stdout)
    text = (tmp_path / "robot.log").read_text()
    missing, counted = undelivered(logged, [text])
    assert missing > 0 and missing == counted, text


# The program rotates its log sixteen times, a library line on each new file, the first on a file
# it started with (`2>>robot.log`). Preloaded: each open of a path under /proc by the main thread
# is marked. No line reads /proc to keep the program's locks.
FIRST_LINES_PROGRAM = """
import os
fd = os.open("robot.log", os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
os.dup2(fd, 2)
os.close(fd)
import tavrin.hal as hal
motors = [hal.Motor(1)]
for i in range(16):
    fd = os.open(f"{i}.log", os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
    os.dup2(fd, 2)
    os.close(fd)
    motors.append(hal.Motor(1))
"""


def test_the_first_line_on_a_new_log_file_reads_nothing_under_proc(tmp_path, widen_looks):
    marks = tmp_path / "marks"
    proc = subprocess.run([sys.executable, "-c", FIRST_LINES_PROGRAM], capture_output=True, text=True, timeout=30,
                          cwd=tmp_path, env={**os.environ, "LD_PRELOAD": str(widen_looks), "WIDEN_MARKS": str(marks),
                                             "WIDEN_MARK_PROC": "1"})
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert all("Motor port 1 is already in use!" in (tmp_path / f"{i}.log").read_text() for i in range(16))
    assert not marks.exists() or "proc" not in marks.read_text()
