"""Random-call fuzz of every public callable of every module: hostile arguments (NaN,
infinities, huge and negative integers, None, wrong types, long lists, None as self), in
child processes so that a crash or a hang is counted.
usage: call_fuzz.py <seconds>"""
import os
import random
import subprocess
import sys
import time

CHILD = r'''
import inspect, math, random, sys
import tavrin.hal, tavrin.hal.platform, tavrin.foundation, tavrin.kinematics, tavrin.tandem, tavrin.albedo
import tavrin.autotune

MODULES = [tavrin.hal, tavrin.hal.platform, tavrin.foundation, tavrin.kinematics, tavrin.tandem, tavrin.albedo,
           tavrin.autotune]
# The tuners' engine calls run for as long as their configurations say, in real time (a
# default tune_all takes minutes): the fuzz builds tuners and records and calls everything
# else, and the engine calls' argument checks are left to the tests.
ENGINE_CALLS = {"characterize_axis", "characterize", "tune_axis", "tune", "tune_param", "tune_motor", "measure_motor",
                "measure", "calibrate", "tune_all", "run_vel_lpf", "run_static_friction", "run_firmware_pid",
                "run_encoder_calibration", "run_characterize", "run_velocity", "run_motion", "run_tolerances"}
rng = random.Random(int(sys.argv[1]))
calls = int(sys.argv[2])

functions, classes = [], []
for module in MODULES:
    for name, value in vars(module).items():
        if name.startswith("_") or inspect.ismodule(value):
            continue
        if isinstance(value, type) and not issubclass(value, BaseException):
            classes.append(value)
        elif callable(value) and not isinstance(value, type):
            functions.append(value)

members = []  # (class, name, member)
for cls in classes:
    for name, member in vars(cls).items():
        if name.startswith("__") and name not in ("__repr__", "__eq__", "__bool__", "__int__", "__setstate__"):
            continue
        if cls.__module__ == "tavrin.autotune" and name in ENGINE_CALLS:
            continue
        members.append((cls, name, member))

objects = []

def value():
    pick = rng.random()
    if pick < 0.25 and objects:
        return rng.choice(objects)
    return rng.choice([
        None, float("nan"), float("inf"), float("-inf"), 1e308, -1e308, -0.0, 1e-9, 0.25, -1.5,
        0, 1, 2, 3, -1, 2**31, -2**31 - 1, 2**63, -2**64, 10**100,
        True, "", "x" * 1000, "default", b"\x00", [], [None], [0.5] * 10000, [float("nan")] * 3,
        {}, {"a": 1}, (1, 2, 3), object(), rng.choice(classes),
    ])

def call(fn, *args):
    try:
        result = fn(*args)
    except Exception:
        return None
    return result

HOSTILE = [float("nan"), float("inf"), float("-inf"), 1e308, -1e308, -1e-9, 0.0, 0.5]

def probe_non_finite_engine_inputs():
    """Non-finite velocities never move a wheel and are refused by the tuners before anything
    moves; hostile tolerance settings are refused or leave finite tolerances."""
    import tavrin.foundation as foundation, tavrin.hal as hal, tavrin.tandem as tandem
    kin = tandem.DifferentialKinematics(hal.Motor(0), hal.Motor(1), 0.2, 0.05)
    drive = foundation.Drive(kin, hal.IMU())
    odometry = tavrin.hal.platform.Platform.create_odometry(kin)
    target = [rng.choice(HOSTILE) for _ in range(3)]
    drive.set_velocity(foundation.ChassisVelocity(*target))
    speeds = drive.update(rng.choice([0.01, 0.0, float("nan")])).wheel_speeds
    if not all(math.isfinite(v) for v in target) and speeds != [0.0, 0.0]:
        raise AssertionError(f"target {target} commanded {speeds}")
    drive.hard_stop()

    bad = rng.choice([float("nan"), float("inf"), float("-inf")])
    cfg = tavrin.autotune.VelocityTuneConfig()
    cfg.step_duration_s = 0.001
    motion = foundation.UnifiedMotionPidConfig()
    for run in (lambda: tavrin.autotune.VelocityTuner(drive, odometry).tune_axis("vx", bad, cfg),
                lambda: tavrin.autotune.AutoTuner(drive, odometry, motion).run_velocity(["wz"], {"wz": bad}, cfg)):
        try:
            run()
        except ValueError:
            continue
        raise AssertionError(f"a maximum velocity of {bad} was not refused")

    tolerances = tavrin.autotune.ToleranceConfig()
    for field in ("margin_factor", "min_distance_tolerance_m", "max_distance_tolerance_m", "min_angle_tolerance_rad",
                  "max_angle_tolerance_rad"):
        if rng.random() < 0.3:
            setattr(tolerances, field, rng.choice(HOSTILE))
    tuning = tavrin.autotune.MotionTuneConfig()
    tuning.score_error_weight = rng.choice(HOSTILE)
    results = {name: tavrin.autotune.MotionTuneResult() for name in ("distance", "lateral", "heading")
               if rng.random() < 0.7}
    try:
        tavrin.autotune.derive_tolerances(results, tuning, motion, tolerances)
    except ValueError:
        pass
    if not (math.isfinite(motion.distance_tolerance_m) and math.isfinite(motion.heading_tolerance_rad)):
        raise AssertionError(f"tolerances {motion.distance_tolerance_m}, {motion.heading_tolerance_rad}")

for _ in range(calls):
    kind = rng.random()
    args = [value() for _ in range(rng.choice([0, 1, 1, 2, 2, 3, 4]))]
    if kind < 0.25:
        made = call(rng.choice(classes), *args)
        if made is not None and len(objects) < 50:
            objects.append(made)
    elif kind < 0.35:
        call(rng.choice(functions), *args)
    else:
        cls, name, member = rng.choice(members)
        instances = [o for o in objects if isinstance(o, cls)]
        self = rng.choice(instances) if instances and rng.random() < 0.8 else value()
        if isinstance(member, property):
            if args and member.fset is not None:
                call(member.fset, self, args[0])
            else:
                call(member.fget, self)
        elif isinstance(member, staticmethod):
            call(getattr(cls, name), *args)
        elif callable(member):
            call(getattr(member, "__func__", member), self, *args)
for _ in range(5):
    probe_non_finite_engine_inputs()
print("done", flush=True)
'''


