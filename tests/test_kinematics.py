import gc
import math
import weakref

import pytest

import tavrin.foundation as foundation
import tavrin.hal as hal
import tavrin.kinematics as kinematics
import tavrin.tandem as tandem
from conftest import FORWARD, OFF, REVERSE, run_python

CV = foundation.ChassisVelocity


@pytest.fixture
def drive():
    """A differential drive over the motors on ports 0 (left) and 1 (right)."""
    left, right = hal.Motor(0), hal.Motor(1)
    return tandem.DifferentialKinematics(left, right, 0.2, 0.05), left, right


def test_module_surface():
    assert kinematics.__doc__ == "Python bindings for norl-kinematics"
    assert tandem.__doc__ == "Python bindings for norl-tandem"
    assert issubclass(tandem.DifferentialKinematics, kinematics.IKinematics)
    with pytest.raises(TypeError):
        kinematics.IKinematics()
    assert "strafe sideways" in kinematics.IKinematics.supports_lateral_motion.__doc__
    assert "cannot strafe" in tandem.DifferentialKinematics.supports_lateral_motion.__doc__
    for cls in (kinematics.IKinematics, tandem.DifferentialKinematics):
        assert cls.motors.__doc__ == "List of motors managed by this kinematics model"
        assert "raw open-loop power" in cls.apply_power_command.__doc__


@pytest.mark.parametrize("blocked, module", [("tavrin.hal", "tavrin.kinematics"),
                                             ("tavrin.kinematics", "tavrin.tandem")])
def test_imports_bring_their_dependencies_or_fail_with_the_cause(blocked, module):
    loaded = run_python(f"""
        import sys
        import {module}
        print(sorted(m for m in sys.modules if m.startswith("tavrin.") and m.count(".") == 1))  # top-level modules
    """)
    assert loaded.returncode == 0, loaded.stderr
    expected = ["tavrin.foundation", "tavrin.hal", "tavrin.kinematics"] + (
        ["tavrin.tandem"] if module == "tavrin.tandem" else [])
    assert loaded.stdout.strip() == repr(expected)

    failed = run_python(f"""
        import sys
        sys.modules[{blocked!r}] = None
        try:
            import {module}
        except ImportError as e:
            print(e, "|", type(e.__cause__).__name__)
    """)
    assert failed.returncode == 0, failed.stderr
    assert failed.stdout.strip() == "initialization failed | ModuleNotFoundError"


def test_chassis_velocity_becomes_wheel_velocity_targets(mock, drive):
    kin, _, _ = drive
    out = kin.apply_command(CV(0.5, 0, 0), 0.02)
    assert isinstance(out, foundation.MotorCommands)
    assert (out.wheel_speeds, out.saturated) == ([10.0, 10.0], False)
    # 10 rad/s / (200 * 2*pi/1440 rad per tick) = 11.46 -> 11
    assert mock.motor_state(0)[:2] == (FORWARD, 11)
    assert mock.motor_state(1)[:2] == (FORWARD, 11)

    kin.set_max_wheel_speed(5.0)
    out = kin.apply_command(cmd=CV(0.5, 0, 1), dt=0.02)
    assert out.wheel_speeds == pytest.approx([10 / 3, 5.0]) and out.saturated
    kin.set_max_wheel_speed(max_wheel_speed=-1.0)
    assert kin.get_max_wheel_speed() == -1.0
    assert kinematics.IKinematics.apply_command(kin, CV(0, 0, 1), 0.02).wheel_speeds == [-2.0, 2.0]
    assert isinstance(kin.estimate_state(), foundation.ChassisVelocity)

    kin.hard_stop()
    assert mock.motor_state(0)[:2] == mock.motor_state(1)[:2] == (OFF, 0)
    assert (kin.wheel_count(), kin.supports_lateral_motion(), kin.get_wheel_radius()) == (2, False, 0.05)
    assert kin.reset_encoders() is None


def test_non_finite_commands_never_drive_a_wheel(mock, drive):
    kin, _, _ = drive
    kin.apply_command(CV(math.nan, 0, 0), math.nan)
    assert mock.motor_state(0)[:2] == (OFF, 0)
    kin.apply_command(CV(math.inf, 0, 0), 0.02)  # saturates at the largest target
    assert mock.motor_state(0)[:2] == (FORWARD, 2**31 - 1)
    kin.hard_stop()


