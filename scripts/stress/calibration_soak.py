"""Kill-during-write soak of the calibration file: a child stores calibrations in a loop
and is killed (SIGKILL) at a random moment; the file left behind must hold either the sets
of the writes that had finished or those plus the set being written, whole.
usage: calibration_soak.py <runs> <folder>"""
import os
import random
import subprocess
import sys
import time

# Each pass stores one new set: reusing thresholds of a set that is not stored yet writes
# that set (as zeros) into the file. A line reports every write that has finished.
WRITER = """
import itertools
import tavrin.hal
from tavrin.albedo import IRSensor, IRSensorCalibration
sensor = IRSensor(0)
print("ready", flush=True)
for i in itertools.count():
    if not IRSensorCalibration.calibrateSensors([sensor], 0.0, True, f"set{i}"):
        raise SystemExit("calibrateSensors failed")
    print(i, flush=True)
"""

# A fresh interpreter reads the file back through the library: usePre takes the stored set.
READER = """
import sys
import tavrin.hal
from tavrin.albedo import IRSensor, IRSensorCalibration
print(IRSensorCalibration.calibrateSensors([IRSensor(0)], 0.0, True, "set0"))
"""

FILE = "tavron.calibration.yml"


def expected_text(sets):
    """The file after `sets` writes: the sets set0_port0 ... in order, each with zero thresholds."""
    if sets == 0:
        return None
    body = "\n".join(f"    set{i}_port0:\n      white_tresh: 0\n      black_tresh: 0" for i in range(sets))
    return "root:\n  ir-calibration:\n" + body


def main():
    runs, folder = int(sys.argv[1]), sys.argv[2]
    env = dict(os.environ, TAVRIN_LOG_LEVEL="error")
    failures = []
    wrote = 0
    for _ in range(runs):
        for name in os.listdir(folder):
            os.remove(os.path.join(folder, name))
        proc = subprocess.Popen([sys.executable, "-c", WRITER], cwd=folder, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True, env=env)
        proc.stdout.readline()
        time.sleep(random.uniform(0, 0.05))
        proc.kill()
        finished = len(proc.stdout.read().split())
        error = proc.stderr.read()
        proc.wait()
        proc.stdout.close()
        proc.stderr.close()
        if error:
            failures.append(f"writer: {error[-200:]!r}")
            continue
        wrote += finished > 0
        path = os.path.join(folder, FILE)
        text = open(path, encoding="utf-8", errors="replace").read() if os.path.exists(path) else None
        # The old file (the finished writes) or the new one (plus the set being written); before
        # the first write there may be no file, or an empty one.
        allowed = {expected_text(finished), expected_text(finished + 1)}
        if finished == 0:
            allowed.add("")
        if text not in allowed:
            failures.append(f"after {finished} writes: {text[-200:] if text else text!r}")
            continue
        if text:
            reader = subprocess.run([sys.executable, "-c", READER], cwd=folder, capture_output=True, text=True,
                                    timeout=60, env=env)
            if reader.returncode != 0 or reader.stdout != "True\n" or "[ERROR]" in reader.stderr:
                failures.append(f"reader exit {reader.returncode} {reader.stderr[-200:]!r}")
    if wrote == 0:
        failures.append("no run finished a write")
    print(f"calibration kill soak  tried {runs:5d}  wrote {wrote:5d}  failed {len(failures)}", flush=True)
    for problem in failures[:5]:
        print("  " + problem)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
