import ast
import math
import os
import re

import pytest

import tavrin.hal as hal
from conftest import FORWARD, OFF, REVERSE, readme_snippet, run_python

ENABLED, DISABLED, FULLY_DISABLED = 2, 1, 0


@pytest.mark.parametrize("cls, good, bad", [
    (hal.AnalogSensor, (0, 5), (6, -1)),
    (hal.DigitalSensor, (0, 15), (16, -1)),
    (hal.Servo, (0, 4), (5, -1)),
])
def test_port_ranges(cls, good, bad):
    for port in good:
        assert cls(port=port).port == port
    for port in bad:
        with pytest.raises(IndexError, match="^Port number out of range$"):
            cls(port)
    with pytest.raises(TypeError):
        cls("1")
    with pytest.raises(TypeError):
        cls(2**40)


@pytest.mark.parametrize("cls", [hal.AnalogSensor, hal.DigitalSensor, hal.Servo])
def test_port_is_read_only_and_no_dynamic_attributes(cls):
    device = cls(3)
    with pytest.raises(AttributeError):
        device.port = 2
    with pytest.raises(AttributeError):
        device.colour = "red"


def test_analog_reads_the_platform(mock):
    sensor = hal.AnalogSensor(3)
    assert sensor.read() in (511, 512)
    mock.set_analog_value(3, 1023)
    try:
        assert 1021 <= sensor.read() <= 1023
    finally:
        mock.set_analog_value(3, 512)


def test_digital_reads_its_bit(mock):
    sensor = hal.DigitalSensor(15)
    assert sensor.read() is False
    mock.set_digital_value(15, True)
    try:
        assert sensor.read() is True
    finally:
        mock.set_digital_value(15, False)


def test_shared_port_warns_and_freeing_releases_it(logs):
    first = hal.AnalogSensor(4)
    second = hal.AnalogSensor(4)
    del first, second
    third = hal.AnalogSensor(4)  # noqa: F841  (free again: no warning)
    warnings = [r for r in logs() if r[0] == 3]
    assert warnings == [(3, "modules/norl-hal/src/Analog", "Analog port 4 is already in use!")]


def test_servo_commands_reach_the_slot(mock):
    servo = hal.Servo(1)
    servo.set_position(90.7)
    assert mock.servo_state(1) == (ENABLED, 90)
    assert servo.get_position() == pytest.approx(90.7, abs=1e-5)
    servo.disable()
    assert mock.servo_state(1) == (DISABLED, 90)
    servo.enable()
    assert mock.servo_state(1) == (ENABLED, 90)
    servo.set_smooth_position(30, 10)  # easing defaults to 3; the move is immediate
    assert mock.servo_state(1) == (ENABLED, 30)
    servo.set_smooth_position(target_deg=45, speed_deg_per_sec=5, easing=1)
    assert mock.servo_state(1) == (ENABLED, 45)
    hal.Servo.fully_disable_all()
    assert [mock.servo_state(p) for p in range(4)] == [(FULLY_DISABLED, 0)] * 4
    servo.enable()
    assert mock.servo_state(1) == (ENABLED, 45)


@pytest.mark.parametrize("position, slot", [
    (float("nan"), 0), (float("inf"), 0xFFFF), (float("-inf"), 0), (1e300, 0xFFFF), (70000.5, 70000 - 65536),
])
def test_servo_positions_beyond_the_slot_never_crash(mock, position, slot):
    servo = hal.Servo(2)
    servo.set_position(position)
    assert mock.servo_state(2) == (ENABLED, slot)
    got = servo.get_position()
    assert math.isnan(got) if math.isnan(position) else got == pytest.approx(position) or math.isinf(got)


def test_signatures_and_defaults():
    doc = hal.Servo.set_smooth_position.__doc__
    assert re.search(r"\(self: tavrin.hal.Servo, target_deg: [^,]+, speed_deg_per_sec: [^,]+, easing: [^,]+ = 3\)",
                     doc), doc
    assert "(self: tavrin.hal.Servo, position: " in hal.Servo.set_position.__doc__
    assert "port: " in hal.AnalogSensor.__init__.__doc__


def test_the_readme_sensor_snippet_runs_and_prints_the_values_it_shows(tmp_path):
    result = run_python(readme_snippet("Reading the sensors"), cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert not re.search(r"^\[(WARN|ERROR)\]", result.stderr, re.M), result.stderr  # no port shared
    inputs, imu, line = result.stdout.splitlines()
    # "512 False (511 at times: the mock adds noise)"
    analog, button = inputs.split()
    assert analog in ("511", "512") and button == "False", inputs
    # "about (0, 0, 9.81) and 0, within a few hundredths"
    found = re.fullmatch(r"\((\S+), (\S+), (\S+)\) (\S+)", imu)
    assert found, imu
    *acceleration, yaw_rate = map(float, found.groups())
    assert acceleration == pytest.approx([0.0, 0.0, 9.81], abs=0.1) and yaw_rate == pytest.approx(0.0, abs=0.1), imu
    # "512 False False (511 at times)": between the white and the black threshold
    reading, on_black, on_white = line.split()
    assert reading in ("511", "512") and on_black == on_white == "False", line


def test_the_readme_calibration_snippet_prints_what_it_shows(tmp_path):
    result = run_python(readme_snippet("Reading the sensors", 1), cwd=tmp_path, env={**os.environ,
                                                                                   "TAVRIN_LOG_LEVEL": "info"})
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["True", "100.0 900.0", "False", "100.0 900.0"]
    assert "Calibration aborted: centroids too close" in result.stderr
    assert list(tmp_path.iterdir()) == []  # nothing stored


# Runs a program in a fresh interpreter: after every line it prints comes a line with the mock
# platform's motors 0 and 1 and servo 0 as they stand at that print.
WATCH_THE_OUTPUTS = """
import builtins, runpy, sys
sys.path.insert(0, {helper!r})
import _tavrin_testing
show = builtins.print
def watched_print(*args, **kwargs):
    show(*args, **kwargs)
    show("outputs", ([_tavrin_testing.motor_state(port)[:2] for port in (0, 1)], _tavrin_testing.servo_state(0)))
builtins.print = watched_print
runpy.run_path({program!r}, run_name="__main__")
"""


def test_the_readme_motor_snippet_prints_what_it_shows_and_stops_the_motors(mock, tmp_path):
    program = tmp_path / "motors.py"
    program.write_text(readme_snippet("Motors and servos"), encoding="utf-8")
    result = run_python(WATCH_THE_OUTPUTS.format(helper=os.path.dirname(mock.__file__), program=str(program)),
                        cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert not re.search(r"^\[(WARN|ERROR)\]", result.stderr, re.M), result.stderr
    lines = result.stdout.splitlines()
    # What the README's comments say each print shows, with motors 0 and 1 and servo 0 at that
    # print (a servo not yet set stands disabled at 1500, as the mock starts it).
    expected = [
        ("0 0 0.004363323129985824", [(FORWARD, 200), (REVERSE, 300)], (DISABLED, 1500)),  # right one inverted
        ("90.0", [(OFF, 0), (OFF, 0)], (ENABLED, 90)),  # brake() and off() stopped both
        ("Port number out of range", [(OFF, 0), (OFF, 0)], (DISABLED, 90)),
    ]
    seen = [(line, *ast.literal_eval(state[len("outputs "):])) for line, state in zip(lines[0::2], lines[1::2])]
    assert len(lines) == 2 * len(seen) and seen == expected, result.stdout
