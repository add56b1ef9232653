"""Signals, exit and import failures, each in a fresh interpreter."""
import signal
import subprocess
import sys
import textwrap

import pytest

from conftest import run_python

DISABLE_LINE = "Mock Motor disableAll executed"

DRIVING_SCRIPT = """
import sys, time
import tavrin.hal as hal
motor = hal.Motor(0)
print("ready", flush=True)
while True:
    motor.set_speed(50)
    time.sleep(0.001)
"""


@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGINT])
def test_signal_stops_motors_then_ends_the_process_by_that_signal(signum):
    proc = subprocess.Popen([sys.executable, "-c", DRIVING_SCRIPT], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    try:
        assert proc.stdout.readline().strip() == "ready"
        proc.send_signal(signum)
        _, err = proc.communicate(timeout=10)
    finally:
        proc.kill()
    assert proc.returncode == -signum
    assert err.count(DISABLE_LINE) == 1
    assert "KeyboardInterrupt" not in err and "Traceback" not in err


def test_normal_exit_stops_motors_once():
    proc = run_python("""
        import tavrin.hal as hal
        motor = hal.Motor(0)
        motor.set_speed(50)
        print("done")
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "done"
    assert proc.stderr.count(DISABLE_LINE) == 1


def test_forked_child_ends_on_sigterm():
    proc = run_python("""
        import os, signal, time
        import tavrin.hal as hal
        pid = os.fork()
        if pid == 0:
            time.sleep(20)
            os._exit(0)
        time.sleep(0.05)
        os.kill(pid, signal.SIGTERM)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                print(os.WIFSIGNALED(status) and os.WTERMSIG(status) == signal.SIGTERM)
                break
            time.sleep(0.01)
        else:
            os.kill(pid, signal.SIGKILL)
            print("child still alive")
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "True"


def test_hal_import_fails_when_foundation_cannot_be_imported():
    proc = run_python("""
        import sys
        sys.modules["tavrin.foundation"] = None
        try:
            import tavrin.hal
        except ImportError as e:
            print(type(e).__name__, "|", e, "|", type(e.__cause__).__name__)
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "ImportError | initialization failed | ModuleNotFoundError"


def test_one_platform_per_process(mock):
    proc = run_python(textwrap.dedent("""
        import sys
        sys.path.insert(0, {helper!r})
        import tavrin.hal as hal
        import _tavrin_testing as t
        m = hal.Motor(3)
        m.set_speed(100)
        print(t.motor_state(3)[:2])
    """).format(helper=__import__("os").path.dirname(mock.__file__)))
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "(2, 400)"
