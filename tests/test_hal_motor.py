import gc
import math

import pytest

import tavrin.foundation as foundation
import tavrin.hal as hal
from conftest import FORWARD, OFF, REVERSE

MOTOR_SOURCE = "modules/norl-platforms/mock/motor/src/Motor"


def test_module_surface():
    assert hal.__doc__ == "Python bindings for norl-hal"
    assert issubclass(hal.Motor, hal.IMotor)
    with pytest.raises(TypeError):
        hal.IMotor()

    class Fake(hal.IMotor):
        pass

    with pytest.raises(TypeError):
        Fake()


def test_docstrings_follow_the_registrations():
    assert "Set velocity target in BEMF units - firmware handles PID" in hal.IMotor.set_velocity.__doc__
    assert "Set velocity target" not in hal.Motor.set_velocity.__doc__
    assert "Update motor calibration (including ticks_to_rad)" in hal.Motor.set_calibration.__doc__
    assert "free-spinning" in hal.Motor.off.__doc__
    assert "watchdog" in hal.Motor.send_heartbeat.__doc__


def test_default_calibration_is_copied_per_motor():
    motor = hal.Motor(0)
    cal = motor.get_calibration()
    assert cal.ticks_to_rad == 0.004363323129985824
    assert cal.vel_lpf_alpha == 0.5
    assert cal.pid_gains is None
    cal.ticks_to_rad = 1.0
    assert motor.get_calibration().ticks_to_rad == 0.004363323129985824
    other = hal.Motor(1)
    motor.set_calibration(foundation.MotorCalibration(ticks_to_rad=0.01))
    assert other.get_calibration().ticks_to_rad == 0.004363323129985824


def test_properties_are_read_only_and_no_dynamic_attributes():
    motor = hal.Motor(port=1, inverted=True)
    assert (motor.port, motor.inverted) == (1, True)
    with pytest.raises(AttributeError):
        motor.port = 2
    with pytest.raises(AttributeError):
        motor.inverted = False
    with pytest.raises(AttributeError):
        motor.colour = "red"


def test_power_and_velocity_commands_reach_the_platform(mock):
    motor = hal.Motor(2, inverted=True)
    motor.set_speed(-37)
    assert mock.motor_state(2)[:2] == (FORWARD, 148)
    motor.set_velocity(120)
    assert mock.motor_state(2)[:2] == (REVERSE, 120)
    motor.set_velocity(-2**31)  # negation saturates instead of overflowing
    assert mock.motor_state(2)[:2] == (FORWARD, 2**31 - 1)
    motor.set_speed(0)
    assert mock.motor_state(2)[:2] == (OFF, 0)


def test_readings_follow_the_motor_model(mock):
    motor = hal.Motor(3)
    motor.set_speed(100)
    start = motor.get_position()
    for _ in range(10):
        mock.update()
    assert motor.get_position() - start == 1
    assert abs(motor.get_bemf() - 12) <= 1
    motor.off()
    mock.update()
    assert motor.get_bemf() == 0


@pytest.mark.parametrize("call, exc, text", [
    (lambda m: m.set_speed(101), IndexError, "speed -100 - 100"),
    (lambda m: m.set_speed(-101), IndexError, "speed -100 - 100"),
    (lambda m: m.set_speed(50.0), TypeError, None),
    (lambda m: m.set_speed(2**31), TypeError, None),
    (lambda m: m.set_velocity("fast"), TypeError, None),
    (lambda m: m.set_calibration(None), TypeError, None),
    (lambda m: m.set_calibration(foundation.MotorCalibration(ticks_to_rad=0.0)), ValueError,
     "MotorCalibration: ticks_to_rad must be > 0"),
])
def test_bad_calls_raise_and_keep_the_last_command(mock, call, exc, text):
    motor = hal.Motor(0)
    motor.set_speed(25)
    with pytest.raises(exc) as info:
        call(motor)
    if text is not None:
        assert str(info.value) == text
    assert mock.motor_state(0)[:2] == (FORWARD, 100)
    assert motor.get_calibration().ticks_to_rad == 0.004363323129985824


