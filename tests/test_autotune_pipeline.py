"""AutoTuneConfig, AutoTuneResult and AutoTuner from Python (no simulated world: a still robot)."""

import gc
import math
import os
import threading
import time
import types
import weakref

import pytest

import tavrin.foundation as foundation
import tavrin.hal as hal
import tavrin.tandem as tandem
import tavrin.autotune as autotune

from conftest import OFF, run_python

FLAGS = ["tune_vel_lpf", "tune_static_friction", "tune_firmware_pid", "tune_encoder_cal",
         "tune_characterize", "tune_velocity", "tune_motion", "tune_tolerances"]
NESTED = {"vel_lpf_cfg": "VelLpfConfig", "static_friction_cfg": "StaticFrictionConfig",
          "firmware_pid_cfg": "FirmwarePidConfig", "encoder_cal_cfg": "EncoderCalConfig",
          "characterize_cfg": "CharacterizeConfig", "velocity_cfg": "VelocityTuneConfig",
          "motion_cfg": "MotionTuneConfig", "tolerance_cfg": "ToleranceConfig"}
RESULT_DICTS = ["vel_lpf", "static_friction", "firmware_pid", "characterize", "velocity", "motion"]


def fields(obj):
    return [name for name, attr in vars(type(obj)).items() if isinstance(attr, property)]


def snapshot(value):
    """Plain values as they are, records as a dict of their fields."""
    return {f: getattr(value, f) for f in fields(value)} if fields(value) else value


def build_robot():
    left, right = hal.Motor(0), hal.Motor(1)
    kinematics = tandem.DifferentialKinematics(left, right, 0.15, 0.03)
    drive = foundation.Drive(kinematics, hal.IMU())
    odometry = hal.platform.Platform.create_odometry(kinematics)
    return types.SimpleNamespace(left=left, right=right, drive=drive, odometry=odometry,
                                 motion=foundation.UnifiedMotionPidConfig())


@pytest.fixture
def robot():
    r = build_robot()
    r.tuner = autotune.AutoTuner(r.drive, r.odometry, r.motion)
    return r


def quick_config():
    """The shortest real-time run of vel_lpf, encoder_cal, velocity:wz, motion:heading and tolerances."""
    cfg = autotune.AutoTuneConfig()
    cfg.tune_static_friction = False
    cfg.tune_characterize = False
    cfg.vel_lpf_cfg.measure_duration_s = 0.02
    cfg.encoder_cal_cfg.total_angle_rad = 0.0
    cfg.encoder_cal_cfg.settle_s = 0.0
    cfg.velocity_axes = ["wz"]
    cfg.velocity_cfg.step_duration_s = 0.01
    cfg.motion_params = ["heading"]
    cfg.motion_cfg.max_iterations = 0
    cfg.motion_cfg.settle_s = 0.0
    cfg.motion_cfg.min_timeout_s = 0.01
    cfg.motion_cfg.motion_timeout_s = 0.02
    return cfg


def test_a_new_config_holds_the_defaults_of_every_phase():
    cfg = autotune.AutoTuneConfig()
    assert [getattr(cfg, f) for f in FLAGS] == [True, True, False, True, True, True, True, True]
    assert (cfg.characterize_axes, cfg.velocity_axes, cfg.motion_params) == ([], [], [])
    assert cfg.max_velocities == {} and cfg.max_bemf_speeds is None
    for name, cls_name in NESTED.items():
        nested, fresh = getattr(cfg, name), getattr(autotune, cls_name)()
        assert type(nested) is type(fresh)
        assert snapshot(nested) == snapshot(fresh)
    assert fields(cfg) == FLAGS + list(NESTED) + [
        "characterize_axes", "velocity_axes", "motion_params", "max_velocities", "max_bemf_speeds"]


@pytest.mark.parametrize("value, stored", [(False, False), (None, False), (1, True), (0.0, False), (2.5, True)])
def test_phase_flags_take_truth_values(value, stored):
    cfg = autotune.AutoTuneConfig()
    cfg.tune_motion = value
    assert cfg.tune_motion is stored


@pytest.mark.parametrize("name, bad", [("tune_motion", "yes"), ("tune_motion", [1]), ("vel_lpf_cfg", None),
                                       ("vel_lpf_cfg", autotune.ToleranceConfig()), ("characterize_axes", "forward"),
                                       ("velocity_axes", [1]), ("max_velocities", {"vx": "fast"}),
                                       ("max_velocities", [("vx", 1.0)]), ("max_bemf_speeds", {0: 1.5}),
                                       ("max_bemf_speeds", {0: 2**31}), ("max_bemf_speeds", [0])])
