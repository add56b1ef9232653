import gc
import math
import threading
import time
import weakref

import pytest

import tavrin.autotune as autotune
import tavrin.hal as hal


class MotorList(list):
    """A list that can be watched with a weak reference."""


def small_friction_config():
    cfg = autotune.StaticFrictionConfig()
    cfg.max_pct = 3
    cfg.dwell_ms = 0
    cfg.samples_per_step = 1
    return cfg


def small_filter_config():
    cfg = autotune.VelLpfConfig()
    cfg.measure_duration_s = 0.02
    return cfg


FAMILIES = [
    (autotune.StaticFrictionMeasurer, "measure_motor", "measure", small_friction_config, "measured"),
    (autotune.VelLpfTuner, "tune_motor", "tune", small_filter_config, "applied"),
]


def test_configuration_records():
    cfg = autotune.StaticFrictionConfig()
    assert (cfg.start_pct, cfg.max_pct, cfg.step_pct, cfg.dwell_ms, cfg.samples_per_step, cfg.motion_threshold) == (
        2, 50, 1, 50, 5, 3)
    with pytest.raises(TypeError):
        cfg.dwell_ms = 2.5
    assert cfg.dwell_ms == 50

    lpf = autotune.VelLpfConfig()
    assert (lpf.alpha_min, lpf.alpha_max, lpf.alpha_step, lpf.measure_duration_s, lpf.sample_hz, lpf.noise_weight,
            lpf.lag_weight) == (0.05, 0.95, 0.05, 1.0, 200, 1.0, 0.5)
    lpf.alpha_step = 0.1
    lpf.noise_weight = 2
    assert (lpf.alpha_step, lpf.noise_weight) == (0.1, 2.0)
    assert isinstance(lpf.noise_weight, float)

    for record in (cfg, lpf):
        with pytest.raises(AttributeError):
            record.extra = 1


@pytest.mark.parametrize("cls, fields", [
    (autotune.StaticFrictionConfig,
     ["start_pct", "max_pct", "step_pct", "dwell_ms", "samples_per_step", "motion_threshold"]),
    (autotune.StaticFrictionResult, ["motor_port", "ks_positive_pct", "ks_negative_pct", "ks_avg_pct", "measured"]),
    (autotune.VelLpfConfig,
     ["alpha_min", "alpha_max", "alpha_step", "measure_duration_s", "sample_hz", "noise_weight", "lag_weight"]),
    (autotune.VelLpfResult, ["motor_port", "initial_alpha", "tuned_alpha", "min_score", "applied"]),
])
def test_field_sets_without_docstrings(cls, fields):
    properties = [name for name, value in vars(cls).items() if isinstance(value, property)]
    assert properties == fields
    assert all(not getattr(cls, name).__doc__ for name in fields)


def test_results_are_read_only_and_their_reprs():
    friction = autotune.StaticFrictionResult()
    assert repr(friction) == "StaticFrictionResult(port=-1, ks_pos=0%, ks_neg=0%, ks_avg=0%, measured=False)"
    lpf = autotune.VelLpfResult()
    assert repr(lpf) == "VelLpfResult(port=-1, alpha 0.5->0.5, score=0, applied=False)"
    for result, field in ((friction, "ks_avg_pct"), (lpf, "tuned_alpha")):
        with pytest.raises(AttributeError):
            setattr(result, field, 1)


def test_measured_results_and_their_reprs():
    motor = hal.Motor(0)
    friction = autotune.StaticFrictionMeasurer([motor]).measure_motor(motor, small_friction_config())
    assert friction.motor_port == 0
    assert repr(friction) == (f"StaticFrictionResult(port=0, ks_pos={friction.ks_positive_pct}%, "
                              f"ks_neg={friction.ks_negative_pct}%, ks_avg={friction.ks_avg_pct}%, "
                              f"measured={friction.measured})")

    lpf = autotune.VelLpfTuner([motor]).tune_motor(motor, small_filter_config())
    assert lpf.applied
    assert motor.get_calibration().vel_lpf_alpha == pytest.approx(lpf.tuned_alpha)
    assert repr(lpf) == (f"VelLpfResult(port=0, alpha 0.5->{lpf.tuned_alpha:g}, score={lpf.min_score:g}, "
                         f"applied=True)")


