"""A program that moves a file of its own onto descriptor 2 while the library logs from other
threads must find the file as it wrote it, and must not freeze. A handle opened afresh for
descriptor 2 itself would reach whatever descriptor 2 names as it opens, at offset 0; and a write
through descriptor 2 itself would reach whatever it names as the write starts, a full pipe too."""
import os
import subprocess
import sys

import pytest

from conftest import fill_pipe
from test_log_stream_switches import LONG_LINE_SETUP

# For a few seconds the program switches descriptor 2 between its log file (opened to append),
# where it writes one record at a time, and a pipe; then it says how many records it wrote. Two
# threads log meanwhile, from tuning runs, which leave the interpreter lock free for the program
# to move descriptor 2 while a line is on its way. Preloaded (tests/helper/widen_looks.c), a
# look that finds no lock on the log file returns only once the program has moved descriptor 2
# (5 ms at most), and every open under /proc/self/fd takes a millisecond longer, so that moves
# land inside them.
SWITCHING_PROGRAM = LONG_LINE_SETUP + """
import threading
open("robot.log", "w").write("HEADER\\n")
log = os.open("robot.log", os.O_WRONLY | os.O_APPEND)
writing = int(sys.argv[1])
stop = False
def chatter():
    while not stop:
        tuner.tune(["p"], at.MotionTuneConfig())  # logs a dozen lines
threads = [threading.Thread(target=chatter) for _ in range(2)]
for thread in threads:
    thread.start()
records = 0
end = time.monotonic() + 3
while time.monotonic() < end:
    os.dup2(log, 2)
    os.write(2, b"t,%d\\n" % records)
    os.dup2(writing, 2)
    records += 1
stop = True
for thread in threads:
    thread.join()
print(records)
"""


def run_with_a_pipe(program, read, folder, widen_looks, marks, **seams):
    """Runs `program` in `folder` with the writing end of a pipe as its argument: a pipe another
    process reads (`read`), or a full one, left blocking, that nobody reads. The program logs at
    info, preloaded with tests/helper/widen_looks.c and its `seams`, marks in `marks`."""
    reading, writing = os.pipe()
    reader = None
    if read:
        reader = subprocess.Popen(["cat"], stdin=reading, stdout=subprocess.DEVNULL)
    else:
        fill_pipe(writing)
        os.set_blocking(writing, True)
    try:
        return subprocess.run([sys.executable, "-c", program, str(writing)], capture_output=True, text=True,
                              timeout=30, cwd=folder, pass_fds=[writing],
                              env={**os.environ, "TAVRIN_LOG_LEVEL": "info", "LD_PRELOAD": str(widen_looks),
                                   "WIDEN_MARKS": str(marks), **seams})
    finally:
        os.close(writing)
        os.close(reading)
        if reader is not None:
            reader.wait(10)


@pytest.mark.parametrize("pipe", ["read by another process", "full, and read by nobody"])
def test_a_file_moved_onto_descriptor_2_while_threads_log_keeps_every_record(tmp_path, widen_looks, pipe):
    marks = tmp_path / "marks"
    proc = run_with_a_pipe(SWITCHING_PROGRAM, pipe == "read by another process", tmp_path, widen_looks, marks,
                           WIDEN_LOCK_CHECK_US="5000", WIDEN_PROC_FD_US="1000")
    assert proc.returncode == 0, proc.stderr[-2000:]
    records = int(proc.stdout.splitlines()[-1])
    widened = marks.read_text()
    assert "lock" in widened and "open" in widened, "descriptor 2 never moved right after a look, or inside an open"
    lines = (tmp_path / "robot.log").read_text(errors="replace").splitlines()
    assert lines[0] == "HEADER", lines[:3]
    # Library lines written while descriptor 2 named the file land between the records, whole.
    written = [line for line in lines[1:] if not line.startswith("[")]
    assert written == [f"t,{i}" for i in range(records)], [line for line in written if not line.startswith("t,")][:3]


# For two seconds the program closes descriptor 2 for a millisecond, puts a full pipe that nobody
# reads there for two, and gives it back its log file, again and again, while a thread logs from
# tuning runs. Preloaded: a glance at descriptor 2 goes on only once the program has moved it,
# and a look that then finds descriptor 2 closed as it asks whether a lock is on the file goes on
# only once descriptor 2 is open again (on the pipe). No line may go on to wait for that pipe's
# reader: the program ends.
CLOSED_FOR_AN_INSTANT_PROGRAM = LONG_LINE_SETUP + """
import threading
log = os.open("robot.log", os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
full = int(sys.argv[1])
os.dup2(log, 2)
stop = False
def chatter():
    while not stop:
        tuner.tune(["p"], at.MotionTuneConfig())  # logs a dozen lines
thread = threading.Thread(target=chatter)
thread.start()
end = time.monotonic() + 2
while time.monotonic() < end:
    os.close(2)
    time.sleep(0.001)
    os.dup2(full, 2)
    time.sleep(0.002)
    os.dup2(log, 2)
    time.sleep(0.001)
stop = True
thread.join()
print("done")
"""


def test_a_line_that_finds_descriptor_2_closed_never_waits_on_what_comes_there(tmp_path, widen_looks):
    marks = tmp_path / "marks"
    proc = run_with_a_pipe(CLOSED_FOR_AN_INSTANT_PROGRAM, False, tmp_path, widen_looks, marks,
                           WIDEN_GLANCE_US="5000", WIDEN_LOCK_CHECK_US="5000")
    assert (proc.returncode, proc.stdout) == (0, "done\n"), proc.stderr[-2000:]
    assert "closed" in marks.read_text(), "descriptor 2 was never closed at a look"