def test_wrong_values_are_refused_and_change_nothing(name, bad):
    cfg = autotune.AutoTuneConfig()
    cfg.max_bemf_speeds = {0: 1200}
    before = snapshot(getattr(cfg, name))
    with pytest.raises(TypeError):
        setattr(cfg, name, bad)
    assert snapshot(getattr(cfg, name)) == before


def test_nested_configs_refer_into_the_config_and_keep_it_alive():
    cfg = autotune.AutoTuneConfig()
    motion_cfg = cfg.motion_cfg
    motion_cfg.max_iterations = 3
    assert cfg.motion_cfg.max_iterations == 3
    del cfg
    gc.collect()
    motion_cfg.max_iterations = 4
    assert motion_cfg.max_iterations == 4

    cfg = autotune.AutoTuneConfig()
    assigned = autotune.VelLpfConfig()
    assigned.alpha_step = 0.1
    cfg.vel_lpf_cfg = assigned
    assigned.alpha_step = 0.2
    assert cfg.vel_lpf_cfg.alpha_step == 0.1


def test_lists_and_dicts_are_read_as_copies_and_assigned_whole():
    cfg = autotune.AutoTuneConfig()
    cfg.characterize_axes.append("forward")
    assert cfg.characterize_axes == []
    cfg.characterize_axes = ("forward", "angular")
    assert cfg.characterize_axes == ["forward", "angular"]

    cfg.max_velocities = {"vx": 0.5, "wz": 3}
    cfg.max_velocities["vx"] = 9.0
    assert cfg.max_velocities == {"vx": 0.5, "wz": 3.0}

    cfg.max_bemf_speeds = {0: 1200}
    assert cfg.max_bemf_speeds == {0: 1200}
    cfg.max_bemf_speeds[0] = 5
    assert cfg.max_bemf_speeds == {0: 1200}
    cfg.max_bemf_speeds = None
    assert cfg.max_bemf_speeds is None


def test_a_new_result_is_empty():
    result = autotune.AutoTuneResult()
    assert all(getattr(result, name) == {} for name in RESULT_DICTS)
    assert not any(getattr(result, f"{name}_ran") for name in RESULT_DICTS + ["encoder_cal", "tolerances"])
    assert repr(result.tolerances) == "ToleranceResult(distance=0.01m, angle=0.035rad, updated=[dist=N, angle=N])"
    assert result.encoder_cal.success is False
    with pytest.raises(AttributeError):
        result.motion_ran = True
    with pytest.raises(AttributeError):
        result.extra = 1


def test_tune_all_calls_back_in_order_while_other_threads_run(robot):
    tuner = robot.tuner
    keys, threads, marks = [], [], {}
    started = threading.Event()

    def confirm(key):
        keys.append(key)
        threads.append(threading.get_ident())
        marks.setdefault(key, time.monotonic())
        started.set()

    def worker():
        # Wakes while the first phase runs (the back-EMF check alone takes 0.4 s), unless
        # the tuning holds the interpreter lock until its next callback.
        started.wait()
        time.sleep(0.01)
        marks["worker"] = time.monotonic()

    tuner.set_confirm_callback(confirm)
    thread = threading.Thread(target=worker)
    thread.start()
    try:
        result = tuner.tune_all(quick_config())
    finally:
        started.set()
        thread.join()

    assert keys == ["vel_lpf", "encoder_cal", "velocity:wz", "motion:heading", "tolerances"]
    assert set(threads) == {threading.get_ident()}
    assert marks["vel_lpf"] < marks["worker"] < marks["encoder_cal"]
    assert isinstance(result, autotune.AutoTuneResult)
    assert result.encoder_cal_ran and result.velocity_ran and result.motion_ran and result.tolerances_ran
    assert not result.static_friction_ran and not result.characterize_ran
    assert list(result.motion) == ["heading"] and list(result.velocity) == ["wz"]
    assert result.encoder_cal.failure_reason == "insufficient rotation"  # the IMU saw no turn
    assert robot.motion.heading_tolerance_rad == result.tolerances.derived_angle_tolerance_rad

    # Dict values refer into the result and keep it alive.
    assert result.motion is not result.motion
    heading = result.motion["heading"]
    watch = weakref.ref(result)
    del result
    gc.collect()
    assert watch() is not None
    assert heading.param_name == "heading"
    del heading
    gc.collect()
    assert watch() is None


