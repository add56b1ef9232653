import gc
import math
import weakref

import pytest

import tavrin.autotune as autotune
import tavrin.hal as hal

EXPOSED = ["step_fraction", "step_duration_s", "sample_hz", "chr_kp_scale", "chr_ki_scale", "chr_kd_scale",
           "min_response_frac", "csv_dir"]
HIDDEN = ["raw_pwm_percent", "coast_duration_s", "plant_trials", "validation_trials", "min_ise_improvement"]
RESULT_FIELDS = ["motor_port", "plant", "kp", "ki", "kd", "baseline_ise", "tuned_ise", "accepted"]


class MotorList(list):
    """A list that can be watched with a weak reference."""


def small_config(tmp_path=None):
    cfg = autotune.FirmwarePidConfig()
    cfg.step_duration_s = 0.02
    cfg.sample_hz = 200
    if tmp_path is not None:
        cfg.csv_dir = str(tmp_path / "fw")
    return cfg


def test_config_exposes_its_fields_and_hides_the_rest():
    cfg = autotune.FirmwarePidConfig()
    props = [name for name, value in vars(autotune.FirmwarePidConfig).items() if isinstance(value, property)]
    assert props == EXPOSED
    assert [getattr(cfg, name) for name in EXPOSED] == [0.5, 5.0, 200, 0.6, 0.6, 0.3, 0.1, ""]
    assert autotune.FirmwarePidConfig.sample_hz.__doc__ == "Step-response sampling rate (Hz)."
    assert autotune.FirmwarePidConfig.csv_dir.__doc__ == "Directory for per-sample CSV dump (empty = disabled)."
    for name in HIDDEN:
        assert not hasattr(cfg, name)
        with pytest.raises(AttributeError):
            setattr(cfg, name, 1)
    cfg.csv_dir = "out/fw"
    assert cfg.csv_dir == "out/fw"
    cfg.csv_dir = b"bytes/dir"
    assert cfg.csv_dir == "bytes/dir"
    with pytest.raises(TypeError):
        cfg.sample_hz = 2.5
    assert cfg.sample_hz == 200


def test_result_fields_and_repr():
    r = autotune.FirmwarePidResult()
    props = [name for name, value in vars(autotune.FirmwarePidResult).items() if isinstance(value, property)]
    assert props == RESULT_FIELDS
    assert all(not getattr(autotune.FirmwarePidResult, name).__doc__ for name in RESULT_FIELDS)
    assert repr(r) == "FirmwarePidResult(port=-1, accepted=False, kp=0, ki=0, kd=0, baseline_ise=0, tuned_ise=0)"
    with pytest.raises(AttributeError):
        r.kp = 1.0
    with pytest.raises(AttributeError):
        r.extra = 1


@pytest.mark.skipif(not hasattr(autotune, "PlantParams"), reason="PlantParams is registered with the velocity tuner")
def test_plant_refers_into_the_result_and_keeps_it_alive():
    r = autotune.FirmwarePidResult()
    owner = weakref.ref(r)
    plant = r.plant
    assert plant is not None and r.plant.method == ""
    del r
    gc.collect()
    assert owner() is not None
    assert plant.Ks == 0.0
    del plant
    gc.collect()
    assert owner() is None


def test_none_motors_give_port_minus_one():
    tuner = autotune.FirmwarePidTuner([None])
    assert tuner.tune_motor(None, 900, small_config()).motor_port == -1
    assert tuner.tune({}, small_config()) == {}
    assert autotune.FirmwarePidTuner([]).tune({1: 900}, small_config()) == {}


@pytest.mark.parametrize("speeds", [[(1, 900)], {1: 2**31}, {"1": 900}, {1: 1.5}, None])
def test_tune_refuses_what_is_not_an_int_dict(speeds):
    with pytest.raises(TypeError):
        autotune.FirmwarePidTuner([]).tune(speeds, small_config())


@pytest.mark.parametrize("args", [("motor", 1), (None, 2**31), (None, 1.5)])
def test_tune_motor_refuses_wrong_arguments(args):
    tuner = autotune.FirmwarePidTuner([])
    with pytest.raises(TypeError):
        tuner.tune_motor(*args, small_config())
    with pytest.raises(TypeError):
        tuner.tune_motor(None, 1, autotune.VelLpfConfig())
    with pytest.raises(TypeError):
        autotune.FirmwarePidTuner.tune(None, {}, small_config())


@pytest.mark.parametrize("motors", ["ab", b"ab", 3, [object()], None])
def test_construction_refuses_what_is_not_a_motor_list(motors):
    with pytest.raises(TypeError):
        autotune.FirmwarePidTuner(motors)


@pytest.mark.parametrize("value", [math.inf, -math.inf, math.nan, 1e300])
def test_bad_durations_are_refused_before_any_motor_moves(value, logs):
    motor = hal.Motor(0)
    cfg = small_config()
    cfg.step_duration_s = value
    with pytest.raises(ValueError):
        autotune.FirmwarePidTuner([motor]).tune({}, cfg)
    with pytest.raises(ValueError):
        autotune.FirmwarePidTuner([]).tune_motor(motor, 100, cfg)
    assert not [text for _, source, text in logs() if "firmware_pid_tune" in source or "Mock Motor port=" in text]


@pytest.mark.parametrize("field, value", [("step_duration_s", 1e8), ("sample_hz", 2**31 - 1)])
def test_recordings_too_long_to_hold_are_refused_before_any_motor_moves(mock, field, value):
    motor = hal.Motor(0)
    cfg = small_config()
    cfg.step_duration_s = 5.0
    setattr(cfg, field, value)
    before = mock.motor_state(0)
    with pytest.raises(ValueError, match=field):
        autotune.FirmwarePidTuner([motor]).tune({}, cfg)
    assert mock.motor_state(0) == before


def test_the_list_and_its_motors_stay_alive_and_a_run_reports_by_port(tmp_path):
    motors = MotorList([hal.Motor(3), hal.Motor(1)])
    refs = [weakref.ref(m) for m in motors] + [weakref.ref(motors)]
    tuner = autotune.FirmwarePidTuner(motors)
    motors.clear()
    del motors
    gc.collect()
    assert all(ref() is not None for ref in refs)

    results = tuner.tune({3: 900, 1: 900}, small_config(tmp_path))
    assert list(results) == [1, 3]
    assert all(results[port].motor_port == port for port in results)
    lines = (tmp_path / "fw" / "firmware_pid_summary.csv").read_text().splitlines()
    assert lines[0] == "port,accepted,plant_method,Ks,Tu,Tg,kp,ki,kd,baseline_ise,tuned_ise"
    rows = [line.split(",") for line in lines[1:]]
    assert [row[0] for row in rows] == ["1", "3"]
    assert all(len(row) == 11 for row in rows), lines

    del tuner
    gc.collect()
    assert all(ref() is None for ref in refs)
