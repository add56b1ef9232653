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
print("done", flush=True)
'''


def main():
    seconds = float(sys.argv[1])
    calls_per_child = 2000
    end = time.monotonic() + seconds
    tried = failed = 0
    details = []
    env = dict(os.environ, TAVRIN_LOG_LEVEL="off")
    while time.monotonic() < end:
        seed = random.randrange(2**32)
        try:
            proc = subprocess.run([sys.executable, "-c", CHILD, str(seed), str(calls_per_child)], capture_output=True,
                                  text=True, timeout=120, env=env, cwd=os.environ.get("TAVRIN_STRESS_DIR"))
            ok = proc.returncode == 0 and proc.stdout.strip() == "done"
            problem = f"seed {seed}: exit status {proc.returncode} {proc.stderr[-300:]!r}"
        except subprocess.TimeoutExpired:
            ok, problem = False, f"seed {seed}: hung"
        tried += calls_per_child
        if not ok:
            failed += 1
            details.append(problem)
    print(f"call fuzz   tried {tried:8d} calls  failed {failed} children", flush=True)
    for problem in details[:5]:
        print("  " + problem)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
