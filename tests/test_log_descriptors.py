"""What the library does with descriptors, as programs that manage theirs see it: it keeps no
hold of a stream once its line is whole, a child forked meanwhile keeps none either, and it never
closes a descriptor the program opened since. Most programs run as another user on root's pipe,
so that standard error cannot be opened afresh and the library's writer thread writes it."""
import os
import subprocess
import sys

import pytest

from conftest import FILL_STDERR, WAITING, piped_program, start_draining, take_two_pages
from test_log_stream_switches import LONG_LINE_SETUP

as_root = pytest.mark.skipif(os.geteuid() != 0, reason="the tests do not run as root")

ANOTHER_USER = "os.setgid(65534); os.setuid(65534)"


# A line waits in vain for root's full pipe (blocking): the writer thread is left to finish it
# there once the program points descriptor 2 at a pipe of its own, and a new writer thread writes
# a line to that pipe. The test then drains root's pipe, the left writer finishes, and the
# program lets go of root's pipe (its saved copy and descriptor 2) and goes on for a while. The
# test must see the end of root's pipe while the program still runs.
LEFT_WRITER_PROGRAM = WAITING + FILL_STDERR + """
import sys, tavrin.hal as hal
motor = hal.Motor(2)
""" + ANOTHER_USER + """
fill_stderr()
before = threads()
keep = [hal.Motor(2)]  # in use: the warning waits in vain, and the writer thread holds it
reading, writing = os.pipe()
os.set_blocking(reading, False)
saved = os.dup(2)
os.dup2(writing, 2)
keep.append(hal.Motor(2))  # a new writer thread writes this one
print("switched", flush=True)
sys.stdin.readline()  # the test drains root's pipe
assert wait_until(lambda: threads() <= before)  # the left writer finished its line, and both writers ended
os.close(saved)
os.dup2(os.open(os.devnull, os.O_WRONLY), 2)
os.dup2(2, 1)
time.sleep(3)
"""


@as_root
def test_a_writer_thread_left_to_its_line_lets_go_of_the_stream_once_the_line_is_whole():
    err = bytearray()
    with piped_program(LEFT_WRITER_PROGRAM, timeout=20) as proc:
        assert proc.stdout.readline() == b"switched\n"
        reader, _ = start_draining(proc.stderr.fileno(), err)
        proc.stdin.write(b"\n")
        proc.stdin.flush()
        reader.join(2)
        still_open = reader.is_alive()
        program_ran = proc.poll() is None
        proc.wait()
    assert program_ran
    assert not still_open, "root's pipe stayed open after the program let go of it"


# A line waits in vain for root's full pipe (blocking), and the writer thread holds it. The
# program then closes every descriptor above the standard ones (as before handing its process
# to other code) and makes pipes of its own, which take the lowest numbers, the writer's among
# them. Once the test drains root's pipe and the writer thread finishes its line, every pipe of
# the program's must still work.
CLOSE_ALL_PROGRAM = WAITING + FILL_STDERR + """
import sys, tavrin.hal as hal
motor = hal.Motor(2)
""" + ANOTHER_USER + """
fill_stderr()
before = threads()
keep = [hal.Motor(2)]  # in use: the warning waits in vain, and the writer thread holds it
os.closerange(3, 1024)
pipes = [os.pipe() for _ in range(16)]
print("opened", flush=True)
sys.stdin.readline()  # the test drains root's pipe
assert wait_until(lambda: threads() <= before)  # the writer thread finished its line and ended
try:
    for reading, writing in pipes:
        os.write(writing, b"row\\n")
        said = os.read(reading, 100)
    print(said, flush=True)
except OSError as error:
    print(error, flush=True)
"""


@as_root
def test_the_writer_thread_never_closes_a_descriptor_the_program_opened_since():
    with piped_program(CLOSE_ALL_PROGRAM, timeout=20) as proc:
        assert proc.stdout.readline() == b"opened\n"
        reader, _ = start_draining(proc.stderr.fileno(), bytearray())
        proc.stdin.write(b"\n")
        proc.stdin.flush()
        said = proc.stdout.readline()
        proc.wait()
        reader.join(10)
    assert said == b"b'row\\n'\n"