def run_children(child, per_child, seconds):
    """Runs `child` with fresh seeds for `seconds`: (cases tried, failed children, their problems)."""
    end = time.monotonic() + seconds
    tried = failed = 0
    details = []
    env = dict(os.environ, TAVRIN_LOG_LEVEL="off")
    while time.monotonic() < end:
        seed = random.randrange(2**32)
        try:
            proc = subprocess.run([sys.executable, "-c", child, str(seed), str(per_child)], capture_output=True,
                                  text=True, timeout=120, env=env, cwd=os.environ.get("TAVRIN_STRESS_DIR"))
            ok = proc.returncode == 0 and proc.stdout.strip() == "done"
            problem = f"seed {seed}: exit status {proc.returncode} {proc.stderr[-300:]!r}"
        except subprocess.TimeoutExpired:
            ok, problem = False, f"seed {seed}: hung"
        tried += per_child
        if not ok:
            failed += 1
            details.append(problem)
    return tried, failed, details


def report(line, failed, details):
    print(line, flush=True)
    for problem in details[:5]:
        print("  " + problem)
    return 1 if failed else 0


def main():
    tried, failed, details = run_children(CHILD, 2000, float(sys.argv[1]))
    return report(f"call fuzz   tried {tried:8d} calls  failed {failed} children", failed, details)


