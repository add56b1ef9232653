import gc
import math
import os
import threading
import time
import weakref

import pytest

import tavrin.autotune as autotune
import tavrin.foundation as foundation
import tavrin.hal as hal
import tavrin.hal.platform as platform
import tavrin.tandem as tandem

from conftest import run_python


def make_robot():
    """A drive and an odometry over the mock motors (no world attached: the robot stays still)."""
    kin = tandem.DifferentialKinematics(hal.Motor(0), hal.Motor(1), 0.15, 0.03)
    drive = foundation.Drive(kin, hal.IMU())
    return drive, platform.Platform.create_odometry(kin)


@pytest.fixture
def robot():
    return make_robot()


def quick_config():
    cfg = autotune.CharacterizeConfig()
    cfg.trials = 1
    cfg.accel_timeout = 0.02
    cfg.decel_timeout = 0.02
    return cfg


def test_module_names_and_registration_order():
    assert autotune.__doc__ == "Python bindings for norl-autotune (DriveCharacterizer, VelocityTuner)"
    names = [n for n in vars(autotune) if not n.startswith("__")]
    first = ["AxisResult", "CharacterizeConfig", "DriveCharacterizer",
             "StepResponseData", "PlantParams", "VelocityTuneResult", "VelocityTuneConfig", "VelocityTuner"]
    assert names[:len(first)] == first
    for name in ("AxisResult", "CharacterizeConfig", "DriveCharacterizer"):
        assert getattr(autotune, name).__module__ == "tavrin.autotune"
    assert [n for n in vars(autotune.CharacterizeConfig) if not n.startswith("_")] == [
        "power_percent", "trials", "accel_timeout", "decel_timeout", "sample_hz"]
    assert [n for n in vars(autotune.DriveCharacterizer) if not n.startswith("_")] == [
        "characterize_axis", "characterize"]


def test_config_defaults_docs_and_conversions():
    cfg = autotune.CharacterizeConfig()
    assert (cfg.power_percent, cfg.trials, cfg.accel_timeout, cfg.decel_timeout, cfg.sample_hz) == (
        100, 3, 3.0, 3.0, 500)
    assert autotune.CharacterizeConfig.sample_hz.__doc__ == "Position sampling rate in Hz (default 500)."
    assert autotune.AxisResult.acceleration.__doc__.count("%%") == 2
    assert autotune.AxisResult.deceleration.__doc__ == "Deceleration from 90%%–10%% during coast-down (m/s² or rad/s²)."

    for field in ("power_percent", "trials", "sample_hz"):
        with pytest.raises(TypeError):
            setattr(cfg, field, 2.5)
    cfg.accel_timeout = 3
    assert cfg.accel_timeout == 3.0 and isinstance(cfg.accel_timeout, float)
    with pytest.raises(TypeError):
        cfg.decel_timeout = "long"
    assert (cfg.power_percent, cfg.trials, cfg.decel_timeout, cfg.sample_hz) == (100, 3, 3.0, 500)
    with pytest.raises(AttributeError):
        cfg.sample_rate = 100

    result = autotune.AxisResult()
    assert repr(result) == "AxisResult(max_velocity=0, acceleration=0, deceleration=0)"
    with pytest.raises(AttributeError):
        result.max_velocity = 1.0
    with pytest.raises(AttributeError):
        result.note = "x"


def test_calls_refuse_bad_arguments_before_anything_runs(robot, logs):
    tuner = autotune.DriveCharacterizer(*robot)
    cfg = quick_config()
    with pytest.raises(TypeError):
        tuner.characterize_axis("forward", None)
    with pytest.raises(TypeError):
        tuner.characterize("forward", cfg)
    with pytest.raises(TypeError):
        tuner.characterize_axis(1, cfg)
    with pytest.raises(TypeError):
        autotune.DriveCharacterizer.characterize_axis(None, "forward", cfg)
    with pytest.raises(TypeError):
        autotune.DriveCharacterizer(robot[1], robot[0])
    with pytest.raises(TypeError):
        autotune.DriveCharacterizer(None, robot[1])

    bad = [("trials", -1), ("accel_timeout", math.inf), ("decel_timeout", math.nan), ("accel_timeout", 1e300)]
    for field, value in bad:
        wrong = quick_config()
        setattr(wrong, field, value)
        with pytest.raises(ValueError, match=field):
            tuner.characterize_axis("forward", wrong)
        with pytest.raises(ValueError):
            tuner.characterize(["forward"], wrong)
    assert logs() == []  # nothing started


@pytest.mark.parametrize("field, value", [("accel_timeout", 1e8), ("decel_timeout", 1e8), ("sample_hz", 2**31 - 1),
                                          ("trials", 2**31 - 1)])
def test_runs_too_long_to_record_are_refused_before_any_power(robot, mock, field, value):
    cfg = quick_config()
    cfg.accel_timeout = cfg.decel_timeout = 3.0
    setattr(cfg, field, value)
    before = [mock.motor_state(port) for port in (0, 1)]
    with pytest.raises(ValueError, match=field):
        autotune.DriveCharacterizer(*robot).characterize(["forward"], cfg)
    assert [mock.motor_state(port) for port in (0, 1)] == before


