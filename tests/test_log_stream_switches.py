"""A line the library's writer thread holds for a full standard error while the program gives
descriptor 2 other streams: nothing of it may land anywhere but on its own stream, no other line
may land inside it, and a line stopped part-way is ended before anything else goes on that
stream. The programs run as another user on root's pipe, so that standard error cannot be
opened afresh and the writer thread writes a duplicate of descriptor 2."""
import os
import re
import subprocess
import sys

import pytest

from conftest import FILL_STDERR, WAITING, piped_program, run_python, start_draining, take_two_pages

as_root = pytest.mark.skipif(os.geteuid() != 0, reason="the tests do not run as root")

# One line of 40 kB: the tuner logs the names it is given.
LONG_LINE_SETUP = """
import os, sys, time
import tavrin.autotune as at, tavrin.foundation as foundation, tavrin.hal as hal, tavrin.tandem as tandem
from tavrin.hal.platform import Platform
kin = tandem.DifferentialKinematics(hal.Motor(0), hal.Motor(1), 0.2, 0.05)
tuner = at.MotionTuner(foundation.Drive(kin, hal.IMU()), Platform.create_odometry(kin),
                       foundation.UnifiedMotionPidConfig())
def log_a_long_line():
    tuner.tune(["y" * 40000], at.MotionTuneConfig())
"""
LONG_LINE = "[INFO] modules/norl-autotune/src/motion_tune:   Params: " + "y" * 40000

# The program fills root's pipe, the reader takes two pages, and the long line goes in part: the
# writer thread holds the rest (the logging thread waits two seconds in vain for it). Then the
# program points descriptor 2 at another stream ({switch}, run with `other` the descriptor of the
# old one), logs `while_away` warnings there, points descriptor 2 back at root's pipe after `away`
# seconds, and logs one more line.
SWITCH_AND_BACK_PROGRAM = FILL_STDERR + LONG_LINE_SETUP + """
{as_root}
os.setgid(65534); os.setuid(65534)
motors = [hal.Motor(2)]  # a line through descriptor 2 while it has room
fill_stderr()
os.set_blocking(2, {blocking})
print("full", flush=True)
sys.stdin.readline()  # the reader took two pages
log_a_long_line()
other = os.dup(2)
{switch}
motors += [hal.Motor(2) for _ in range({while_away})]  # in use: a warning each
time.sleep({away})
os.dup2(other, 2)
motors.append(hal.Motor(3))
print("logged", flush=True)
sys.stdin.readline()
"""


def run_switch_and_back(program, chunk, pause):
    """Runs the program above; reads root's pipe as it says, then `chunk` bytes at a time with
    `pause` seconds between reads. Returns the exit status and standard error, fill taken out."""
    err = bytearray()
    with piped_program(program) as proc:
        take_two_pages(proc)
        assert proc.stdout.readline() == b"logged\n"
        reader, ended = start_draining(proc.stderr.fileno(), err, chunk=chunk, pause=pause,
                                       until=lambda text: b"y" * 100 + b"\n" in text or b"y[" in text)
        ended.wait(10)  # the long line's end, or a line glued to it
        proc.stdin.write(b"\n")
        proc.stdin.close()
        proc.wait()
        reader.join(10)
    return proc.returncode, re.sub("x{1000,}", "", err.decode(errors="replace"))


# {name: (code run as root before the program becomes another user, the switch)}
AWAY_STREAMS = {
    "a data file": ('data = os.open({data!r}, os.O_WRONLY | os.O_CREAT, 0o644)\n', "os.dup2(data, 2)"),
    "a pipe of the program's own": ("reading, writing = os.pipe()\nos.set_blocking(reading, False)\n",
                                    "os.dup2(writing, 2)"),
    "descriptor 2 closed": ("", "os.close(2)"),
}


# Descriptor 2 left non-blocking: the writer thread sees the other stream at its next try and
# stops the line there, cut. Once descriptor 2 names root's pipe again, the next line must start
# on a line of its own, not glued to the cut one's "yyy".
@as_root
@pytest.mark.parametrize("stream", AWAY_STREAMS)
def test_a_line_stopped_part_way_is_ended_before_the_next_line_once_descriptor_2_names_its_stream_again(
        tmp_path, stream):
    setup, switch = AWAY_STREAMS[stream]
    program = SWITCH_AND_BACK_PROGRAM.format(as_root=setup.format(data=str(tmp_path / "data")), blocking=False,
                                             switch=switch, while_away=0, away=0.1)
    status, err = run_switch_and_back(program, 65536, 0)
    assert status == 0, err[-2000:]
    glued = re.search(r"y{10}\[[A-Z]+\][^\n]*", err)
    assert glued is None, glued.group()[:200]
    lines = err.splitlines()
    params = [i for i, line in enumerate(lines) if "Params: yyy" in line]
    assert params and all(line.startswith("[") for line in lines[params[0] + 1:]), lines[-5:]


