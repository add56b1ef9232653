"""The stop on SIGINT and SIGTERM writes its log line where standard error is busy: threads log
steadily and a reader reads at full speed or nearly, so the stream is full now and then for an
instant. A lost line was rare in each setup, so each runs the program many times. It also waits
its moment with a count of dropped lines before it, on a stream full as the stop begins."""
import concurrent.futures
import inspect
import os
import pty
import select
import signal
import subprocess
import sys
import tempfile
import time

import pytest

from conftest import (FILL_STDERR, IN_REAL_TIME, needs_real_time, piped_program, take_two_pages, wait_until,
                      waits_for_room)
from test_log_stream_switches import LONG_LINE_SETUP

DISABLE_LINE = "Mock Motor disableAll executed"

# {loggers} threads log without pause (or a millisecond apart: {pause}); the program runs as
# {user}.
LOGGING_PROGRAM = """
import os, threading, time, tavrin.hal as hal
motor = hal.Motor(2)
motor.set_speed(50)
keep = [hal.Motor(1)]
{user}
def chatter():
    while True:
        keep.append(hal.Motor(1))  # already in use: a warning
        {pause}
for _ in range({loggers}):
    threading.Thread(target=chatter, daemon=True).start()
print("ready", flush=True)
time.sleep(30)
"""
ANOTHER_USER = "os.setgid(65534); os.setuid(65534)"
as_root = pytest.mark.skipif(os.geteuid() != 0, reason="the tests do not run as root")


# Reads its standard input (a pipe, or the master side of a terminal) to the end, {chunk} bytes
# at a time and {pause} seconds apart, and writes what it read to its standard output (a file):
# a reader with an interpreter of its own, at real-time priority, so that a busy core does not
# slow it below the speed it is given.
READER = IN_REAL_TIME + """
import time
try:
    while taken := os.read(0, {chunk}):
        os.write(1, taken)
        time.sleep({pause})
except OSError:  # a terminal whose other side is gone
    pass
"""


def start_reader(source, chunk, pause):
    """Starts READER on `source` (a descriptor, or PIPE). Returns the process and a function that
    returns all that it read once every writer has closed its side."""
    copy = tempfile.TemporaryFile()
    reader = subprocess.Popen([sys.executable, "-c", READER.format(chunk=chunk, pause=pause)], stdin=source,
                              stdout=copy)

    def read_all():
        try:
            reader.wait(timeout=10)  # to the end: every writer has closed its side
        finally:
            reader.kill()
            reader.wait()
        with copy:
            copy.seek(0)
            return copy.read()
    return reader, read_all


def pipe_read_by(chunk, pause):
    """Standard error a pipe that READER reads: (what the program gets as standard error, a
    function that returns all that was read once the program has ended)."""
    def start():
        reader, read_all = start_reader(subprocess.PIPE, chunk, pause)

        def read_to_the_end():
            reader.stdin.close()
            return read_all()
        return reader.stdin, read_to_the_end
    return start


def terminal_read_at_full_speed():
    master, slave = pty.openpty()
    _, read_all = start_reader(master, 1 << 20, 0)
    os.close(master)  # the reader's own copy is enough

    def read_to_the_end():
        os.close(slave)  # the reader sees the end once the program's side is closed here too
        return read_all()
    return slave, read_to_the_end


# {setup: (the user, loggers, pause, the standard error)}. Another user cannot open root's pipe
# afresh, so the library's writer thread writes descriptor 2: the stop's line waits its turn
# with it. Root's own pipe or terminal is opened afresh, non-blocking: the line waits for room.
STOP_LINE_SETUPS = {
    "another user on root's pipe read at full speed": (ANOTHER_USER, 1, "time.sleep(0.001)",
                                                       pipe_read_by(65536, 0)),
    "root's pipe read 4 kB a millisecond": ("", 8, "", pipe_read_by(4096, 0.001)),
    "root's terminal read at full speed": ("", 8, "", terminal_read_at_full_speed),
}