@pytest.mark.parametrize("kwargs, exc, text", [
    (dict(port=5), IndexError, "Port number out of range"),
    (dict(port=-1), IndexError, "Port number out of range"),
    (dict(port=9, calibration=foundation.MotorCalibration(ticks_to_rad=-1.0)), ValueError,
     "MotorCalibration: ticks_to_rad must be > 0"),
    (dict(port=0, calibration=foundation.MotorCalibration(vel_lpf_alpha=math.nan)), ValueError,
     "MotorCalibration: vel_lpf_alpha must be in [0, 1]"),
    (dict(port=0, calibration=foundation.MotorCalibration(pid_gains=foundation.PidGains(kp=math.inf))), ValueError,
     "MotorCalibration: pid gains must be finite"),
    (dict(port="0"), TypeError, None),
    (dict(port=0, inverted="yes"), TypeError, None),
    (dict(port=0, calibration=None), TypeError, None),
])
def test_refused_constructors_register_nothing(mock, kwargs, exc, text):
    with pytest.raises(exc) as info:
        hal.Motor(**kwargs)
    if text is not None:
        assert str(info.value) == text
    port = kwargs["port"]
    if isinstance(port, int):
        assert not mock.motor_port_in_use(port)


def test_port_four_is_accepted_and_reads_zero(mock):
    motor = hal.Motor(4)
    motor.set_speed(100)
    mock.update()
    assert (motor.get_position(), motor.get_bemf()) == (0, 0)


def test_shared_port_warns_and_dropping_a_motor_brakes_and_frees_it(mock, logs):
    first = hal.Motor(1)
    second = hal.Motor(1)
    second.set_speed(60)
    assert (3, "modules/norl-hal/src/Motor", "Motor port 1 is already in use!") in logs()
    del first
    gc.collect()
    assert mock.motor_state(1)[:2] == (OFF, 0)
    assert not mock.motor_port_in_use(1)
    third = hal.Motor(1)
    assert [r for r in logs() if r[0] == 3] == [(3, "modules/norl-hal/src/Motor", "Motor port 1 is already in use!")]
    del second, third


def test_calibration_with_gains_logs_constructor_then_gains(logs):
    gains = foundation.PidGains(kp=1.5, ki=0.25, kd=0.0)
    motor = hal.Motor(2, calibration=foundation.MotorCalibration(pid_gains=gains))
    texts = [text for _, source, text in logs() if source == MOTOR_SOURCE]
    assert texts[:2] == ["Mock Motor ctor port=2 inverted=false",
                         "Mock Motor port=2 setFirmwarePidGains kp=1.5 ki=0.25 kd=0"]
    assert motor.get_calibration().pid_gains.ki == 0.25


def test_position_is_refused_in_speed_mode():
    motor = hal.Motor(0)
    foundation.set_speed_mode(True)
    try:
        with pytest.raises(RuntimeError, match="Motor::getPosition"):
            motor.get_position()
        motor.get_bemf()
    finally:
        foundation.set_speed_mode(False)


def test_position_moves_are_no_ops_and_statics(mock, logs):
    motor = hal.Motor(0)
    motor.set_speed(30)
    assert motor.move_to_position(velocity=100, goal_position=500) is None
    assert motor.move_relative(100, delta_position=-20) is None
    assert motor.is_done() is True
    assert motor.reset_position_counter() is None
    assert hal.Motor.send_heartbeat() is None
    hal.Motor.enable_all()
    hal.Motor.disable_all()
    assert mock.motor_state(0)[:2] == (OFF, 0)
    texts = [text for _, _, text in logs()]
    assert "Mock Motor enableAll executed (no-op on mock)" in texts
    assert "Mock Motor disableAll executed" in texts
