import ast
import gc
import math
import os
import weakref

import pytest

import tavrin.foundation as foundation
import tavrin.hal as hal
import tavrin.tandem as tandem
from conftest import OFF, readme_snippet, run_python

CV = foundation.ChassisVelocity


@pytest.fixture
def parts():
    left, right = hal.Motor(0), hal.Motor(1)
    return tandem.DifferentialKinematics(left, right, 0.2, 0.05), hal.IMU()


def test_drive_runs_the_velocity_loops_through_the_kinematics(parts):
    kin, imu = parts
    drive = foundation.Drive(kin, imu)
    assert drive.wheel_count() == 2
    assert drive.velocity_control_config.vx.ff.kv == 1.0
    drive.set_velocity(CV(0.5, 0.0, 0.0))
    assert (drive.target.vx, drive.target.wz) == (0.5, 0.0)
    # Default gains from rest: kp 0.5 on the 0.5 m/s error plus the 0.5 m/s passed through.
    cmds = drive.update(0.02)
    assert sum(cmds.wheel_speeds) / 2 == pytest.approx(15.0)  # the IMU's noisy yaw rate steers a little
    assert not cmds.saturated
    drive.hard_stop()
    assert drive.target.vx == 0.0

    cfg = foundation.ChassisVelocityControlConfig()
    cfg.vx.pid.kp = 0.0
    drive.set_velocity_control_config(cfg)
    cfg.vx.ff.kv = 5.0  # the drive keeps its own copy
    drive.set_velocity(CV(0.5, 0.0, 0.0))
    drive.update(0.02)
    assert drive.velocity_control_config.vx.ff.kv == 1.0
    assert drive.estimate_state().wz == pytest.approx(0.0, abs=0.5)


def test_drive_keeps_its_kinematics_and_imu_alive():
    kin = tandem.DifferentialKinematics(hal.Motor(0), hal.Motor(1), 0.2, 0.05)
    imu = hal.IMU()
    drive = foundation.Drive(kinematics=kin, imu=imu, config=foundation.ChassisVelocityControlConfig())
    refs = [weakref.ref(kin), weakref.ref(imu)]
    del kin, imu
    gc.collect()
    assert all(ref() is not None for ref in refs)
    drive.set_velocity(CV(0.1, 0.0, 0.2))
    assert len(drive.update(0.02).wheel_speeds) == 2
    del drive
    gc.collect()
    assert all(ref() is None for ref in refs)


@pytest.mark.parametrize("args", [
    (None, "imu"),
    ("kin", None),
    ("kin", "kin"),
    ("imu", "imu"),
    ("kin", "imu", "not a config"),
])
def test_drive_refuses_wrong_arguments(parts, args):
    made = dict(zip(("kin", "imu"), parts))
    with pytest.raises(TypeError):
        foundation.Drive(*[made.get(a, a) if isinstance(a, str) else a for a in args])


@pytest.mark.parametrize("target", [(math.nan, 0.0, 0.0), (0.0, 0.0, math.nan), (math.inf, 0.0, 0.0),
                                    (0.3, 0.0, -math.inf)])
def test_a_non_finite_target_never_moves_a_wheel(parts, mock, target):
    drive = foundation.Drive(*parts)
    drive.set_velocity(CV(*target))
    assert drive.update(0.01).wheel_speeds == [0.0, 0.0]
    assert [mock.motor_state(port)[:2] for port in (0, 1)] == [(OFF, 0), (OFF, 0)]
    drive.set_velocity(CV(0.5, 0.0, 0.0))  # the loops were left as they were
    assert sum(drive.update(0.01).wheel_speeds) / 2 == pytest.approx(15.0, abs=1.0)


@pytest.mark.parametrize("dt", [math.inf, math.nan])
def test_a_non_finite_time_step_stands_still_for_that_step_only(parts, mock, dt):
    drive = foundation.Drive(*parts)
    drive.set_velocity(CV(0.5, 0.0, 0.0))
    assert sum(drive.update(0.01).wheel_speeds) / 2 == pytest.approx(15.0, abs=1.0)
    assert drive.update(dt).wheel_speeds == [0.0, 0.0]
    assert [mock.motor_state(port)[1] for port in (0, 1)] == [0, 0]
    # The next good steps drive as before, also towards a new target.
    assert sum(drive.update(0.01).wheel_speeds) / 2 == pytest.approx(15.0, abs=1.0)
    assert all(mock.motor_state(port)[1] > 0 for port in (0, 1))
    drive.set_velocity(CV(0.25, 0.0, 0.0))
    assert sum(drive.update(0.01).wheel_speeds) / 2 == pytest.approx(7.5, abs=1.0)


# Runs a program in a fresh interpreter and reports the two wheels' motors, as the mock
# platform holds them, at every pause of the program (its control ticks) and once it is done,
# with its objects still alive (a motor freed brakes) and before the stop at exit.
WATCH_THE_WHEELS = """
import runpy, sys, time
sys.path.insert(0, {helper!r})
import _tavrin_testing
def wheels():
    return [_tavrin_testing.motor_state(port)[:2] for port in (0, 1)]
pause = time.sleep
def watched_pause(seconds):
    print("tick", wheels(), flush=True)
    pause(seconds)
time.sleep = watched_pause
program = runpy.run_path({program!r}, run_name="__main__")
print("done", wheels(), flush=True)
"""


def test_the_readme_chassis_snippet_drives_the_wheels_and_leaves_them_stopped(mock, tmp_path):
    program = tmp_path / "drive.py"
    program.write_text(readme_snippet("Driving the chassis"), encoding="utf-8")
    result = run_python(WATCH_THE_WHEELS.format(helper=os.path.dirname(mock.__file__), program=str(program)),
                        timeout=60, cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    ticks = [ast.literal_eval(line[len("tick "):]) for line in lines if line.startswith("tick ")]
    assert any(all(direction != OFF for direction, _ in wheels) for wheels in ticks), lines  # it drove
    assert lines[-1] == f"done {[(OFF, 0), (OFF, 0)]}", lines  # and stopped both wheels
    assert "Pose(x=0.0, y=0.0, theta=0.0)" in lines  # what the README says it prints on the mock robot