def test_power_commands_move_both_wheels_or_neither(mock, drive):
    kin, _, _ = drive
    kin.apply_power_command(CV(1, 0, 1), 50)
    assert mock.motor_state(0)[:2] == (FORWARD, 4 * 41)
    assert mock.motor_state(1)[:2] == (FORWARD, 4 * 50)
    kin.apply_power_command(direction=CV(0, 0, 1), power_percent=30)
    assert mock.motor_state(0)[:2] == (REVERSE, 4 * 30)
    with pytest.raises(IndexError, match="speed -100 - 100"):
        kin.apply_power_command(CV(1, 0, 1), 110)  # the left wheel alone would be 90
    assert mock.motor_state(0)[:2] == (REVERSE, 4 * 30)
    assert mock.motor_state(1)[:2] == (FORWARD, 4 * 30)


@pytest.mark.parametrize("call", [
    lambda k: k.apply_command(None, 0.02),
    lambda k: k.apply_command(CV(0.5, 0, 0), "0.02"),
    lambda k: k.apply_command((0.5, 0, 0), 0.02),
    lambda k: k.apply_power_command(CV(1, 0, 0), 50.0),
    lambda k: k.apply_power_command(CV(1, 0, 0), 2**31),
    lambda k: k.apply_power_command(None, 50),
    lambda k: k.set_max_wheel_speed("fast"),
])
def test_wrong_types_raise_type_error_and_command_nothing(mock, drive, call):
    kin, _, _ = drive
    with pytest.raises(TypeError):
        call(kin)
    assert mock.motor_state(0)[:2] == mock.motor_state(1)[:2] == (OFF, 0)


def test_motors_are_the_callers_wrappers_and_outlive_the_callers_references(mock):
    left, right = hal.Motor(0), hal.Motor(1, inverted=True)
    kin = tandem.DifferentialKinematics(left_motor=left, right_motor=right, wheelbase=0.2, wheel_radius=0.05)
    motors = kin.motors
    assert motors[0] is left and motors[1] is right and len(motors) == kin.wheel_count()
    assert kinematics.IKinematics.motors.fget(kin)[1] is right
    left_ref = weakref.ref(left)
    del left, right, motors
    gc.collect()
    assert left_ref() is not None
    kin.apply_command(CV(0.5, 0, 0), 0.02)
    assert mock.motor_state(1)[:2] == (REVERSE, 11)
    assert [m.port for m in kin.motors] == [0, 1]

    del kin
    gc.collect()
    assert left_ref() is None
    assert not mock.motor_port_in_use(0) and not mock.motor_port_in_use(1)


@pytest.mark.parametrize("args, exc, text", [
    ((None, "motor", 0.2, 0.05), ValueError, "left_motor cannot be null"),
    (("motor", None, -1.0, 0.05), ValueError, "right_motor cannot be null"),
    (("motor", "motor2", 0.0, 0.05), ValueError, "wheelbase must be positive"),
    (("motor", "motor2", math.nan, 0.05), ValueError, "wheelbase must be positive"),
    (("motor", "motor2", math.inf, 0.05), ValueError, "wheelbase must be finite"),
    (("motor", "motor2", 0.2, -0.05), ValueError, "wheelRadius must be positive"),
    (("motor", "motor2", 0.2, math.inf), ValueError, "wheelRadius must be finite"),
    ((0, "motor2", 0.2, 0.05), TypeError, None),
    (("motor", "motor2", "0.2", 0.05), TypeError, None),
])
def test_refused_constructors_keep_nothing_alive(logs, args, exc, text):
    made = {"motor": hal.Motor(2), "motor2": hal.Motor(3)}
    refs = [weakref.ref(m) for m in made.values()]
    with pytest.raises(exc) as info:
        tandem.DifferentialKinematics(*[made.get(a, a) if isinstance(a, str) else a for a in args])
    if text is not None:
        assert str(info.value) == text
    if args[0] is None:
        assert (3, "modules/norl-drive/src/motor_adapter", "MotorAdapter constructed with null motor pointer") \
            in logs()
    del made, info
    gc.collect()
    assert [r() for r in refs] == [None, None]