# Descriptor 2 left blocking: the writer thread's write of the held line stays on root's pipe and
# finishes there as the reader takes it. The line logged while descriptor 2 names the program's
# own pipe (at once, before the writer thread could see the switch) starts a writer of its own; once descriptor 2 names root's pipe again, the next line must
# not land inside the held one (the reader takes 1 kB every 2 ms, as a slow consumer does).
@as_root
def test_no_line_lands_inside_a_held_line_once_descriptor_2_names_its_stream_again():
    setup, switch = AWAY_STREAMS["a pipe of the program's own"]
    program = SWITCH_AND_BACK_PROGRAM.format(as_root=setup, blocking=True, switch=switch, while_away=1, away=0)
    status, err = run_switch_and_back(program, 1024, 0.002)
    assert status == 0, err[-2000:]
    inside = re.search(r"y{10}\[[A-Z]+\][^\n]*\n?y*", err)
    assert inside is None, inside.group()[:200]
    assert LONG_LINE in err.splitlines(), [line[:120] for line in err.splitlines() if "Params" in line]


# A program whose standard error is the master side of a terminal (it serves that terminal):
# Python's own lines reach the terminal's other side, and so must the library's.
def test_the_library_lines_reach_a_terminal_served_through_descriptor_2():
    proc = run_python(WAITING + """
import pty, sys, tty
import tavrin.hal as hal
motor = hal.Motor(2)
master, slave = pty.openpty()
tty.setraw(slave)
os.set_blocking(slave, False)
os.dup2(master, 2)
os.write(2, b"python line\\n")
hal.Motor(2)  # in use: a warning
got = bytearray()
def three_lines():
    try:
        got.extend(os.read(slave, 65536))
    except BlockingIOError:
        pass
    return got.count(b"\\n") >= 3
wait_until(three_lines)
os.dup2(os.open(os.devnull, os.O_WRONLY), 2)
sys.stdout.buffer.write(got)
""")
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines()[:3] == [
        "python line", "[WARN] modules/norl-hal/src/Motor: Motor port 2 is already in use!",
        "[INFO] modules/norl-platforms/mock/motor/src/Motor: Mock Motor ctor port=2 inverted=false"]


# As another user on root's pipe, which the test reads: the writer thread, started by a first
# warning and then handed a second, is kept off the processor past that warning's two seconds
# before it takes it (preloaded: tests/helper/widen_looks.c). Meanwhile the program points descriptor 2 at a pipe of its own for
# one more warning, then back at root's pipe, and logs a last warning once the writer thread is
# back. The warning never taken is counted; the others arrive, the last one on root's pipe.
STARVED_WRITER_PROGRAM = """
import os, time
import tavrin.hal as hal
motors = [hal.Motor(2)]
os.setgid(65534); os.setuid(65534)
motors.append(hal.Motor(2))  # in use: a warning; the writer thread starts, writes it and waits
motors.append(hal.Motor(2))  # a warning, which waits two seconds in vain for the writer
reading, writing = os.pipe()
saved = os.dup(2)
os.dup2(writing, 2)
motors.append(hal.Motor(2))  # a warning for the program's pipe
os.dup2(saved, 2)
time.sleep(1)  # the writer thread is back
motors.append(hal.Motor(2))  # a warning for root's pipe
os.set_blocking(reading, False)
print(os.read(reading, 4096).decode(), end="", flush=True)
"""


@as_root
def test_a_line_the_writer_thread_never_took_is_counted_and_its_stream_keeps_its_lines(tmp_path, widen_looks):
    marks = tmp_path / "marks"
    proc = subprocess.run([sys.executable, "-c", STARVED_WRITER_PROGRAM], capture_output=True, text=True, timeout=30,
                          env={**os.environ, "TAVRIN_LOG_LEVEL": "warn", "LD_PRELOAD": str(widen_looks),
                               "WIDEN_WRITER_WAKE_US": "3000000", "WIDEN_MARKS": str(marks)})
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert "wake" in marks.read_text(), "the writer thread was never kept off the processor"
    warning = "[WARN] modules/norl-hal/src/Motor: Motor port 2 is already in use!\n"
    assert proc.stdout == warning
    assert proc.stderr == (warning + "[WARN] modules/foundation/logging: 1 log line dropped: standard error was full\n"
                           + warning)
