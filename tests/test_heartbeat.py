import subprocess
import sys
import time

import pytest

import tavrin.hal as hal
from conftest import run_python

KEYS = ["sent", "failed", "last_interval_us", "last_beat_us", "daemon_started"]


def test_diagnostics_keys_and_rate():
    before = hal.heartbeat_diagnostics()
    assert list(before) == KEYS
    assert before["daemon_started"] is True and before["sent"] >= 1 and before["failed"] == 0
    time.sleep(1.0)
    after = hal.heartbeat_diagnostics()
    assert 8 <= after["sent"] - before["sent"] <= 12
    assert 90_000 <= after["last_interval_us"] <= 150_000
    assert after["last_beat_us"] > before["last_beat_us"]
    assert after["failed"] == 0


def test_surface():
    doc = hal.heartbeat_diagnostics.__doc__
    assert doc.startswith("heartbeat_diagnostics() -> dict\n")
    assert len(doc.split("\n\n", 1)[1].splitlines()) == 16
    with pytest.raises(TypeError):
        hal._HeartbeatDiagTuple()
    assert not [a for a in vars(hal._HeartbeatDiagTuple) if not a.startswith("_")]


def test_first_beat_at_load_and_clean_exit():
    proc = run_python("""
        import time
        import tavrin.hal as hal
        deadline = time.monotonic() + 1
        while hal.heartbeat_diagnostics()["sent"] < 1 and time.monotonic() < deadline:
            time.sleep(0.001)
        d = hal.heartbeat_diagnostics()
        print(d["daemon_started"], d["sent"], d["last_interval_us"])
    """, timeout=10)
    assert proc.returncode == 0, proc.stderr
    started, sent, interval = proc.stdout.split()
    assert started == "True" and int(sent) >= 1
    assert (int(sent) == 1) == (int(interval) == 0)  # no interval before the second beat


def test_daemon_started_right_after_import():
    # The import waits until the daemon runs; many interpreters at once make a slow start likely.
    code = "import tavrin.hal as hal; print(hal.heartbeat_diagnostics()['daemon_started'])"
    procs = [subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
             for _ in range(16)]
    results = [proc.communicate(timeout=30) for proc in procs]
    assert [out.strip() for out, _ in results] == ["True"] * len(procs), [err for _, err in results]


def test_forked_child_exits_normally():
    # The child has none of the parent's daemon threads and must not wait for them.
    proc = run_python("""
        import os, sys, time
        import tavrin.hal as hal
        pid = os.fork()
        if pid == 0:
            sys.exit(0)
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                print("exit", os.WEXITSTATUS(status))
                break
            time.sleep(0.01)
        else:
            os.kill(pid, 9)
            print("child hung")
    """, timeout=20)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "exit 0"
