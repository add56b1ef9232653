"""No call crashes the interpreter through its self: None as self, and objects made with
__new__ whose __init__ never ran, are refused with TypeError on every method and property
of every class. Each module is probed in a fresh interpreter, so a crash fails the test
instead of ending the run. Uninitialised objects passed where a shared object is taken are
refused with TypeError too."""
import json
import subprocess
import sys
import textwrap

import pytest

import tavrin.foundation as foundation
import tavrin.hal as hal
import tavrin.hal.platform
import tavrin.kinematics as kinematics
import tavrin.tandem as tandem

from conftest import run_python

PROBE = """
import importlib, inspect, json, sys
import tavrin.hal  # albedo's IRSensor derives from the hal AnalogSensor
module = importlib.import_module(sys.argv[1])

def classes(mod):
    for value in vars(mod).values():
        if inspect.ismodule(value) and value.__name__.startswith(mod.__name__ + "."):
            yield from classes(value)
        elif isinstance(value, type) and value.__module__.startswith("tavrin.") and \\
                not issubclass(value, BaseException):
            yield value

def outcome(call):
    try:
        call()
    except Exception as e:
        return type(e).__name__
    return "returned"

results = {}
for cls in set(classes(module)):
    try:
        blank = cls.__new__(cls)
    except TypeError:
        blank = None  # no instance can be made without a constructor
    for name, member in vars(cls).items():
        if name in ("__init__", "__new__") or isinstance(member, staticmethod) or \
                type(member).__name__ == "pybind11_static_property":
            continue
        key = f"{cls.__qualname__}.{name}"
        if isinstance(member, property):
            results[key + " (None)"] = outcome(lambda: member.fget(None))
            # An enum's name is looked up from the object as it stands, whatever it holds.
            if blank is not None and not (hasattr(cls, "__entries") and name == "name"):
                results[key + " (blank)"] = outcome(lambda: member.fget(blank))
        elif type(member).__name__ == "instancemethod":
            function = member.__func__
            results[key + " (None)"] = outcome(lambda: function(None))
            if blank is not None and not (hasattr(cls, "__entries") and name == "__str__"):
                results[key + " (blank)"] = outcome(lambda: function(blank))
print(json.dumps(results))
"""


@pytest.mark.parametrize("module", ["tavrin.hal", "tavrin.foundation", "tavrin.kinematics", "tavrin.tandem",
                                    "tavrin.albedo", "tavrin.autotune"])
def test_none_and_uninitialised_self_are_refused(module):
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(PROBE), module], capture_output=True, text=True,
                          timeout=60)
    assert proc.returncode == 0, proc.stderr[-2000:]
    results = json.loads(proc.stdout)
    assert results, "no member was probed"
    refused_otherwise = {key: result for key, result in results.items() if result != "TypeError"}
    assert refused_otherwise == {}


def test_an_initialised_object_still_works_after_new():
    proc = run_python("""
        import tavrin.hal as hal
        motor = hal.Motor.__new__(hal.Motor)
        motor.__init__(2)
        print(motor.port, motor.get_position())
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["2", "0"]




@pytest.mark.parametrize("cls", [kinematics.IKinematics, tandem.DifferentialKinematics])
@pytest.mark.parametrize("call", [
    lambda kin: hal.platform.Platform.create_odometry(kin),
    lambda kin: foundation.Drive(kin, hal.IMU()),
], ids=["create_odometry", "Drive"])
def test_uninitialised_objects_are_refused_where_shared_objects_are_taken(cls, call):
    with pytest.raises(TypeError, match="incompatible"):
        call(cls.__new__(cls))
