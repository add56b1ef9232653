"""A line stopped part-way leaves its stream mid-line: the next line that goes to that stream must
start on a line of its own, however it gets there (the writer thread, a handle opened afresh, the
logging thread itself where no thread can be started), and the newline that ends the cut line
must go to that stream, not to another one descriptor 2 names meanwhile. Each program fills its
standard error (a pipe of the test's), the test takes two pages, and the program logs a line of
40 kB, which goes in part; then it gives descriptor 2 other streams, points it back at the pipe
and logs one more line."""
import collections
import json
import os
import re

import pytest

from conftest import FILL_STDERR, NO_FREE_DESCRIPTOR, WAITING, piped_program, start_draining, take_two_pages
from test_log_stream_switches import LONG_LINE_SETUP

as_root = pytest.mark.skipif(os.geteuid() != 0, reason="the tests do not run as root")

CUT_PROGRAM = FILL_STDERR + """
import json, os, resource, sys, time
import tavrin.autotune as at, tavrin.foundation as foundation, tavrin.hal as hal, tavrin.tandem as tandem
from tavrin.hal.platform import Platform
kin = tandem.DifferentialKinematics(hal.Motor(0), hal.Motor(1), 0.2, 0.05)
tuner = at.MotionTuner(foundation.Drive(kin, hal.IMU()), Platform.create_odometry(kin),
                       foundation.UnifiedMotionPidConfig())
def log_a_long_line(letter):
    tuner.tune([letter * 40000], at.MotionTuneConfig())  # the tuner logs the names it is given
motors = [hal.Motor(2)]
data = os.open({data!r}, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
root_pipe = os.dup(2)
reading, writing = os.pipe()  # a second pipe of root's, read by the program
{setup}
fill_stderr()
os.set_blocking(2, False)
{limit}
print("full", flush=True)
sys.stdin.readline()  # the test took two pages: room for part of the long line
foundation.start_log_capture()  # the lines from here on: on the streams, or counted
log_a_long_line("y")  # goes in part
{away}
os.dup2(root_pipe, 2)
print("back", flush=True)
sys.stdin.readline()  # the test reads root's pipe now
motors.append(hal.Motor(3))
LEVELS = {{1: "DEBUG", 2: "INFO", 3: "WARN", 4: "ERROR"}}
print(json.dumps([f"[{{LEVELS[level]}}] {{source}}: {{text}}" for level, source, text in foundation.captured_logs()]))
print("logged", flush=True)
sys.stdin.readline()
"""

ANOTHER_USER = "os.setgid(65534); os.setuid(65534)"
# {case: (setup, limit once standard error is full, what happens away from root's pipe)}
CUT_CASES = {
    # Root's pipe is opened afresh: the long line is cut after its two seconds. A warning then
    # goes to the data file, and the next line to root's pipe.
    "opened afresh, a data file in between": ("", "", """
os.dup2(data, 2)
motors.append(hal.Motor(2))  # in use: a warning, in the data file
"""),
    # The writer thread holds the rest of the long line for root's pipe (another user); the
    # program points descriptor 2 at its data file and the writer stops the line there, then the
    # process may start no more threads: the next line to root's pipe is written by the logging
    # thread itself.
    "another user, no thread to spare on the way back": (ANOTHER_USER, "", """
os.dup2(data, 2)
time.sleep(0.3)  # the writer thread sees the data file, stops the line and then ends
resource.setrlimit(resource.RLIMIT_NPROC, (0, 0))
"""),
    # Without a free descriptor root's pipe cannot be opened afresh: the writer thread holds the
    # rest of the long line and stops it once descriptor 2 names the data file. Descriptors are
    # freed again: the next line to root's pipe goes through a handle opened afresh.
    "no free descriptor while held, opened afresh on the way back": ("", NO_FREE_DESCRIPTOR, """
os.dup2(data, 2)
time.sleep(0.1)  # the writer thread sees the data file and stops the line
for fd in held:
    os.close(fd)
"""),
    # The writer thread stops the long line once descriptor 2 names the data file, leaving root's
    # pipe mid-line, with five warnings dropped meanwhile. Back on root's pipe, the next piece
    # carries the newline owed and the count, and waits in vain; descriptor 2 names the data file
    # again before any byte of it goes out: the newline is still owed, and the count still to be
    # said.
    "another user, the piece after the cut stopped before its first byte": (ANOTHER_USER, "", """
motors += [hal.Motor(2) for _ in range(5)]  # in use: warnings, dropped while the long line is held
os.dup2(data, 2)
time.sleep(0.2)  # the writer thread sees the data file and stops the long line
os.dup2(root_pipe, 2)
log_a_long_line("C")  # goes nowhere: root's pipe is full
os.dup2(data, 2)
time.sleep(0.2)  # the writer thread sees the data file and stops the piece
motors.append(hal.Motor(2))  # in use: a warning, in the data file
"""),
}