def end_by_sigterm(program, stream, runs, after):
    """Runs `program` `runs` times, four at a time, each with a standard error from `stream`,
    and sends it SIGTERM `after` seconds after it says "ready". Returns each run's exit status
    and what its standard error got."""
    def run(_):
        target, read_all = stream()
        proc = subprocess.Popen([sys.executable, "-c", program], stdout=subprocess.PIPE, stderr=target)
        try:
            assert proc.stdout.readline() == b"ready\n"
            time.sleep(after)
            proc.terminate()
            proc.wait(timeout=10)
        finally:
            proc.kill()
            proc.wait()
            proc.stdout.close()
            err = read_all()
        return proc.returncode, err.decode(errors="replace")

    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        return list(pool.map(run, range(runs)))


@needs_real_time
@pytest.mark.parametrize("setup", [pytest.param(setup, marks=[as_root] if user == ANOTHER_USER else [])
                                   for setup, (user, *_) in STOP_LINE_SETUPS.items()])
def test_the_stop_line_on_a_signal_reaches_a_busy_standard_error(setup):
    user, loggers, pause, stream = STOP_LINE_SETUPS[setup]
    program = LOGGING_PROGRAM.format(user=user, loggers=loggers, pause=pause)
    ends = [(status, DISABLE_LINE in err) for status, err in end_by_sigterm(program, stream, 48, 0.1)]
    assert ends == [(-signal.SIGTERM, True)] * len(ends)


# Standard error is a pipe the test reads, full (the program filled it, then stopped writing).
# The library's warning waits two seconds in vain and the lines after it are dropped and counted.
# The test then takes what the pipe holds (for another user, the warning too: it stayed with the
# writer thread, which writes it once the pipe has room), and the program fills it again. No
# line goes through until the stop on SIGTERM, which finds the pipe full with a count pending:
# the count and the stop's line wait their moment, and the test's reader frees room once it sees
# them wait. No writer of the program's own competes for that room.
DROPPED_LINE_PROGRAM = FILL_STDERR + """
import os, sys, time, tavrin.hal as hal
motor = hal.Motor(2)
motor.set_speed(50)
{user}
fill_stderr()
hal.Motor(2)  # in use: the warning waits in vain, the lines after it are dropped
print("counted", flush=True)
sys.stdin.readline()
fill_stderr()
print("full", flush=True)
time.sleep(30)
"""


def take_what_is_there(source, arrives, timeout=10):
    """Reads the pipe `source` until it is empty and `arrives` (a line the writer thread finishes
    once the pipe has room), if any, has come."""
    deadline = time.monotonic() + timeout
    err = bytearray()
    os.set_blocking(source, False)
    try:
        while True:
            try:
                err.extend(os.read(source, 65536))
                continue
            except BlockingIOError:
                if arrives is None or arrives in err:
                    return
            assert select.select([source], [], [], deadline - time.monotonic())[0], \
                f"{arrives!r} never arrived"
    finally:
        os.set_blocking(source, True)


# Ends the program whose process number it is given by SIGTERM, waits for the stop's line to
# wait for room on the program's standard error (a full pipe: this reader's standard input) and
# frees room at once; then reads that pipe to its end. It writes whether the program waited
# (or ended first), then what it read. It runs at real-time priority, a process of its own: a
# busy core, or the test's own threads holding its interpreter, do not make it late.
FREEING_READER = IN_REAL_TIME + "import contextlib, signal, sys, time\n" + inspect.getsource(waits_for_room) + """
def ended(pid):
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rpartition(")")[2].split()[0] in ("Z", "X")
    except OSError:
        return True
pid, stream = int(sys.argv[1]), os.fstat(0).st_ino
os.kill(pid, signal.SIGTERM)
deadline = time.monotonic() + 10
while not (waited := waits_for_room(pid, stream)) and not ended(pid) and time.monotonic() < deadline:
    time.sleep(0.001)
taken = os.read(0, 65536)  # room at once
os.write(1, b"waited\\n" if waited else b"did not wait\\n")
while taken:
    os.write(1, taken)
    taken = os.read(0, 65536)
"""


