"""Exit soak: daemon threads inside tuning calls (every call that runs without the
interpreter lock) while the process exits, at random moments: with a third motor running
and a finaliser that keeps the interpreter finalising while the calls return or call back.
Every run must end normally, with the motors stopped at exit and none started again.
usage: exit_soak.py <runs per call>  (TAVRIN_TEST_HELPER_DIR: the test helper module's folder)"""
import concurrent.futures
import os
import random
import subprocess
import sys
import tempfile

DISABLE_LINE = "Mock Motor disableAll executed"
WATCH_LINE = "motors running after exit: none\n"

PROLOGUE = """
import sys, threading, time
sys.path.insert(0, {helper!r})
import _tavrin_testing
_tavrin_testing.watch_motors_at_exit({watch})
import tavrin.foundation as foundation, tavrin.hal as hal, tavrin.tandem as tandem, tavrin.autotune as at
from tavrin.hal.platform import Platform

motors = [hal.Motor(0), hal.Motor(1)]
kin = tandem.DifferentialKinematics(motors[0], motors[1], 0.2, 0.05)
drive = foundation.Drive(kin, hal.IMU())
odometry = Platform.create_odometry(kin)
motion = foundation.UnifiedMotionPidConfig()
hal.Motor(2).set_speed(60)

class SlowFinaliser:
    def __del__(self, sleep=time.sleep):
        sleep({finaliser})
sys.modules["slow_finaliser"] = type(sys)("slow_finaliser")
sys.modules["slow_finaliser"].slow = SlowFinaliser()

def settings(c, **values):
    for name, value in values.items():
        setattr(c, name, value)
    return c

characterize_cfg = settings(at.CharacterizeConfig(), trials=1, accel_timeout=0.02, decel_timeout=0.01)
velocity_cfg = settings(at.VelocityTuneConfig(), step_duration_s=0.05)
motion_cfg = settings(at.MotionTuneConfig(), max_iterations=0, settle_s=0.0, stuck_timeout_s=0.05)
firmware_cfg = settings(at.FirmwarePidConfig(), step_duration_s=0.05)
friction_cfg = settings(at.StaticFrictionConfig(), dwell_ms=1, max_pct=5)
filter_cfg = settings(at.VelLpfConfig(), measure_duration_s=0.05)
encoder_cfg = settings(at.EncoderCalConfig(), settle_s=0.0)
pipeline_cfg = settings(at.AutoTuneConfig(), characterize_cfg=characterize_cfg, velocity_cfg=velocity_cfg,
                        motion_cfg=motion_cfg, static_friction_cfg=friction_cfg, vel_lpf_cfg=filter_cfg,
                        encoder_cal_cfg=encoder_cfg)
auto = at.AutoTuner(drive, odometry, motion)

def call():
{call}

def loop():
    while True:
        call()

for _ in range({threads}):
    threading.Thread(target=loop if {looping} else call, daemon=True).start()
time.sleep({delay})
"""

