"""Kill-during-write soak of the calibration file: a child stores calibrations in a loop
and is killed (SIGKILL) at a random moment; the file left behind must be whole.
usage: calibration_soak.py <runs> <folder>"""
import os
import random
import subprocess
import sys
import time

WRITER = """
import itertools
import tavrin.hal
from tavrin.albedo import IRSensor, IRSensorCalibration
sensor = IRSensor(0)
print("ready", flush=True)
for i in itertools.count():
    IRSensorCalibration.calibrateSensors([sensor], 0.0, False, f"set{i % 50}")
"""

# A fresh interpreter reads the file back through the library: usePre takes the stored set.
READER = """
import sys
import tavrin.hal
from tavrin.albedo import IRSensor, IRSensorCalibration
print(IRSensorCalibration.calibrateSensors([IRSensor(0)], 0.0, True, "set0"))
"""

FILE = "tavron.calibration.yml"


def main():
    runs, folder = int(sys.argv[1]), sys.argv[2]
    env = dict(os.environ, TAVRIN_LOG_LEVEL="error")
    failures = []
    for _ in range(runs):
        for name in os.listdir(folder):
            os.remove(os.path.join(folder, name))
        proc = subprocess.Popen([sys.executable, "-c", WRITER], cwd=folder, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, text=True, env=env)
        proc.stdout.readline()
        time.sleep(random.uniform(0, 0.05))
        proc.kill()
        proc.wait()
        proc.stdout.close()
        path = os.path.join(folder, FILE)
        if not os.path.exists(path):
            continue
        text = open(path, encoding="utf-8", errors="replace").read()
        reader = subprocess.run([sys.executable, "-c", READER], cwd=folder, capture_output=True, text=True,
                                timeout=60, env=env)
        if not text.endswith("\n") or reader.returncode != 0 or "[ERROR]" in reader.stderr:
            failures.append(f"file of {len(text)} bytes: reader exit {reader.returncode} {reader.stderr[-200:]!r}")
    print(f"calibration kill soak  tried {runs:5d}  failed {len(failures)}", flush=True)
    for problem in failures[:5]:
        print("  " + problem)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