def test_characterize_returns_sorted_keys_and_lets_other_threads_run(robot):
    tuner = autotune.DriveCharacterizer(*robot)
    cfg = quick_config()
    cfg.trials = 0  # no motion; each axis still pauses as a characterisation does
    ticks = []
    stop = threading.Event()

    def count():
        while not stop.is_set():
            ticks.append(time.monotonic())
            time.sleep(0.001)

    worker = threading.Thread(target=count)
    worker.start()
    try:
        started = len(ticks)
        results = tuner.characterize(["lateral", "forward"], cfg)
        during = len(ticks) - started
    finally:
        stop.set()
        worker.join()
    assert list(results) == ["forward", "lateral"]
    assert all(isinstance(r, autotune.AxisResult) and r.max_velocity == 0.0 for r in results.values())
    assert during > 100  # the other thread kept running for the two seconds of pauses


def test_still_robot_yields_zeros_and_warnings(robot, logs):
    tuner = autotune.DriveCharacterizer(*robot)
    cfg = quick_config()
    cfg.sample_hz = 0  # sampled at 1 Hz: a single sample per phase
    result = tuner.characterize_axis("forward", cfg)
    assert repr(result) == "AxisResult(max_velocity=0, acceleration=0, deceleration=0)"
    texts = [text for _, source, text in logs() if source == "modules/norl-autotune/src/characterize_drive"]
    assert "    Too few samples (1) in accel phase" in texts
    assert "  [forward] All 1 trials failed" in texts
    assert tuner.characterize_axis("up", cfg).max_velocity == 0.0


def test_configuration_is_copied_before_the_lock_is_released(robot, logs):
    tuner = autotune.DriveCharacterizer(*robot)
    cfg = quick_config()
    box = {}
    worker = threading.Thread(target=lambda: box.setdefault("result", tuner.characterize_axis("forward", cfg)))
    worker.start()
    deadline = time.monotonic() + 5
    while not any("--- forward axis ---" in text for _, _, text in logs()) and time.monotonic() < deadline:
        time.sleep(0.001)
    cfg.trials = 4  # too late for the running call
    worker.join()
    texts = [text for _, _, text in logs()]
    assert any(text.startswith("  [forward] Trial 1/1") for text in texts)
    assert not any("Trial 2/" in text for text in texts)
    assert "result" in box


def test_characterizer_keeps_its_drive_and_odometry_alive():
    drive, odometry = make_robot()
    refs = [weakref.ref(drive), weakref.ref(odometry)]
    tuner = autotune.DriveCharacterizer(drive=drive, odometry=odometry)
    del drive, odometry
    gc.collect()
    assert all(ref() is not None for ref in refs)
    cfg = quick_config()
    cfg.trials = 0
    assert tuner.characterize_axis("angular", cfg).acceleration == 0.0
    del tuner
    gc.collect()
    assert all(ref() is None for ref in refs)


def test_import_before_hal_then_unregistered_types_are_refused():
    proc = run_python("""
        import tavrin.autotune as autotune
        try:
            autotune.DriveCharacterizer(object(), object())
        except TypeError as e:
            print("TypeError", "norl::drive::Drive" in str(e))
        print(autotune.CharacterizeConfig().trials, repr(autotune.AxisResult()))

        import tavrin.foundation as foundation, tavrin.hal as hal, tavrin.tandem as tandem
        kin = tandem.DifferentialKinematics(hal.Motor(0), hal.Motor(1), 0.15, 0.03)
        drive = foundation.Drive(kin, hal.IMU())
        tuner = autotune.DriveCharacterizer(drive, hal.platform.Platform.create_odometry(kin))
        print(type(tuner).__name__)
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == [
        "TypeError True", "3 AxisResult(max_velocity=0, acceleration=0, deceleration=0)", "DriveCharacterizer"]


def test_csv_files_that_are_not_regular_files_are_skipped(tmp_path):
    os.mkfifo(tmp_path / "decel_forward.csv")
    (tmp_path / "decel_angular.csv").symlink_to("/dev/full")
    proc = run_python("""
        import tavrin.autotune as autotune, tavrin.foundation as foundation, tavrin.hal as hal
        import tavrin.tandem as tandem
        kin = tandem.DifferentialKinematics(hal.Motor(0), hal.Motor(1), 0.15, 0.03)
        tuner = autotune.DriveCharacterizer(foundation.Drive(kin, hal.IMU()),
                                            hal.platform.Platform.create_odometry(kin))
        cfg = autotune.CharacterizeConfig()
        cfg.trials = 1
        cfg.accel_timeout = 0.04
        cfg.decel_timeout = 0.02
        for axis in ("forward", "angular"):
            tuner.characterize_axis(axis, cfg)
        print("done")
    """, env=dict(os.environ, NORL_AUTOTUNE_CSV=str(tmp_path), TAVRIN_LOG_LEVEL="info"))
    assert proc.stdout == "done\n", proc.stderr
    assert "Decel CSV written" not in proc.stderr
    assert (tmp_path / "accel_forward.csv").read_text().startswith("t,pos,vel\n")
    assert (tmp_path / "accel_angular.csv").read_text().startswith("t,pos,vel\n")
