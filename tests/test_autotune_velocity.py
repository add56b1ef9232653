import gc
import math
import threading
import time
import types
import weakref

import pytest

import tavrin.autotune as autotune
import tavrin.foundation as foundation
import tavrin.hal as hal
import tavrin.hal.platform as platform
import tavrin.tandem as tandem

SOURCE = "modules/norl-autotune/src/velocity_tune"


def make_robot():
    """A drive and an odometry over the mock motors (no world attached: the robot stays still)."""
    kin = tandem.DifferentialKinematics(hal.Motor(0), hal.Motor(1), 0.15, 0.03)
    return foundation.Drive(kin, hal.IMU()), platform.Platform.create_odometry(kin)


@pytest.fixture
def tuner():
    return autotune.VelocityTuner(*make_robot())


def quick_config():
    cfg = autotune.VelocityTuneConfig()
    cfg.step_duration_s = 0.01
    return cfg


def texts(logs):
    return [text for _, source, text in logs() if source == SOURCE]


def test_records_defaults_reprs_and_docs():
    cfg = autotune.VelocityTuneConfig()
    fields = ["step_duration_s", "step_command_frac", "sample_hz", "chr_kp_scale", "chr_ki_scale", "chr_kd_scale",
              "min_response_frac", "low_dead_time_ratio", "low_dead_time_gain_tol"]
    assert [n for n in vars(autotune.VelocityTuneConfig) if not n.startswith("_")] == fields
    assert [getattr(cfg, f) for f in fields] == [2.0, 0.5, 200, 0.3, 0.6, 0.15, 0.1, 0.05, 0.15]
    assert isinstance(cfg.sample_hz, int)
    assert autotune.VelocityTuneConfig.__doc__ == "Configuration for the VelocityTuner."
    assert autotune.VelocityTuneConfig.min_response_frac.__doc__ == (
        "Tail/|command| threshold — below this, tuning is skipped.")
    assert autotune.PlantParams.method.__doc__ == (
        'Identification method: "inflection", "rise_time", or "insufficient_response".')

    assert repr(autotune.StepResponseData()) == "StepResponseData(n_samples=0)"
    assert autotune.StepResponseData().times == []
    assert repr(autotune.PlantParams()) == 'PlantParams(Ks=0, Tu=0, Tg=0, method="")'
    result = autotune.VelocityTuneResult()
    assert repr(result) == (
        'VelocityTuneResult(axis="", accepted=False, kp=0, ki=0, kd=0, baseline_ise=0, tuned_ise=0)')
    assert result.ff.kv == 1.0
    assert (result.pid.kp, result.ff.ks, result.ff.ka) == (0.0, 0.0, 0.0)
    assert [n for n in vars(autotune.VelocityTuneResult) if not n.startswith("_")] == [
        "axis", "plant", "pid", "ff", "baseline_ise", "tuned_ise", "accepted"]
    assert [n for n in vars(autotune.VelocityTuner) if not n.startswith("_")] == ["tune_axis", "tune"]


def test_field_conversions_and_read_only_records():
    cfg = autotune.VelocityTuneConfig()
    with pytest.raises(TypeError):
        cfg.sample_hz = 2.5
    with pytest.raises(TypeError):
        cfg.chr_kp_scale = "high"
    assert (cfg.sample_hz, cfg.chr_kp_scale) == (200, 0.3)
    cfg.step_duration_s = 1
    assert cfg.step_duration_s == 1.0 and isinstance(cfg.step_duration_s, float)
    with pytest.raises(AttributeError):
        cfg.duration = 1.0
    for record, field in [(autotune.StepResponseData(), "times"), (autotune.PlantParams(), "Ks"),
                          (autotune.VelocityTuneResult(), "accepted")]:
        with pytest.raises(AttributeError):
            setattr(record, field, 1)


def test_nested_records_refer_into_the_result_and_keep_it_alive():
    result = autotune.VelocityTuneResult()
    owner = weakref.ref(result)
    plant, gains = result.plant, result.pid
    gains.kp = 2.5  # lands in the result
    assert result.pid.kp == 2.5
    assert "kp=2.5," in repr(result)
    del result
    gc.collect()
    assert owner() is not None
    assert repr(plant) == 'PlantParams(Ks=0, Tu=0, Tg=0, method="")'
    del plant, gains
    gc.collect()
    assert owner() is None


def test_signature_lines_name_plain_python_types():
    assert autotune.VelocityTuner.tune.__doc__.splitlines()[0] == (
        "tune(self: tavrin.autotune.VelocityTuner, axes: list[str], max_velocities: dict[str, float], "
        "cfg: tavrin.autotune.VelocityTuneConfig) -> dict[str, tavrin.autotune.VelocityTuneResult]")
    assert "-> Annotated[list[float], FixedSize(4)]" in autotune.EncoderCalResult.ticks_to_rad.fget.__doc__


