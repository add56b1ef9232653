import math
import os
import subprocess
import sys

import pytest

import tavrin.foundation as foundation


def test_motor_calibration_defaults_and_gains_assigned_whole():
    cal = foundation.MotorCalibration()
    assert cal.ticks_to_rad == 2 * math.pi / 1440 == 0.004363323129985824
    assert cal.vel_lpf_alpha == 0.5
    assert cal.pid_gains is None

    cal.pid_gains = foundation.PidGains(kp=1.0, ki=0.5, kd=0.1)
    gains = cal.pid_gains
    gains.kp = 9.0  # a copy: the calibration keeps its own gains
    assert cal.pid_gains.kp == 1.0
    cal.pid_gains = None
    assert cal.pid_gains is None
    with pytest.raises(TypeError):
        cal.pid_gains = (1.0, 2.0, 3.0)


@pytest.mark.parametrize("cls, fields", [
    (foundation.PidGains, ("kp", "ki", "kd")),
    (foundation.Feedforward, ("ks", "kv", "ka")),
    (foundation.ChassisVelocity, ("vx", "vy", "wz")),
    (foundation.PidConfig, ("kp", "ki", "kd", "output_min", "output_max", "integral_min", "integral_max",
                            "d_filter_alpha")),
])
def test_records_take_keywords_and_refuse_unknown_attributes(cls, fields):
    values = {name: float(i + 1) for i, name in enumerate(fields)}
    record = cls(**values)
    assert {name: getattr(record, name) for name in fields} == values
    assert repr(record).startswith(cls.__name__ + "(")
    with pytest.raises(AttributeError):
        record.unknown = 1


def test_pose_and_motor_commands():
    pose = foundation.Pose(x=1.5, y=-2.0, theta=0.25)
    assert (pose.x, pose.y, pose.z, pose.theta) == (1.5, -2.0, 0.0, 0.25)
    cmds = foundation.MotorCommands(wheel_speeds=[1.0, -2.0], saturated=True)
    assert cmds.wheel_speeds == [1.0, -2.0] and cmds.saturated and cmds.status == 0


def test_speed_mode_switch():
    assert not foundation.is_speed_mode_enabled()
    foundation.set_speed_mode(True)
    try:
        assert foundation.is_speed_mode_enabled()
    finally:
        foundation.set_speed_mode(False)


def test_log_level_names():
    before = foundation.get_log_level()
    try:
        foundation.set_log_level("WARN")
        assert foundation.get_log_level() == "warn"
        with pytest.raises(ValueError, match="unknown log level 'loud'"):
            foundation.set_log_level("loud")
        with pytest.raises(TypeError):
            foundation.set_log_level(3)
    finally:
        foundation.set_log_level(before)


UNKNOWN_LEVEL = ('[WARN] modules/foundation/logging: Unknown TAVRIN_LOG_LEVEL "bogus": expected debug, info, warn, '
                 'warning, error or off; logging at info')
MOTOR_INFO = "[INFO] modules/norl-platforms/mock/motor/src/Motor: Mock Motor ctor port=1 inverted=false"


# The threshold a program starts with, from the environment: an unknown value is said once, and
# the program logs at info.
@pytest.mark.parametrize("value, lines", [
    ("bogus", [UNKNOWN_LEVEL, MOTOR_INFO]),
    ("Warning", []),
    ("", [MOTOR_INFO]),
])
def test_the_log_level_from_the_environment(value, lines):
    proc = subprocess.run([sys.executable, "-c", "import tavrin.hal as hal, tavrin.tandem\nmotor = hal.Motor(1)"],
                          capture_output=True, text=True, timeout=30, env={**os.environ, "TAVRIN_LOG_LEVEL": value})
    assert proc.returncode == 0
    assert [line for line in proc.stderr.splitlines() if "Unknown" in line or "ctor" in line] == lines, proc.stderr
