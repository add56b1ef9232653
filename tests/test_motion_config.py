import pytest

import tavrin.foundation as foundation


def test_unified_motion_pid_config_defaults_fit_a_small_robot():
    cfg = foundation.UnifiedMotionPidConfig()
    assert cfg.distance_tolerance_m == 0.01
    assert cfg.heading_tolerance_rad == 0.035
    for limits in (cfg.forward_limits, cfg.lateral_limits, cfg.angular_limits):
        assert limits.max_velocity > 0 and limits.max_acceleration > 0 and limits.max_deceleration >= 0
    assert cfg.distance_pid.kp > 0 and cfg.heading_pid.kp > 0
    assert isinstance(cfg.recover_cycles, int) and cfg.recover_cycles > 0
    assert 0 < cfg.min_linear_scale < 1 and 0 < cfg.min_heading_scale < 1


def test_nested_fields_are_views_and_whole_assignment_copies():
    cfg = foundation.UnifiedMotionPidConfig()
    cfg.distance_pid.kp = 4.5
    cfg.angular_limits.max_velocity = 1.25
    assert cfg.distance_pid.kp == 4.5 and cfg.angular_limits.max_velocity == 1.25

    limits = foundation.ProfileConstraints(max_velocity=0.5, max_acceleration=1.0)
    cfg.forward_limits = limits
    limits.max_velocity = 9.0
    assert cfg.forward_limits.max_velocity == 0.5 and cfg.forward_limits.max_deceleration == 0.0

    cvc = foundation.ChassisVelocityControlConfig()
    cvc.wz.pid.ki = 0.75
    assert cvc.wz.pid.ki == 0.75 and cvc.vx.pid.ki == 0.0


def test_chassis_velocity_control_config_blocks():
    cvc = foundation.ChassisVelocityControlConfig()
    for axis in (cvc.vx, cvc.vy, cvc.wz):
        assert (axis.pid.kp, axis.pid.ki, axis.pid.kd) == (0.5, 0.0, 0.0)
        assert (axis.ff.ks, axis.ff.kv, axis.ff.ka) == (0.0, 1.0, 0.0)
    custom = foundation.ChassisVelocityControlConfig(
        wz=foundation.AxisVelocityConfig(pid=foundation.PidGains(1, 2, 3), ff=foundation.Feedforward(0.1)))
    assert (custom.wz.pid.kd, custom.wz.ff.ks, custom.wz.ff.kv) == (3.0, 0.1, 0.0)
    assert repr(custom.wz).startswith("AxisVelocityConfig(pid=PidGains(kp=1.0")


@pytest.mark.parametrize("field, value, error", [
    ("recover_cycles", 2**31, TypeError),
    ("recover_cycles", 1.5, TypeError),
    ("velocity_ff", "fast", TypeError),
    ("forward_limits", None, TypeError),
])
def test_bad_field_values_are_refused(field, value, error):
    cfg = foundation.UnifiedMotionPidConfig()
    with pytest.raises(error):
        setattr(cfg, field, value)