# Root's pipe, full; the test takes two pages, and a tuning run's line of 40 kB goes out in part
# on a thread of the program, which waits for room through the library's own handle of the pipe.
A_LINE_WAITS_FOR_ROOM = WAITING + FILL_STDERR + LONG_LINE_SETUP + """
import threading
fill_stderr()
print("full", flush=True)
sys.stdin.readline()  # the test took two pages
stream = os.fstat(2).st_ino
def on_the_stream(floor):
    # the descriptors from `floor` up that name root's pipe
    found = []
    for fd in os.listdir("/proc/self/fd"):
        try:
            if int(fd) >= floor and os.stat(f"/proc/self/fd/{fd}").st_ino == stream:
                found.append(fd)
        except OSError:  # the listing's own descriptor
            pass
    return found
def handle_open():
    return bool(on_the_stream(3))
threading.Thread(target=log_a_long_line, daemon=True).start()
assert wait_until(handle_open)
"""
# Meanwhile the program forks a daemon, which lets go of its standard streams: it must hold
# nothing of root's pipe, or whoever reads that pipe to its end waits for the daemon's end.
FORK_WHILE_A_LINE_WAITS_PROGRAM = A_LINE_WAITS_FOR_ROOM + """
reading, writing = os.pipe()
child = os.fork()
if child == 0:
    null = os.open(os.devnull, os.O_RDWR)
    for fd in (0, 1, 2):
        os.dup2(null, fd)
    os.write(writing, b"%d" % len(on_the_stream(0)))
    os._exit(0)
os.close(writing)
os.waitpid(child, 0)
print(os.read(reading, 100).decode(), flush=True)
"""


def test_a_child_forked_while_a_line_waits_for_room_holds_nothing_of_its_stream():
    with piped_program(FORK_WHILE_A_LINE_WAITS_PROGRAM, timeout=20) as proc:
        take_two_pages(proc)
        held = proc.stdout.readline()
    assert held == b"0\n"


# Programs that close every descriptor above the standard ones after the import, as a program
# that turns into a daemon does, and then open their own, which take the numbers the library's
# descriptors had. None of the library's lines, nor its letting go of descriptors, may reach the
# program's.
#
# The program's own take the numbers of the library's reserve. The program saves its standard
# error (the saved descriptor takes such a number), gives descriptor 2 another file, logs, and
# puts its standard error back from the saved descriptor.
SAVED_STANDARD_ERROR_PROGRAM = """
import os, tavrin.hal as hal
first = os.open("first.log", os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
os.dup2(first, 2)
os.close(first)
motors = [hal.Motor(0)]  # a line to first.log
os.closerange(3, 4096)
ours = [os.open(os.devnull, os.O_RDONLY) for _ in range(2)]
saved = os.dup(2)
other = os.open("other.log", os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
os.dup2(other, 2)
os.close(other)
motors.append(hal.Motor(1))  # a line to other.log
os.dup2(saved, 2)
print(os.path.basename(os.readlink("/proc/self/fd/2")), flush=True)
"""
# As a line waits for room (above), the program closes every descriptor above the standard ones
# and makes connected sockets of its own, which take every number up from 3 (the library's
# handle among them), each end writable; a forked worker writes to each. The test then drains
# root's pipe. The long line must not go on into the program's sockets, and the worker must
# find them open.
LINE_ON_ITS_WAY_PROGRAM = A_LINE_WAITS_FOR_ROOM + """
import socket
os.closerange(3, 1024)
pairs = [socket.socketpair() for _ in range(8)]
worker = os.fork()
if worker == 0:
    failed = 0
    for one, _ in pairs:
        try:
            one.send(b"hello")
        except OSError:
            failed += 1
    os._exit(failed)
_, status = os.waitpid(worker, 0)
print("closed", flush=True)
sys.stdin.readline()  # the test drains root's pipe: the long line's thread goes on
assert wait_until(lambda: threading.active_count() == 1)  # its tuning run ended
got = b""
for pair in pairs:
    for end in pair:
        end.setblocking(False)
        try:
            got += end.recv(1 << 20)
        except BlockingIOError:
            pass
print(os.waitstatus_to_exitcode(status), got.decode(errors="replace")[:100], flush=True)
"""


def test_a_program_closing_every_descriptor_keeps_the_library_out_of_its_own(tmp_path):
    proc = subprocess.run([sys.executable, "-c", SAVED_STANDARD_ERROR_PROGRAM], capture_output=True, text=True,
                          timeout=30, cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == "first.log\n"
    with piped_program(LINE_ON_ITS_WAY_PROGRAM, timeout=20) as proc:
        take_two_pages(proc)
        assert proc.stdout.readline() == b"closed\n"
        start_draining(proc.stderr.fileno(), bytearray())
        proc.stdin.write(b"\n")
        proc.stdin.flush()
        said = proc.stdout.readline()
    assert said == b"0 " + b"hello" * 8 + b"\n"
