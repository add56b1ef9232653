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

from conftest import FILL_STDERR, NO_FREE_DESCRIPTOR, piped_program, start_draining, take_two_pages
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
# record, keeps it there a millisecond, and moves it back for a millisecond, while a thread logs every 20 ms from
# tuning runs, which leave the interpreter lock free. Preloaded (tests/helper/widen_looks.c): as
# the writer thread tries a piece again on the full pipe, its look at descriptor 2 returns only
# once the program has moved it (two and a half seconds at most), so the move that cuts the long
# line lands right after one; and once the long line is cut, the writer thread makes its
# duplicate of descriptor 2 for a piece only once the data file is there, and goes on once it
# has left (100 ms at most each).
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
open("widen", "w").close()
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
               "WIDEN_RETRIES_ONLY": "1", "WIDEN_WRITER_DUP_US": "100000",
               "WIDEN_FROM": "widen"}  # in the program's folder: another user cannot reach it by its full path
    with piped_program(f"import os; os.chdir({str(tmp_path)!r})\n" + MOVES_PROGRAM, timeout=30,
                       command=["env", *(f"{key}={value}" for key, value in preload.items())]) as proc:
        os.chmod(tmp_path, 0o777)
        take_two_pages(proc)
        records = int(proc.stdout.readline())
        start_draining(proc.stderr.fileno(), bytearray())
        assert proc.wait(20) == 0
    widened = marks.read_text()
    assert "fstat" in widened and "dup" in widened, "descriptor 2 never moved right after a look, or before a duplicate"
    lines = (tmp_path / "d.csv").read_text(errors="replace").split("\n")
    assert lines[-1] == ""
    strays = [line[:80] for line in lines[:-1] if not (re.fullmatch(r"t,\d+", line) or LIBRARY_LINE.match(line))]
    assert not strays
    assert [line for line in lines if line.startswith("t,")] == [f"t,{i}" for i in range(records)]


# As root, a thread logs without pause from a call that runs without the interpreter lock (a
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


@as_root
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
# descriptor of it does). Each file the library kept a duplicate of costs a descriptor until it
# lets go of those descriptor 2 has left, but never of a file the program holds a lock on.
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
