import gc
import threading
import weakref

import pytest

import tavrin.autotune as at
import tavrin.foundation as foundation
import tavrin.hal as hal
import tavrin.tandem as tandem
from tavrin.hal.platform import Platform


def make_robot():
    """A still robot: drive, odometry and motion settings over the mock motors 0 and 1."""
    kin = tandem.DifferentialKinematics(hal.Motor(0), hal.Motor(1), 0.2, 0.05)
    return foundation.Drive(kin, hal.IMU()), Platform.create_odometry(kin), foundation.UnifiedMotionPidConfig()


@pytest.fixture
def robot():
    return make_robot()


def quick_config():
    """A trial that finds the still robot stuck at once, without settling or searching."""
    cfg = at.MotionTuneConfig()
    cfg.stuck_timeout_s = 0.0
    cfg.settle_s = 0.0
    cfg.max_iterations = 0
    return cfg


def test_config_defaults_fields_and_docstrings():
    cfg = at.MotionTuneConfig()
    assert (cfg.sample_hz, cfg.max_iterations) == (100, 6)
    assert type(cfg.sample_hz) is int and type(cfg.settle_s) is float
    assert (cfg.settle_s, cfg.initial_delta_frac, cfg.min_delta, cfg.delta_shrink) == (0.5, 0.25, 0.01, 0.5)
    assert (cfg.motion_timeout_s, cfg.min_timeout_s, cfg.stuck_timeout_s) == (10.0, 4.0, 1.5)
    assert (cfg.turn_overshoot_soft_rad, cfg.turn_final_error_soft_rad) == (0.05236, 0.03491)
    assert cfg.score_turn_error_breach_per_rad == 250.0
    with pytest.raises(TypeError):
        cfg.max_iterations = 6.5
    assert cfg.max_iterations == 6
    cfg.settle_s = 2
    assert cfg.settle_s == 2.0 and type(cfg.settle_s) is float
    assert at.MotionTuneConfig.primary_speed_scale.__doc__ == "Speed scale for trial motions (0\u20131)."
    with pytest.raises(AttributeError):
        cfg.not_a_field = 1


def test_result_is_read_only_and_represented_with_arrows():
    r = at.MotionTuneResult()
    assert repr(r) == 'MotionTuneResult(param="", kp=0->0, kd=0->0, score=0->0, iters=0)'
    assert type(r.iterations) is int
    with pytest.raises(AttributeError):
        r.final_score = 1.0
    assert at.MotionTuneResult.iterations.__doc__ == "Number of Hooke-Jeeves iterations performed."


def test_tuner_keeps_its_three_arguments_alive():
    drive, odometry, pid = make_robot()
    tuner = at.MotionTuner(drive=drive, odometry=odometry, pid_config=pid)
    refs = [weakref.ref(o) for o in (drive, odometry, pid)]
    del drive, odometry, pid
    gc.collect()
    assert all(ref() is not None for ref in refs)
    result = tuner.tune_param("distance", quick_config())
    assert refs[2]().distance_pid.kp == result.final_kp == 2.0
    del tuner
    gc.collect()
    assert all(ref() is None for ref in refs)


def test_tuning_a_still_robot_costs_the_penalty_and_reports_each_name(robot):
    drive, odometry, pid = robot
    tuner = at.MotionTuner(drive, odometry, pid)
    cfg = quick_config()
    results = tuner.tune(("heading", "distance", "sideways"), cfg)
    assert list(results) == ["distance", "heading"]
    heading = results["heading"]
    assert heading.param_name == "heading"
    assert (heading.initial_kp, heading.final_kp) == (3.0, 3.0)
    # Stuck at once: the penalty in time, the whole 90 degrees of error and its breach.
    assert heading.final_score == pytest.approx(50 + 5 * 1.5707963 + (1.5707963 - 0.03491) * 250 + 25)
    assert repr(heading) == (f'MotionTuneResult(param="heading", kp=3->3, kd=0->0, '
                             f'score={heading.initial_score:g}->{heading.final_score:g}, iters=0)')

    # The derived tolerances from those (poor) scores sit on their upper bounds.
    tol = at.derive_tolerances(results, cfg, pid)
    assert repr(tol) == "ToleranceResult(distance=0.05m, angle=0.087rad, updated=[dist=Y, angle=Y])"
    assert (pid.distance_tolerance_m, pid.heading_tolerance_rad) == (0.05, 0.087)


@pytest.mark.parametrize("call", [
    lambda t, cfg: t.tune("distance", cfg),
    lambda t, cfg: t.tune(b"distance", cfg),
    lambda t, cfg: t.tune(["distance", 3], cfg),
    lambda t, cfg: t.tune(["distance"], None),
    lambda t, cfg: t.tune_param(None, cfg),
    lambda t, cfg: t.tune_param("distance", at.ToleranceConfig()),
])
def test_arguments_that_do_not_convert_raise_type_error_before_anything_runs(robot, call):
    tuner = at.MotionTuner(*robot)
    with pytest.raises(TypeError):
        call(tuner, quick_config())
    assert robot[2].distance_pid.kp == 2.0


@pytest.mark.parametrize("args", [(None, "odo", "pid"), ("drive", None, "pid"), ("drive", "odo", None),
                                  ("odo", "drive", "pid"), ("drive", "odo")])
def test_constructor_refuses_missing_or_wrong_arguments(robot, args):
    made = dict(zip(("drive", "odo", "pid"), robot))
    with pytest.raises(TypeError):
        at.MotionTuner(*[made[a] if a else None for a in args])


def test_durations_that_are_not_finite_raise_value_error_before_anything_moves(robot):
    tuner = at.MotionTuner(*robot)
    cfg = quick_config()
    cfg.settle_s = float("inf")
    with pytest.raises(ValueError, match="settle_s"):
        tuner.tune_param("heading", cfg)
    cfg = quick_config()
    cfg.motion_timeout_s = float("nan")
    with pytest.raises(ValueError, match="motion_timeout_s"):
        tuner.tune(["distance"], cfg)


def test_tuning_releases_the_interpreter_lock(robot):
    tuner = at.MotionTuner(*robot)
    cfg = quick_config()
    cfg.settle_s = 0.2
    ticks = []
    done = threading.Event()

    def count():
        while not done.is_set():
            ticks.append(1)

    worker = threading.Thread(target=count)
    worker.start()
    try:
        before = len(ticks)
        tuner.tune_param("distance", cfg)
        during = len(ticks) - before
    finally:
        done.set()
        worker.join()
    assert during > 100