# Scenarios that random single calls do not reach: another thread replacing a tuner's confirm
# callback while tune_all runs, callbacks that refer to their own tuner (the cycle must be
# collected and the motor ports freed), motor lists given as sequences that make their motors
# on access, and uninitialised objects where shared objects are taken. Each child runs a few
# of them at random and prints "done"; anything else is a failure.
SCENARIO_CHILD = r'''
import collections.abc, gc, random, sys, threading, weakref
import tavrin.foundation as foundation, tavrin.hal as hal, tavrin.hal.platform, tavrin.kinematics as kinematics
import tavrin.tandem as tandem, tavrin.autotune as autotune

rng = random.Random(int(sys.argv[1]))
sys.setswitchinterval(1e-5)  # the tuning thread takes the interpreter lock for every confirmation
FLAGS = ["tune_vel_lpf", "tune_static_friction", "tune_firmware_pid", "tune_encoder_cal", "tune_characterize",
         "tune_velocity", "tune_motion", "tune_tolerances"]

def robot():
    kin = tandem.DifferentialKinematics(hal.Motor(0), hal.Motor(1), 0.15, 0.03)
    return autotune.AutoTuner(foundation.Drive(kin, hal.IMU()), hal.platform.Platform.create_odometry(kin),
                              foundation.UnifiedMotionPidConfig())

def replaced_while_tuning():
    tuner = robot()
    cfg = autotune.AutoTuneConfig()
    for flag in FLAGS:
        setattr(cfg, flag, flag == "tune_motion")
    cfg.motion_params = ["x"] * rng.randrange(1, 2000)
    done = threading.Event()
    choices = [lambda: (lambda key: None), lambda: None, lambda: (lambda key: tuner),
               lambda: (lambda key: tuner.set_confirm_callback(None)), lambda: (lambda key: gc.collect())]

    def replace():
        while not done.is_set():
            tuner.set_confirm_callback(rng.choice(choices)())

    threads = [threading.Thread(target=replace) for _ in range(rng.randrange(1, 4))]
    for thread in threads:
        thread.start()
    try:
        for _ in range(rng.randrange(1, 4)):
            tuner.tune_all(cfg)
    finally:
        done.set()
        for thread in threads:
            thread.join()

def cycle_is_collected():
    def make():
        tuner = robot()
        tuner.set_confirm_callback(lambda key: print(key, tuner))
        return weakref.ref(tuner)
    watch = make()
    gc.collect()
    assert watch() is None, "a tuner in a cycle with its callback was not collected"

class Lazy(collections.abc.Sequence):
    def __init__(self, items):
        self.items = items
    def __len__(self):
        return len(self.items)
    def __getitem__(self, index):
        make = self.items[index]
        return make()

def lazy_motor_lists():
    makers = [lambda: None, lambda: hal.Motor(rng.randrange(4)), lambda: object(), lambda: 1 / 0]
    items = [rng.choice(makers[:2] if rng.random() < 0.7 else makers) for _ in range(rng.randrange(4))]
    cls, cfg, run = rng.choice([
        (autotune.FirmwarePidTuner, autotune.FirmwarePidConfig, lambda t, c: t.tune({p: 900 for p in range(4)}, c)),
        (autotune.StaticFrictionMeasurer, autotune.StaticFrictionConfig, lambda t, c: t.measure(c)),
        (autotune.VelLpfTuner, autotune.VelLpfConfig, lambda t, c: t.tune(c))])
    try:
        tuner = cls(Lazy(items))
    except (TypeError, ZeroDivisionError):
        return
    gc.collect()
    c = cfg()
    for name, value in [("step_duration_s", 0.005), ("max_pct", 3), ("dwell_ms", 0), ("samples_per_step", 1),
                        ("measure_duration_s", 0.005)]:
        if hasattr(c, name):
            setattr(c, name, value)
    run(tuner, c)

def uninitialised_shared_objects():
    blank = rng.choice([kinematics.IKinematics, tandem.DifferentialKinematics, hal.IMU, hal.IOdometry])
    blank = blank.__new__(blank)
    kin = tandem.DifferentialKinematics(hal.Motor(0), hal.Motor(1), 0.15, 0.03)
    call = rng.choice([lambda: hal.platform.Platform.create_odometry(blank), lambda: foundation.Drive(blank, hal.IMU()),
                       lambda: foundation.Drive(kin, blank),
                       lambda: autotune.AutoTuner(foundation.Drive(kin, hal.IMU()), blank,
                                                  foundation.UnifiedMotionPidConfig())])
    try:
        call()
    except TypeError:
        return
    raise AssertionError("an uninitialised object was taken")

for _ in range(int(sys.argv[2])):
    rng.choice([replaced_while_tuning, cycle_is_collected, lazy_motor_lists, uninitialised_shared_objects])()
    gc.collect()
print("done", flush=True)
'''


def scenarios(seconds):
    tried, failed, details = run_children(SCENARIO_CHILD, 10, seconds)
    return report(f"call fuzz   tried {tried:8d} scenarios (threads, lazy lists, cycles, blank objects)  "
                  f"failed {failed} children", failed, details)


if __name__ == "__main__":
    sys.exit(main() | scenarios(max(float(sys.argv[1]) / 2, 2.0)))