def test_calls_refuse_bad_arguments_before_anything_runs(tuner, logs):
    cfg = quick_config()
    with pytest.raises(TypeError):
        tuner.tune(["vx"], [("vx", 0.5)], cfg)
    with pytest.raises(TypeError):
        tuner.tune("vx", {"vx": 0.5}, cfg)
    with pytest.raises(TypeError):
        tuner.tune(["vx"], {"vx": "fast"}, cfg)
    with pytest.raises(TypeError):  # a mapping that is not a dict
        tuner.tune(["vx"], types.MappingProxyType({"vx": 0.5}), cfg)
    with pytest.raises(TypeError):
        tuner.tune(["vx"], {1: 0.5}, cfg)
    with pytest.raises(TypeError):
        tuner.tune_axis("vx", "fast", cfg)
    with pytest.raises(TypeError):
        tuner.tune_axis("vx", 0.5, None)
    with pytest.raises(TypeError):
        autotune.VelocityTuner.tune_axis(None, "vx", 0.5, cfg)
    for seconds in (math.inf, math.nan, 1e300):
        wrong = quick_config()
        wrong.step_duration_s = seconds
        with pytest.raises(ValueError, match="step_duration_s"):
            tuner.tune_axis("vx", 0.5, wrong)
        with pytest.raises(ValueError, match="step_duration_s"):
            tuner.tune(["vx"], {"vx": 0.5}, wrong)
    assert texts(logs) == []


@pytest.mark.parametrize("maximum, share", [(math.nan, 0.5), (math.inf, 0.5), (-math.inf, 0.5), (0.5, math.nan),
                                            (1e308, 10.0)])
def test_a_step_command_that_is_not_finite_is_refused_before_anything_moves(tuner, logs, mock, maximum, share):
    cfg = quick_config()
    cfg.step_command_frac = share
    with pytest.raises(ValueError, match="step_command_frac"):
        tuner.tune_axis("vx", maximum, cfg)
    with pytest.raises(ValueError, match="step_command_frac"):
        tuner.tune(["wz", "vx"], {"vx": maximum, "wz": 1.0}, cfg)
    assert texts(logs) == []
    assert mock.motor_state(0)[0] == mock.motor_state(1)[0] == 0


def test_tune_axis_on_a_still_robot_skips_for_too_small_a_response(tuner, logs):
    result = tuner.tune_axis("vx", 1, quick_config())  # an int maximum runs as 1.0
    assert isinstance(result, autotune.VelocityTuneResult)
    assert (result.axis, result.accepted, result.plant.method) == ("vx", False, "insufficient_response")
    lines = texts(logs)
    assert "[VelocityTuner] [vx] Running baseline step response (command=0.5000)" in lines
    assert any(line.startswith("[VelocityTuner] [vx] Insufficient response: tail=") for line in lines)

    unknown = tuner.tune_axis("VX", 1.0, quick_config())
    assert (unknown.axis, unknown.accepted, unknown.ff.kv) == ("VX", False, 1.0)


def test_tune_returns_sorted_keys_and_lets_other_threads_run(tuner):
    ticks = []
    stop = threading.Event()

    def count():
        while not stop.is_set():
            ticks.append(1)
            time.sleep(0.001)

    worker = threading.Thread(target=count)
    worker.start()
    try:
        started = len(ticks)
        results = tuner.tune(["wz", "vx", "vy"], {"wz": 2.0, "vx": 0.3}, quick_config())
        during = len(ticks) - started
    finally:
        stop.set()
        worker.join()
    assert list(results) == ["vx", "wz"]  # vy has no maximum: skipped
    assert [r.axis for r in results.values()] == ["vx", "wz"]
    assert during > 100  # two recordings and their pauses take over 1.5 s


def test_tuner_keeps_its_drive_and_odometry_alive():
    drive, odometry = make_robot()
    refs = [weakref.ref(drive), weakref.ref(odometry)]
    tuner = autotune.VelocityTuner(drive=drive, odometry=odometry)
    del drive, odometry
    gc.collect()
    assert all(ref() is not None for ref in refs)
    assert tuner.tune_axis("x", 1.0, quick_config()).axis == "x"
    del tuner
    gc.collect()
    assert all(ref() is None for ref in refs)


def test_configuration_is_copied_before_the_lock_is_released(tuner, logs):
    cfg = quick_config()
    cfg.step_duration_s = 0.1
    box = {}
    worker = threading.Thread(target=lambda: box.setdefault("result", tuner.tune_axis("vx", 1.0, cfg)))
    worker.start()
    deadline = time.monotonic() + 5
    while not any("Running baseline step response" in line for line in texts(logs)) and time.monotonic() < deadline:
        time.sleep(0.001)
    cfg.min_response_frac = 0.0  # would let the still robot through to the identification
    worker.join()
    assert box["result"].plant.method == "insufficient_response"