GLUED = re.compile(r"y{10}\[[A-Z]+\][^\n]*")  # a line that starts where the cut one stopped
DROPPED_NOTE = re.compile(r"\[WARN\] modules/foundation/logging: (\d+) log lines? dropped: standard error was full")


def run_cut_program(program, until):
    """Runs a program above: takes two pages of root's pipe, reads the pipe once the program is
    back on it, lets the program log its last line once until(what was read) holds, and lets it
    end. Returns what root's pipe got (the fill taken out) and the lines the program logged."""
    err = bytearray()
    with piped_program(program) as proc:
        take_two_pages(proc)
        assert proc.stdout.readline() == b"back\n"
        reader, seen = start_draining(proc.stderr.fileno(), err, until=until)
        assert seen.wait(10), "root's pipe never got what the test waits for"
        proc.stdin.write(b"\n")
        proc.stdin.flush()
        logged = json.loads(proc.stdout.readline())
        assert proc.stdout.readline() == b"logged\n"
        proc.stdin.write(b"\n")
        proc.stdin.close()
        proc.wait()
        reader.join(10)
    assert proc.returncode == 0
    return re.sub("x{1000,}", "", err.decode(errors="replace")), logged


@pytest.mark.parametrize("case", [pytest.param(case, marks=[as_root] if setup == ANOTHER_USER else [])
                                  for case, (setup, _, _) in CUT_CASES.items()])
def test_the_line_after_a_cut_one_starts_on_a_line_of_its_own_on_the_cut_lines_stream(tmp_path, case):
    setup, limit, away = CUT_CASES[case]
    data = tmp_path / "data"
    program = CUT_PROGRAM.format(data=str(data), setup=setup, limit=limit, away=away)
    text, logged = run_cut_program(program, until=lambda text: b"Params: y" in text)
    assert "Params: yyy" in text
    if "stopped before its first byte" in case:
        assert "C" * 100 not in text, "the piece after the cut went out"
    problems = []
    glued = GLUED.search(text)
    if glued is not None:
        problems.append("glued to the cut line: " + glued.group()[:120])
    # The data file gets only the lines logged while descriptor 2 named it: no newline of a line
    # cut on root's pipe.
    lines = data.read_text().split("\n")
    if not (all(line.startswith("[") for line in lines[:-1]) and lines[-1] == ""):
        problems.append("data file: %r" % lines[:3])
    # Every line logged either arrives whole on one of the two streams or is counted as dropped.
    arrived = collections.Counter(text.splitlines() + lines)
    missing = sum((collections.Counter(logged) - arrived).values())
    counted = sum(int(note.group(1)) for note in DROPPED_NOTE.finditer(text + "\n".join(lines)))
    if counted != missing:
        problems.append(f"{missing} lines did not arrive, {counted} counted as dropped")
    assert not problems, problems


