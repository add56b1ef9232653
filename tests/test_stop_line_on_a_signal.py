"""The stop on SIGINT and SIGTERM writes its log line where standard error is busy: threads log
steadily and a reader reads at full speed or nearly, so the stream is full now and then for an
instant. A lost line was rare in each setup, so each runs the program many times."""
import concurrent.futures
import os
import pty
import signal
import subprocess
import sys
import tempfile
import time

import pytest

from conftest import start_draining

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


# After {delay} seconds, reads its standard input to the end, {chunk} bytes at a time and
# {pause} seconds apart, and writes what it read to its standard output (a file): a reader of a
# pipe with an interpreter of its own.
PIPE_READER = """
import os, time
time.sleep({delay})
while taken := os.read(0, {chunk}):
    os.write(1, taken)
    time.sleep({pause})
"""


def pipe_read_by(chunk, pause, delay=0):
    """Standard error a pipe that a process of its own reads: (what the program gets as standard
    error, a function that returns all that was read once the program has ended)."""
    def start():
        copy = tempfile.TemporaryFile()
        reader = subprocess.Popen([sys.executable, "-c", PIPE_READER.format(chunk=chunk, pause=pause, delay=delay)],
                                  stdin=subprocess.PIPE, stdout=copy)

        def read_all():
            reader.stdin.close()
            try:
                reader.wait(timeout=10)  # to the end: every writer has closed its side
            finally:
                reader.kill()
                reader.wait()
            with copy:
                copy.seek(0)
                return copy.read()
        return reader.stdin, read_all
    return start


def terminal_read_at_full_speed():
    master, slave = pty.openpty()
    err = bytearray()
    reader, _ = start_draining(master, err, chunk=1 << 20)

    def read_all():
        os.close(slave)  # the reader sees the end once the program's side is closed here too
        reader.join(10)
        os.close(master)
        return bytes(err)
    return slave, read_all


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


@pytest.mark.skipif(os.geteuid() != 0, reason="the tests do not run as root")
@pytest.mark.parametrize("setup", STOP_LINE_SETUPS)
def test_the_stop_line_on_a_signal_reaches_a_busy_standard_error(setup):
    user, loggers, pause, stream = STOP_LINE_SETUPS[setup]
    program = LOGGING_PROGRAM.format(user=user, loggers=loggers, pause=pause)
    ends = [(status, DISABLE_LINE in err) for status, err in end_by_sigterm(program, stream, 48, 0.1)]
    assert ends == [(-signal.SIGTERM, True)] * len(ends)


# The program writes lines of its own to standard error, a page at a time, as fast as the pipe
# takes them (a busy stream, full but for an instant now and then). Its reader starts late: the
# library's first warning waits two seconds in vain and is dropped, counted for the next line
# that goes through. The library logs nothing more until the stop on SIGTERM, while the reader
# reads 4 kB a millisecond: the stop's line (with the count before it) waits its moment for room
# as it does with no count.
BUSY_STREAM_PROGRAM = """
import os, threading, time, tavrin.hal as hal
motor = hal.Motor(2)
motor.set_speed(50)
{user}
def own_lines():
    while True:
        os.write(2, b"program line " + b"p" * 4082 + b"\\n")
threading.Thread(target=own_lines, daemon=True).start()
time.sleep(0.1)
hal.Motor(2)  # in use: the warning waits in vain and is dropped
print("ready", flush=True)
time.sleep(30)
"""


@pytest.mark.skipif(os.geteuid() != 0, reason="the tests do not run as root")
@pytest.mark.parametrize("user", ["", ANOTHER_USER], ids=["root's pipe opened afresh", "another user"])
def test_the_stop_line_after_a_dropped_line_still_waits_its_moment_on_a_busy_stream(user):
    late_reader = pipe_read_by(4096, 0.001, delay=3)  # it reads by the time of the signal
    ends = [(status, "dropped: standard error was full" in err, DISABLE_LINE in err)
            for status, err in end_by_sigterm(BUSY_STREAM_PROGRAM.format(user=user), late_reader, 8, 1)]
    assert ends == [(-signal.SIGTERM, True, True)] * len(ends)
