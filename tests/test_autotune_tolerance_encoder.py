import gc
import math
import weakref

import pytest

import tavrin.autotune as at
import tavrin.foundation as foundation
import tavrin.hal as hal
import tavrin.tandem as tandem
from tavrin.hal.platform import Platform


def make_drive_and_odometry():
    kin = tandem.DifferentialKinematics(hal.Motor(0), hal.Motor(1), 0.2, 0.05)
    return foundation.Drive(kin, hal.IMU()), Platform.create_odometry(kin)


@pytest.fixture
def drive_and_odometry():
    return make_drive_and_odometry()


def test_record_defaults_access_and_reprs():
    tol = at.ToleranceConfig()
    assert (tol.margin_factor, tol.min_distance_tolerance_m, tol.max_distance_tolerance_m,
            tol.min_angle_tolerance_rad, tol.max_angle_tolerance_rad) == (1.5, 0.005, 0.05, 0.017, 0.087)
    assert repr(at.ToleranceResult()) == "ToleranceResult(distance=0.01m, angle=0.035rad, updated=[dist=N, angle=N])"
    with pytest.raises(AttributeError):
        at.ToleranceResult().distance_updated = True

    enc = at.EncoderCalConfig()
    assert (enc.angular_velocity_rad_s, enc.total_angle_rad, enc.settle_s, enc.sample_hz,
            enc.min_required_angle_rad) == (1.0, pytest.approx(4 * math.pi), 0.5, 100, 3.14159)
    with pytest.raises(TypeError):
        enc.sample_hz = 2.5
    enc.sample_hz = 200
    assert enc.sample_hz == 200

    res = at.EncoderCalResult()
    assert repr(res) == "EncoderCalResult(success=False, imu=0rad, odom=0rad)"
    ticks = res.ticks_to_rad
    assert ticks == [0.0] * 4
    ticks.append(1.0)
    ticks[0] = 5.0
    assert res.ticks_to_rad == [0.0] * 4 and res.scale_factors == [0.0] * 4
    with pytest.raises(AttributeError):
        res.success = True
    assert at.EncoderCalResult.success.__doc__ == ""


def test_derive_tolerances_writes_the_motion_config_in_place_with_the_default_config():
    motion = foundation.UnifiedMotionPidConfig()
    mine = at.ToleranceConfig()
    mine.min_distance_tolerance_m = 0.02  # the caller's own object is not the default
    r = at.derive_tolerances({"distance": at.MotionTuneResult()}, at.MotionTuneConfig(), motion)
    assert (r.distance_updated, r.angle_updated) == (True, False)
    assert r.derived_distance_tolerance_m == motion.distance_tolerance_m == 0.005  # score 0: the minimum
    assert motion.heading_tolerance_rad == 0.035

    r = at.derive_tolerances({b"heading": at.MotionTuneResult()}, at.MotionTuneConfig(), motion)
    assert (r.distance_updated, r.angle_updated) == (False, True)
    assert motion.heading_tolerance_rad == 0.017 and motion.distance_tolerance_m == 0.005

    r = at.derive_tolerances(tune_results={"lateral": at.MotionTuneResult()},
                             tune_config=at.MotionTuneConfig(), motion_config=motion, cfg=mine)
    assert motion.distance_tolerance_m == r.derived_distance_tolerance_m == 0.02


def test_derive_tolerances_with_nothing_usable_leaves_the_config_alone(logs):
    motion = foundation.UnifiedMotionPidConfig()
    for results in ({}, {"spin": at.MotionTuneResult()}):
        r = at.derive_tolerances(results, at.MotionTuneConfig(), motion)
        assert repr(r) == "ToleranceResult(distance=0.01m, angle=0.035rad, updated=[dist=N, angle=N])"
    assert (motion.distance_tolerance_m, motion.heading_tolerance_rad) == (0.01, 0.035)
    assert any("No usable tune_results" in text for _, _, text in logs())


@pytest.mark.parametrize("field", ["margin_factor", "min_distance_tolerance_m", "max_distance_tolerance_m",
                                   "min_angle_tolerance_rad", "max_angle_tolerance_rad"])
@pytest.mark.parametrize("bad", [math.nan, math.inf, -math.inf])
def test_derive_tolerances_refuses_settings_that_are_not_finite(field, bad):
    motion = foundation.UnifiedMotionPidConfig()
    cfg = at.ToleranceConfig()
    setattr(cfg, field, bad)
    results = {"distance": at.MotionTuneResult(), "heading": at.MotionTuneResult()}
    with pytest.raises(ValueError, match=field):
        at.derive_tolerances(results, at.MotionTuneConfig(), motion, cfg)
    assert (motion.distance_tolerance_m, motion.heading_tolerance_rad) == (0.01, 0.035)