# Every binding that runs the engine without the interpreter lock.
CALLS = {
    "DriveCharacterizer.characterize_axis":
        "at.DriveCharacterizer(drive, odometry).characterize_axis('forward', characterize_cfg)",
    "DriveCharacterizer.characterize":
        "at.DriveCharacterizer(drive, odometry).characterize(['forward', 'angular'], characterize_cfg)",
    "VelocityTuner.tune_axis": "at.VelocityTuner(drive, odometry).tune_axis('vx', 0.3, velocity_cfg)",
    "VelocityTuner.tune": "at.VelocityTuner(drive, odometry).tune(['vx', 'wz'], {'vx': 0.3}, velocity_cfg)",
    "MotionTuner.tune_param": "at.MotionTuner(drive, odometry, motion).tune_param('distance', motion_cfg)",
    "MotionTuner.tune": "at.MotionTuner(drive, odometry, motion).tune(['bogus'], motion_cfg)",
    "FirmwarePidTuner.tune_motor": "at.FirmwarePidTuner(motors).tune_motor(motors[0], 100, firmware_cfg)",
    "FirmwarePidTuner.tune": "at.FirmwarePidTuner(motors).tune({0: 100, 1: 100}, firmware_cfg)",
    "StaticFrictionMeasurer.measure_motor": "at.StaticFrictionMeasurer(motors).measure_motor(motors[1], friction_cfg)",
    "StaticFrictionMeasurer.measure": "at.StaticFrictionMeasurer(motors).measure(friction_cfg)",
    "VelLpfTuner.tune_motor": "at.VelLpfTuner(motors).tune_motor(motors[0], filter_cfg)",
    "VelLpfTuner.tune": "at.VelLpfTuner(motors).tune(filter_cfg)",
    "EncoderCalibrator.calibrate": "at.EncoderCalibrator(drive, odometry).calibrate(encoder_cfg)",
    "AutoTuner.tune_all": "auto.tune_all(pipeline_cfg)",
    # the engine calls back into Python, which may give the lock up while it runs
    "AutoTuner.tune_all (callback)": "auto.set_confirm_callback(lambda key: time.sleep(0.001))\n"
                                     "auto.tune_all(pipeline_cfg)",
    "AutoTuner.run_vel_lpf": "auto.run_vel_lpf(filter_cfg)",
    "AutoTuner.run_static_friction": "auto.run_static_friction(friction_cfg)",
    "AutoTuner.run_firmware_pid": "auto.run_firmware_pid(firmware_cfg, {0: 100})",
    "AutoTuner.run_encoder_calibration": "auto.run_encoder_calibration(encoder_cfg)",
    "AutoTuner.run_characterize": "auto.run_characterize(['forward'], characterize_cfg)",
    "AutoTuner.run_velocity": "auto.run_velocity(['vx'], {'vx': 0.3}, velocity_cfg)",
    "AutoTuner.run_motion": "auto.run_motion(['heading'], motion_cfg)",
    "AutoTuner.run_tolerances": "auto.run_tolerances({'distance': at.MotionTuneResult()}, motion_cfg, "
                                "at.ToleranceConfig())",
}


def run_once(helper, call, log_dir):
    """Returns None when the run held the promises, else what went wrong."""
    script = PROLOGUE.format(helper=helper, watch=0.03, finaliser=random.uniform(0.0, 0.3),
                             call="\n".join("    " + line for line in CALLS[call].splitlines()),
                             threads=random.randint(1, 3), looping=random.random() < 0.5,
                             delay=random.uniform(0.0, 0.05))
    with tempfile.NamedTemporaryFile("w+", dir=log_dir, suffix=".log", errors="replace") as err:  # megabytes of log lines
        try:
            proc = subprocess.run([sys.executable, "-c", script], stdout=subprocess.DEVNULL, stderr=err,
                                  timeout=30)
        except subprocess.TimeoutExpired:
            return "hung"
        err.seek(0)
        text = err.read()
    if "terminate called" in text or "Fatal Python error" in text:
        return "aborted"
    if proc.returncode != 0:
        return f"exit status {proc.returncode}"
    if "\ufffd" in text:
        return "garbled log line"  # logged from an object the exit had destroyed
    if DISABLE_LINE not in text:
        return "no stop at exit"
    if not text.endswith(WATCH_LINE):
        return text.rsplit("\n", 2)[-2]
    return None


def main():
    runs = int(sys.argv[1])
    helper = os.environ.get("TAVRIN_TEST_HELPER_DIR", "")
    failed_total = 0
    with tempfile.TemporaryDirectory() as log_dir, \
            concurrent.futures.ThreadPoolExecutor(max_workers=min(8, os.cpu_count() or 1)) as pool:
        jobs = {call: [pool.submit(run_once, helper, call, log_dir) for _ in range(runs)] for call in CALLS}
        for call, futures in jobs.items():
            failures = [f for f in (future.result() for future in futures) if f]
            failed_total += len(failures)
            detail = f"  ({'; '.join(sorted(set(failures)))})" if failures else ""
            print(f"exit soak {call:<38} tried {runs:5d}  failed {len(failures)}{detail}", flush=True)
    return 1 if failed_total else 0


if __name__ == "__main__":
    sys.exit(main())