def test_an_exception_from_the_callback_ends_tune_all_with_the_robot_stopped(robot, mock):
    tuner = robot.tuner

    class Refused(Exception):
        pass

    refusal = Refused("operator said no")
    keys = []

    def confirm(key):
        keys.append(key)
        if key == "encoder_cal":
            robot.left.set_speed(60)
            robot.right.set_speed(-60)
            raise refusal

    tuner.set_confirm_callback(confirm)
    with pytest.raises(Refused) as caught:
        tuner.tune_all(quick_config())
    assert caught.value is refusal
    assert keys == ["vel_lpf", "encoder_cal"]
    assert mock.motor_state(0)[0] == OFF and mock.motor_state(1)[0] == OFF

    # A callback may clear itself (None) while it runs; the later phases then go unconfirmed.
    keys.clear()

    def once(key):
        tuner.set_confirm_callback(None)
        keys.append(key)

    tuner.set_confirm_callback(once)
    del once
    cfg = quick_config()
    for flag in FLAGS:
        setattr(cfg, flag, flag in ("tune_vel_lpf", "tune_encoder_cal"))
    assert tuner.tune_all(cfg).encoder_cal_ran
    assert keys == ["vel_lpf"]


def test_single_phases(robot):
    tuner, motion = robot.tuner, robot.motion
    results = {"distance": autotune.MotionTuneResult()}
    tolerances = tuner.run_tolerances(results, autotune.MotionTuneConfig(), autotune.ToleranceConfig())
    assert tolerances.distance_updated and not tolerances.angle_updated
    assert motion.distance_tolerance_m == tolerances.derived_distance_tolerance_m == 0.005

    cfg = autotune.FirmwarePidConfig()
    cfg.step_duration_s = 0.01
    fw = tuner.run_firmware_pid(cfg)  # no speeds given: every motor
    assert sorted(fw) == [0, 1]
    assert all(r.plant.method == "insufficient_response" for r in fw.values())

    assert tuner.run_characterize([], autotune.CharacterizeConfig()) == {}
    assert tuner.run_velocity([], {}, autotune.VelocityTuneConfig()) == {}
    assert tuner.run_motion([], autotune.MotionTuneConfig()) == {}


def nan_margin():
    cfg = autotune.ToleranceConfig()
    cfg.margin_factor = math.nan
    return cfg


def hostile_tolerances():
    cfg = quick_config()
    cfg.tolerance_cfg.max_angle_tolerance_rad = math.inf
    return cfg


def crossed_bounds():
    cfg = autotune.ToleranceConfig()
    cfg.min_distance_tolerance_m = 1e9
    return cfg


def crossed_tolerances():
    cfg = quick_config()
    cfg.tolerance_cfg = crossed_bounds()
    return cfg


@pytest.mark.parametrize("call", [
    lambda t: t.run_velocity(["vx"], {"vx": math.nan}, autotune.VelocityTuneConfig()),
    lambda t: t.run_tolerances({"heading": autotune.MotionTuneResult()}, autotune.MotionTuneConfig(), nan_margin()),
    lambda t: t.tune_all(hostile_tolerances()),
    lambda t: t.run_tolerances({"distance": autotune.MotionTuneResult()}, autotune.MotionTuneConfig(),
                               crossed_bounds()),
    lambda t: t.tune_all(crossed_tolerances()),
])
def test_settings_that_cannot_run_raise_value_error_before_anything_moves(robot, mock, call):
    keys = []
    robot.tuner.set_confirm_callback(keys.append)
    with pytest.raises(ValueError):
        call(robot.tuner)
    assert keys == []
    assert mock.motor_state(0)[0] == mock.motor_state(1)[0] == OFF
    assert robot.motion.heading_tolerance_rad == 0.035
    assert robot.motion.distance_tolerance_m == 0.01


def test_tune_all_refuses_a_later_phase_setting_with_its_own_text_before_the_first_phase(robot, mock, logs):
    cfg = autotune.AutoTuneConfig()  # every default phase before the characterisation enabled
    cfg.characterize_cfg.trials = 2**31 - 1
    keys = []
    robot.tuner.set_confirm_callback(keys.append)
    with pytest.raises(ValueError) as own:
        robot.tuner.run_characterize(["forward"], cfg.characterize_cfg)
    with pytest.raises(ValueError) as pipeline:
        robot.tuner.tune_all(cfg)
    assert str(own.value).startswith("trials must be a count whose results can be recorded")
    assert str(pipeline.value) == str(own.value)
    assert keys == []
    assert [text for _, _, text in logs()] == []  # no banner, no brake: no phase ran
    assert mock.motor_state(0)[:2] == mock.motor_state(1)[:2] == (OFF, 0)
    default = foundation.MotorCalibration()
    for motor in (robot.left, robot.right):
        calibration = motor.get_calibration()
        assert (calibration.vel_lpf_alpha, calibration.ticks_to_rad) == (default.vel_lpf_alpha, default.ticks_to_rad)