# A child forked from a thread logs a line to root's pipe while the writer thread (another user)
# holds a piece for it, and the parent then points descriptor 2 at the data file, so that its
# writer stops that piece: the child's line is the next on root's pipe, and it must start on a
# line of its own. {case: what the writer holds as the child is forked}
HELD_AS_THE_CHILD_IS_FORKED = {
    # the rest of the long line, part of which went out
    "the rest of a line": "",
    # the newline owed to root's pipe, left mid-line by a cut line: the next piece carries it
    "the newline owed to a cut line": """
os.dup2(data, 2)
time.sleep(0.2)  # the writer thread sees the data file and stops the long line
os.dup2(root_pipe, 2)
motors.append(hal.Motor(3))  # its piece carries the newline owed; waits in vain, stays held
""",
}
FORK_WHILE_HELD = WAITING + """
import _thread  # built in: another user cannot read root's standard library
{held}
forked = _thread.allocate_lock()
forked.acquire()
def fork():
    child = os.fork()
    if child == 0:
        hal.Motor(2)  # in use: a warning, to root's pipe, which waits in vain with the writer thread
        with_writer = threads()
        wait_until(lambda: threads() < with_writer)  # the writer thread wrote it and ended
        os._exit(0)
    forked.release()
    os.waitpid(child, 0)
_thread.start_new_thread(fork, ())
forked.acquire()  # the child has root's pipe as descriptor 2
os.dup2(data, 2)
time.sleep(0.2)  # the writer thread sees the data file and stops the parent's piece
"""


@as_root
@pytest.mark.parametrize("held", HELD_AS_THE_CHILD_IS_FORKED)
def test_a_child_forked_while_the_writer_holds_a_piece_starts_its_line_on_a_line_of_its_own(tmp_path, held):
    data = tmp_path / "data"
    away = FORK_WHILE_HELD.replace("{held}", HELD_AS_THE_CHILD_IS_FORKED[held])
    program = CUT_PROGRAM.format(data=str(data), setup=ANOTHER_USER, limit="", away=away)
    child_line = b"[WARN] modules/norl-hal/src/Motor: Motor port 2 is already in use!"
    text, _ = run_cut_program(program, until=lambda text: child_line in text)
    glued = GLUED.search(text)
    assert glued is None, "glued to the cut line: " + glued.group()[:120]


# Root's pipe, full: the test takes two pages and the long line is cut there. Then a pipe of the
# program's own, full but for two pages, takes descriptor 2, and a long line is cut there too.
# Back on root's pipe, whose reader reads now, the next line must still start on a line of its
# own: the library remembers each stream left mid-line, not the latest only.
TWO_CUTS_PROGRAM = FILL_STDERR + LONG_LINE_SETUP + """
root_pipe = os.dup(2)
fill_stderr()
print("full", flush=True)
sys.stdin.readline()  # the test took two pages
log_a_long_line()  # cut on root's pipe
reading, writing = os.pipe()
fill_pipe(writing)
os.set_blocking(writing, True)
os.read(reading, 8192)
os.dup2(writing, 2)
log_a_long_line()  # cut on the program's own pipe
os.dup2(root_pipe, 2)
print("back", flush=True)
sys.stdin.readline()  # the test reads root's pipe
motors = [hal.Motor(3)]
print("logged", flush=True)
sys.stdin.readline()
"""


def test_each_stream_left_mid_line_gets_its_newline_before_its_next_line():
    err = bytearray()
    with piped_program(TWO_CUTS_PROGRAM) as proc:
        take_two_pages(proc)
        assert proc.stdout.readline() == b"back\n"
        reader, seen = start_draining(proc.stderr.fileno(), err, until=lambda text: b"port=3" in text)
        proc.stdin.write(b"\n")
        proc.stdin.flush()
        assert proc.stdout.readline() == b"logged\n"
        assert seen.wait(10)
        proc.stdin.write(b"\n")
        proc.stdin.close()
        proc.wait()
        reader.join(10)
    text = err.decode(errors="replace")
    assert "Params: yyy" in text
    glued = GLUED.search(text)
    assert glued is None, "glued to the cut line: " + glued.group()[:120]