def end_and_free_room(proc):
    """Has FREEING_READER end `proc` and read its standard error; returns what the reader wrote,
    once `proc` has ended."""
    reader = subprocess.Popen([sys.executable, "-c", FREEING_READER, str(proc.pid)], stdin=proc.stderr.fileno(),
                              stdout=subprocess.PIPE)
    try:
        out, _ = reader.communicate(timeout=20)
    finally:
        reader.kill()
        reader.wait()
    proc.wait(timeout=10)
    return out


def stop_on_a_full_stream(program, arrives):
    """Runs `program` until it has said "full", then has FREEING_READER end it and read its
    standard error. Returns its exit status, whether it waited and what its standard error got
    after the fill."""
    with piped_program(program) as proc:
        source = proc.stderr.fileno()
        assert proc.stdout.readline() == b"counted\n"
        take_what_is_there(source, arrives)
        proc.stdin.write(b"\n")
        proc.stdin.flush()
        assert proc.stdout.readline() == b"full\n"
        out = end_and_free_room(proc)
    waited, _, err = out.partition(b"\n")
    return proc.returncode, waited == b"waited", err.lstrip(b"x").decode(errors="replace")


@needs_real_time
@pytest.mark.parametrize("user, arrives", [("", None), pytest.param(ANOTHER_USER, b"Motor port 2 is already in use!\n",
                                                                    marks=[as_root])],
                         ids=["root's pipe opened afresh", "another user"])
def test_the_stop_line_after_a_dropped_line_still_waits_its_moment_on_a_full_stream(user, arrives):
    program = DROPPED_LINE_PROGRAM.format(user=user)
    with concurrent.futures.ThreadPoolExecutor(2) as pool:
        runs = list(pool.map(lambda _: stop_on_a_full_stream(program, arrives), range(8)))
    ends = [(status, waited, "dropped: standard error was full" in err, DISABLE_LINE in err)
            for status, waited, err in runs]
    assert ends == [(-signal.SIGTERM, True, True, True)] * len(ends)


# Standard error is root's pipe, full; the test takes two pages, so a tuning run's line of 40 kB
# goes out in part and waits for room, its thread holding the log's lock. SIGTERM comes then: the
# stop's line goes without the lock. The test's reader frees room at once; the thread of the long
# line finds it 100 ms after the stop's line does (tests/helper/widen_looks.c). The stop's line
# must start a line of its own, not continue the long line's "yyy".
STOP_INSIDE_A_LINE_PROGRAM = FILL_STDERR + LONG_LINE_SETUP + """
motor = hal.Motor(2)
motor.set_speed(50)
fill_stderr()
print("full", flush=True)
sys.stdin.readline()  # the test took two pages
log_a_long_line()
time.sleep(30)
"""


@needs_real_time
def test_the_stop_line_starts_a_line_of_its_own_while_another_line_is_part_way_out(tmp_path, widen_looks):
    marks = tmp_path / "marks"
    preload = ["env", f"LD_PRELOAD={widen_looks}", f"WIDEN_MARKS={marks}", "WIDEN_MAIN_POLL_US=100000"]
    with piped_program(STOP_INSIDE_A_LINE_PROGRAM, command=preload) as proc:
        take_two_pages(proc)
        source = proc.stderr.fileno()
        stream = os.fstat(source).st_ino
        assert wait_until(lambda: waits_for_room(proc.pid, stream)), "the long line never waited for room"
        out = end_and_free_room(proc)
    assert proc.returncode == -signal.SIGTERM
    assert "poll" in marks.read_text(), "the long line's thread never waited for room under the seam"
    err = out.partition(b"\n")[2].decode(errors="replace")
    assert "[INFO] modules/norl-platforms/mock/motor/src/Motor: " + DISABLE_LINE in err.splitlines(), err[-300:]