@pytest.mark.parametrize("weight", [-1e-9, math.nan])
def test_an_estimate_that_is_nan_leaves_its_tolerance(weight, logs):
    motion = foundation.UnifiedMotionPidConfig()
    tuning = at.MotionTuneConfig()
    tuning.score_error_weight = weight  # with scores of 0 the estimates are 0 / 0
    r = at.derive_tolerances({"distance": at.MotionTuneResult(), "heading": at.MotionTuneResult()}, tuning, motion)
    assert repr(r) == "ToleranceResult(distance=0.01m, angle=0.035rad, updated=[dist=N, angle=N])"
    assert (motion.distance_tolerance_m, motion.heading_tolerance_rad) == (0.01, 0.035)
    assert any("error estimate is NaN" in text for _, _, text in logs())


@pytest.mark.parametrize("field, limit", [("min_distance_tolerance_m", "max_distance_tolerance_m"),
                                          ("min_angle_tolerance_rad", "max_angle_tolerance_rad")])
def test_derive_tolerances_refuses_a_minimum_above_its_maximum(field, limit):
    motion = foundation.UnifiedMotionPidConfig()
    cfg = at.ToleranceConfig()
    setattr(cfg, field, 1e9)
    results = {"distance": at.MotionTuneResult(), "heading": at.MotionTuneResult()}
    with pytest.raises(ValueError, match=f"{field} must not exceed {limit}"):
        at.derive_tolerances(results, at.MotionTuneConfig(), motion, cfg)
    assert (motion.distance_tolerance_m, motion.heading_tolerance_rad) == (0.01, 0.035)


@pytest.mark.parametrize("args", [
    ([("distance", at.MotionTuneResult())], at.MotionTuneConfig()),
    ({"distance": None}, at.MotionTuneConfig()),
    ({3: at.MotionTuneResult()}, at.MotionTuneConfig()),
    ({"distance": at.MotionTuneResult()}, None),
    ({"distance": at.MotionTuneResult()}, at.ToleranceConfig()),
])
def test_derive_tolerances_refuses_arguments_that_do_not_convert(args):
    motion = foundation.UnifiedMotionPidConfig()
    with pytest.raises(TypeError):
        at.derive_tolerances(args[0], args[1], motion)
    with pytest.raises(TypeError):
        at.derive_tolerances({}, at.MotionTuneConfig(), motion, None)
    assert motion.distance_tolerance_m == 0.01


def test_calibrator_keeps_its_arguments_alive_and_reports_the_failure_reason():
    drive, odometry = make_drive_and_odometry()
    calibrator = at.EncoderCalibrator(drive=drive, odometry=odometry)
    refs = [weakref.ref(drive), weakref.ref(odometry)]
    del drive, odometry
    gc.collect()
    assert all(ref() is not None for ref in refs)

    cfg = at.EncoderCalConfig()
    cfg.total_angle_rad = 0.0  # the spin ends at once
    cfg.settle_s = 0.0
    result = calibrator.calibrate(cfg)
    assert result.success is False
    assert result.failure_reason == "insufficient rotation"
    assert repr(result).endswith(', reason="insufficient rotation")')
    assert repr(result).startswith("EncoderCalResult(success=False, imu=")
    del calibrator
    gc.collect()
    assert all(ref() is None for ref in refs)


@pytest.mark.parametrize("field, value", [
    ("angular_velocity_rad_s", 0.0),
    ("angular_velocity_rad_s", 1e-5),
    ("angular_velocity_rad_s", float("nan")),
    ("total_angle_rad", float("inf")),
    ("settle_s", 1e300),
])
def test_spins_that_cannot_finish_raise_value_error_before_anything_moves(drive_and_odometry, mock, field, value):
    calibrator = at.EncoderCalibrator(*drive_and_odometry)
    cfg = at.EncoderCalConfig()
    setattr(cfg, field, value)
    with pytest.raises(ValueError, match=field):
        calibrator.calibrate(cfg)
    assert mock.motor_state(0) == mock.motor_state(1)
    assert mock.motor_state(0)[0] == 0  # never commanded


def test_calibrator_refuses_wrong_arguments(drive_and_odometry):
    drive, odometry = drive_and_odometry
    for args in ((odometry, drive), (None, odometry), (drive, None)):
        with pytest.raises(TypeError):
            at.EncoderCalibrator(*args)
    with pytest.raises(TypeError):
        at.EncoderCalibrator(drive, odometry).calibrate(None)