@pytest.mark.parametrize("value, text", [(-math.nan, "nan"), (math.nan, "nan"), (-math.inf, "-inf"),
                                         (math.inf, "inf"), (-0.0, "-0"), (1234567.0, "1.23457e+06")])
def test_repr_numbers_read_as_python_writes_them(mock, value, text):
    result = mock.vel_lpf_result(value, 0.5, value)
    assert repr(result) == f"VelLpfResult(port=-1, alpha {text}->0.5, score={text}, applied=False)"


@pytest.mark.parametrize("cls, single, every, make_cfg, flag", FAMILIES)
def test_none_motors(cls, single, every, make_cfg, flag):
    tool = cls([None])
    result = getattr(tool, single)(None, make_cfg())
    assert result.motor_port == -1
    assert getattr(result, flag) is False
    assert getattr(tool, every)(make_cfg()) == {}

    motor = hal.Motor(3)
    results = getattr(cls([None, motor, None]), every)(make_cfg())
    assert list(results) == [3]
    assert results[3].motor_port == 3


@pytest.mark.parametrize("cls, single, every, make_cfg, flag", FAMILIES)
def test_the_list_and_every_motor_in_it_stay_alive(cls, single, every, make_cfg, flag):
    motors = MotorList([hal.Motor(1), hal.Motor(2)])
    refs = [weakref.ref(m) for m in motors] + [weakref.ref(motors)]
    tool = cls(motors)
    motors.clear()
    del motors
    gc.collect()
    assert all(ref() is not None for ref in refs)
    assert list(getattr(tool, every)(make_cfg())) == [1, 2]
    del tool
    gc.collect()
    assert all(ref() is None for ref in refs)


@pytest.mark.parametrize("cls", [autotune.StaticFrictionMeasurer, autotune.VelLpfTuner])
@pytest.mark.parametrize("motors", ["ab", b"ab", 3, [object()], [hal.IMotor], None])
def test_construction_refuses_what_is_not_a_motor_list(cls, motors):
    with pytest.raises(TypeError):
        cls(motors)


@pytest.mark.parametrize("cls, single, every, make_cfg, flag", FAMILIES)
def test_methods_refuse_wrong_arguments(cls, single, every, make_cfg, flag):
    tool = cls([])
    other_cfg = autotune.VelLpfConfig() if make_cfg is small_friction_config else autotune.StaticFrictionConfig()
    with pytest.raises(TypeError):
        getattr(tool, every)(other_cfg)
    with pytest.raises(TypeError):
        getattr(tool, every)(None)
    with pytest.raises(TypeError):
        getattr(tool, single)("motor", make_cfg())
    with pytest.raises(TypeError):
        getattr(cls, every)(None, make_cfg())


@pytest.mark.parametrize("field, value", [
    ("measure_duration_s", math.inf), ("measure_duration_s", math.nan), ("measure_duration_s", 1e300),
    ("alpha_max", math.inf), ("alpha_step", 1e-9 * 2),
])
def test_filter_refuses_durations_and_sweeps_that_would_hang(field, value):
    motor = hal.Motor(0)
    cfg = autotune.VelLpfConfig()
    setattr(cfg, field, value)
    with pytest.raises(ValueError):
        autotune.VelLpfTuner([motor]).tune(cfg)
    with pytest.raises(ValueError):
        autotune.VelLpfTuner([]).tune_motor(motor, cfg)


def test_other_threads_run_while_the_filter_records():
    motor = hal.Motor(0)
    cfg = autotune.VelLpfConfig()
    cfg.measure_duration_s = 0.2
    span = {}

    def work():
        span["start"] = time.monotonic()
        autotune.VelLpfTuner([motor]).tune(cfg)
        span["end"] = time.monotonic()

    worker = threading.Thread(target=work)
    ticks = []
    worker.start()
    while worker.is_alive():
        ticks.append(time.monotonic())
        time.sleep(0.005)
    worker.join()
    assert any(span["start"] < t < span["end"] for t in ticks)


def test_a_fine_alpha_step_sweeps_a_short_recording():
    motor = hal.Motor(0)
    cfg = small_filter_config()
    cfg.alpha_step = 1e-7  # nine million candidates, over a few readings
    cfg.measure_duration_s = 0.015
    result = autotune.VelLpfTuner([motor]).tune_motor(motor, cfg)
    assert result.applied and 0.05 <= result.tuned_alpha <= 0.95