@pytest.mark.parametrize("call", [
    lambda t: t.run_characterize("forward", autotune.CharacterizeConfig()),
    lambda t: t.run_characterize(["forward"], None),
    lambda t: t.run_velocity(["vx"], [("vx", 1.0)], autotune.VelocityTuneConfig()),
    lambda t: t.run_motion(["distance", 3], autotune.MotionTuneConfig()),
    lambda t: t.run_tolerances({"distance": 1.0}, autotune.MotionTuneConfig(), autotune.ToleranceConfig()),
    lambda t: t.run_firmware_pid(autotune.FirmwarePidConfig(), {0: 1.5}),
    lambda t: t.tune_all(autotune.VelLpfConfig()),
    lambda t: t.set_confirm_callback(5),
    lambda t: autotune.AutoTuner.tune_all(None, autotune.AutoTuneConfig()),
])
def test_wrong_arguments_raise_type_error_before_anything_runs(robot, call):
    with pytest.raises(TypeError):
        call(robot.tuner)


def test_the_tuner_keeps_its_drive_odometry_and_motion_config_alive():
    r = build_robot()
    tuner = autotune.AutoTuner(drive=r.drive, odometry=r.odometry, motion_pid_config=r.motion)
    watches = [weakref.ref(o) for o in (r.drive, r.odometry, r.motion)]
    del r
    gc.collect()
    assert all(w() is not None for w in watches)
    del tuner
    gc.collect()
    assert all(w() is None for w in watches)


@pytest.mark.parametrize("field, signature", [
    ("vel_lpf", "dict[int, tavrin.autotune.VelLpfResult]"),
    ("static_friction", "dict[int, tavrin.autotune.StaticFrictionResult]"),
    ("firmware_pid", "dict[int, tavrin.autotune.FirmwarePidResult]"),
    ("characterize", "dict[str, tavrin.autotune.AxisResult]"),
    ("velocity", "dict[str, tavrin.autotune.VelocityTuneResult]"),
    ("motion", "dict[str, tavrin.autotune.MotionTuneResult]"),
])
def test_dict_fields_name_their_key_and_value_types(field, signature):
    prop = getattr(autotune.AutoTuneResult, field)
    assert prop.fget.__doc__.strip() == f"(self: tavrin.autotune.AutoTuneResult) -> {signature}"
    assert prop.__doc__ == ""


def test_a_callback_that_refers_to_its_tuner_is_collected_with_the_robot(mock):
    def tuner_in_a_cycle():
        r = build_robot()
        tuner = autotune.AutoTuner(r.drive, r.odometry, r.motion)
        tuner.set_confirm_callback(lambda key: print(key, tuner))
        return [weakref.ref(o) for o in (tuner, r.drive, r.left)]

    watches = tuner_in_a_cycle()
    gc.collect()
    assert [w() for w in watches] == [None, None, None]
    assert not mock.motor_port_in_use(0) and not mock.motor_port_in_use(1)


def test_replacing_the_callback_from_another_thread_while_tune_all_runs():
    # Every phase but motion is off and the motion parameters are unknown: nothing moves,
    # and each parameter is one confirmation.
    proc = run_python(f"""
        import sys, threading
        import tavrin.foundation as foundation, tavrin.hal as hal, tavrin.tandem as tandem
        import tavrin.autotune as autotune

        sys.setswitchinterval(1e-6)
        kinematics = tandem.DifferentialKinematics(hal.Motor(0), hal.Motor(1), 0.15, 0.03)
        tuner = autotune.AutoTuner(foundation.Drive(kinematics, hal.IMU()),
                                   hal.platform.Platform.create_odometry(kinematics),
                                   foundation.UnifiedMotionPidConfig())
        cfg = autotune.AutoTuneConfig()
        for flag in {FLAGS!r}:
            setattr(cfg, flag, flag == "tune_motion")
        cfg.motion_params = ["x"] * 20000
        done = threading.Event()

        def replace():
            while not done.is_set():
                tuner.set_confirm_callback(lambda key: None)

        thread = threading.Thread(target=replace)
        thread.start()
        for _ in range(5):
            tuner.tune_all(cfg)
        done.set()
        thread.join()
        print("survived")
    """, timeout=120, env=dict(os.environ, TAVRIN_LOG_LEVEL="error"))
    assert (proc.returncode, proc.stdout.strip()) == (0, "survived"), proc.stderr[-2000:]
