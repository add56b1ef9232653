"""The three tuners built from a list of motors, given a sequence that makes its motors on access."""
import os

import pytest

from conftest import run_python

LAZY = """
    import collections.abc, gc
    import tavrin.hal as hal
    import tavrin.autotune as autotune

    made = []

    class Lazy(collections.abc.Sequence):
        # A new motor on every access: only the objects converted point at live motors.
        def __len__(self):
            return 2

        def __getitem__(self, index):
            if not 0 <= index < 2:
                raise IndexError(index)
            made.append(index)
            return hal.Motor(index)

    tuner = autotune.{cls}(Lazy())
    gc.collect()
    cfg = autotune.{cls_cfg}()
    {setup}
    print(len(made), sorted({call}))
"""

TUNERS = [
    ("FirmwarePidTuner", "FirmwarePidConfig", "cfg.step_duration_s = 0.01", "tuner.tune({0: 900, 1: 900}, cfg)"),
    ("StaticFrictionMeasurer", "StaticFrictionConfig", "cfg.max_pct = 3; cfg.dwell_ms = 0; cfg.samples_per_step = 1",
     "tuner.measure(cfg)"),
    ("VelLpfTuner", "VelLpfConfig", "cfg.measure_duration_s = 0.02", "tuner.tune(cfg)"),
]


@pytest.mark.parametrize("cls, cls_cfg, setup, call", TUNERS)
def test_a_sequence_that_makes_its_motors_is_read_once_and_they_stay_alive(cls, cls_cfg, setup, call):
    proc = run_python(LAZY.format(cls=cls, cls_cfg=cls_cfg, setup=setup, call=call), timeout=60,
                      env=dict(os.environ, TAVRIN_LOG_LEVEL="error"))
    assert (proc.returncode, proc.stdout.strip()) == (0, "2 [0, 1]"), proc.stderr[-2000:]
