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


@pytest.mark.parametrize("pipe", ["read by another process", "full, and read by nobody"])
def test_a_file_moved_onto_descriptor_2_while_threads_log_keeps_every_record(tmp_path, widen_looks, pipe):
    marks = tmp_path / "marks"
    reading, writing = os.pipe()
    reader = None
    if pipe == "read by another process":
        reader = subprocess.Popen(["cat"], stdin=reading, stdout=subprocess.DEVNULL)
    else:
        fill_pipe(writing)
        os.set_blocking(writing, True)
    try:
        proc = subprocess.run([sys.executable, "-c", SWITCHING_PROGRAM, str(writing)],
                              capture_output=True, text=True, timeout=30, cwd=tmp_path, pass_fds=[writing],
                              env={**os.environ, "TAVRIN_LOG_LEVEL": "info", "LD_PRELOAD": str(widen_looks),
                                   "WIDEN_LOCK_CHECK_US": "5000", "WIDEN_PROC_FD_US": "1000",
                                   "WIDEN_MARKS": str(marks)})
    finally:
        os.close(writing)
        os.close(reading)
        if reader is not None:
            reader.wait(10)
    assert proc.returncode == 0, proc.stderr[-2000:]
    records = int(proc.stdout.splitlines()[-1])
    widened = marks.read_text()
    assert "lock" in widened and "open" in widened, "descriptor 2 never moved right after a look, or inside an open"
    lines = (tmp_path / "robot.log").read_text(errors="replace").splitlines()
    assert lines[0] == "HEADER", lines[:3]
    # Library lines written while descriptor 2 named the file land between the records, whole.
    written = [line for line in lines[1:] if not line.startswith("[")]
    assert written == [f"t,{i}" for i in range(records)], [line for line in written if not line.startswith("t,")][:3]
