"""Signal soak: SIGINT and SIGTERM at random moments must stop the motors and end the
process by that signal.  usage: signal_soak.py <runs per scenario and signal>"""
import os
import random
import signal
import subprocess
import sys
import time

DISABLE_LINE = "Mock Motor disableAll executed"

FILL_STDERR = """
import os
os.set_blocking(2, False)
for chunk in (b"x" * 4096, b"x"):
    try:
        while True:
            os.write(2, chunk)
    except BlockingIOError:
        pass
os.set_blocking(2, True)
"""

SCENARIOS = {
    # motors running while the main thread drives them
    "running": """
import time
import tavrin.hal as hal
motor = hal.Motor(0)
print("ready", flush=True)
while True:
    motor.set_speed(50)
    time.sleep(0.001)
""",
    # a daemon thread drives a motor while the main thread returns and the process shuts down
    "shutdown": """
import threading, time
import tavrin.hal as hal
motor = hal.Motor(0)
def drive():
    while True:
        motor.set_speed(50)
        time.sleep(0.001)
threading.Thread(target=drive, daemon=True).start()
print("ready", flush=True)
time.sleep(0.05)
""",
    # after asyncio.run put its view of SIGINT back
    "asyncio": """
import asyncio, time
import tavrin.hal as hal
motor = hal.Motor(0)
motor.set_speed(50)
asyncio.run(asyncio.sleep(0.001))
print("ready", flush=True)
time.sleep(30)
""",
    # after a library saved Python's view of SIGINT and put it back
    "saved-handler": """
import signal, time
import tavrin.hal as hal
motor = hal.Motor(0)
motor.set_speed(50)
saved = signal.signal(signal.SIGINT, lambda *args: None)
signal.signal(signal.SIGINT, saved)
print("ready", flush=True)
time.sleep(30)
""",
    # a forked multiprocessing worker drives a motor; the signal goes to the worker
    "fork": """
import multiprocessing, time
import tavrin.hal as hal
def work():
    motor = hal.Motor(0)
    while True:
        motor.set_speed(50)
        time.sleep(0.001)
if __name__ == "__main__":
    worker = multiprocessing.get_context("fork").Process(target=work)
    worker.start()
    print("ready", worker.pid, flush=True)
    worker.join()
""",
    # the main thread blocks in a log write on a full standard error pipe
    "full-stderr": """
import tavrin.hal as hal
motor = hal.Motor(0)
motor.set_speed(50)
""" + FILL_STDERR + """
print("ready", flush=True)
while True:
    hal.Motor(1).brake()
""",
}


def run_once(name, signum):
    """Returns None when the run held the promises, else what went wrong."""
    full_stderr = name == "full-stderr"
    proc = subprocess.Popen([sys.executable, "-c", SCENARIOS[name]], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    try:
        words = proc.stdout.readline().split()
        if not words or words[0] != "ready":
            return "did not start"
        target = int(words[1]) if len(words) > 1 else proc.pid
        time.sleep(random.uniform(0, 0.08 if name == "shutdown" else 0.03))
        try:
            os.kill(target, signum)
        except ProcessLookupError:
            pass  # the process had already ended
        if full_stderr:
            proc.wait(timeout=20)
            return None if proc.returncode == -signum else f"exit status {proc.returncode}"
        out, err = proc.communicate(timeout=20)
    except subprocess.TimeoutExpired:
        return "hung"
    finally:
        proc.kill()
        proc.wait()
        proc.stdout.close()
        proc.stderr.close()
    if name == "fork":
        # the worker stops the motors once on the signal, the parent once at exit
        return None if err.count(DISABLE_LINE) == 2 and proc.returncode == 0 else \
            f"exit status {proc.returncode}, {err.count(DISABLE_LINE)} stops"
    stops = err.count(DISABLE_LINE)
    if stops != 1:
        return f"{stops} stops"
    if "Traceback" in err:
        return "traceback"
    # A signal that arrived once the process was past its last exit work cannot end it.
    if proc.returncode != -signum and not (name == "shutdown" and proc.returncode == 0):
        return f"exit status {proc.returncode}"
    return None


def main():
    runs = int(sys.argv[1])
    failed_total = 0
    for name in SCENARIOS:
        for signum in (signal.SIGINT, signal.SIGTERM):
            failures = [f for f in (run_once(name, signum) for _ in range(runs)) if f]
            failed_total += len(failures)
            detail = f"  ({'; '.join(sorted(set(failures)))})" if failures else ""
            print(f"signal soak {name:<14} {signum.name:<8} tried {runs:5d}  failed {len(failures)}{detail}",
                  flush=True)
    return 1 if failed_total else 0


if __name__ == "__main__":
    sys.exit(main())
