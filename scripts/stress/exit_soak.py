"""Exit soak: daemon threads inside tuning calls (every call that runs without the
interpreter lock) while the process exits, at random moments: with a third motor running
and a finaliser that keeps the interpreter finalising while the calls return or call back.
Every run must end normally, with the motors stopped at exit and none started again.
Then the other ways a process ends, with tuning calls on daemon threads: an uncaught
KeyboardInterrupt, an uncaught exception while standard error is a full pipe nobody reads
(the motors stop before Python's print of it waits and stay off while it waits, also with
the program's control loop on one of them or a thread logging into the pipe), the end of a
multiprocessing worker started by fork or forkserver, an exit while standard error is a full
pipe nobody reads (with a thread stuck writing to it, or none); and forks while threads log
and drive motors, from the main thread or from another one, whose children must all end.
A run that fails is printed with its settings (the delays and counts it drew) and, where the
machine leaves a core of a crashed process and gdb is installed, the backtraces of its threads:
a crash past the interpreter's end prints nothing else.
usage: exit_soak.py <runs per case>  (TAVRIN_TEST_HELPER_DIR: the test helper module's folder)"""
import concurrent.futures
import glob
import os
import random
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import threading

# What the run in progress on this thread drew (settings) and its folder (folder), where its
# processes run and leave their cores.
this_run = threading.local()

DISABLE_LINE = "Mock Motor disableAll executed"
WATCH_LINE = "motors running after exit:"  # written once by the exit work that watches the motors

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


def drawn(**settings):
    """Keeps the settings a run drew, for its report should it fail; returns them."""
    this_run.settings.update(settings)
    return settings


def run_once(helper, call, log_dir):
    """Returns None when the run held the promises, else what went wrong."""
    script = PROLOGUE.format(helper=helper, watch=0.03,
                             call="\n".join("    " + line for line in CALLS[call].splitlines()),
                             **drawn(finaliser=round(random.uniform(0.0, 0.3), 4), threads=random.randint(1, 3),
                                     looping=random.random() < 0.5, delay=round(random.uniform(0.0, 0.05), 4)))
    with tempfile.NamedTemporaryFile("w+", dir=log_dir, suffix=".log", errors="replace") as err:  # megabytes of log lines
        try:
            proc = subprocess.run([sys.executable, "-c", script], stdout=subprocess.DEVNULL, stderr=err,
                                  timeout=30, cwd=this_run.folder)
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
    # Daemon threads may still log after the watch: its line need not be the last one.
    watched = [line for line in text.splitlines() if line.startswith(WATCH_LINE)]
    if len(watched) != 1:
        return f"{len(watched)} watch lines"
    return None if watched[0] == f"{WATCH_LINE} none" else watched[0]


# A robot whose tuning calls warn once per call (the interpreter lock released), for the
# cases below: {threads} daemon threads loop them, a third motor runs.
ROBOT = """
import os, signal, sys, threading, time
import tavrin.foundation as foundation, tavrin.hal as hal, tavrin.tandem as tandem, tavrin.autotune as at
from tavrin.hal.platform import Platform

def robot_at_work(threads):
    motors = [hal.Motor(0), hal.Motor(1)]
    kin = tandem.DifferentialKinematics(motors[0], motors[1], 0.2, 0.05)
    tuner = at.MotionTuner(foundation.Drive(kin, hal.IMU()), Platform.create_odometry(kin),
                           foundation.UnifiedMotionPidConfig())
    friction = at.StaticFrictionMeasurer(motors)
    friction_cfg = at.StaticFrictionConfig()
    friction_cfg.dwell_ms, friction_cfg.max_pct = 1, 5
    config = at.MotionTuneConfig()
    calls = [lambda: tuner.tune(["bogus"], config), lambda: friction.measure(friction_cfg)]
    def loop(call):
        while True:
            call()
    third = hal.Motor(2)
    third.set_speed(60)
    for i in range(threads):
        threading.Thread(target=loop, args=(calls[i % 2],), daemon=True).start()
    return motors + [third]
"""

KEYBOARD_INTERRUPT = ROBOT + """
keep = robot_at_work({threads})
time.sleep({delay})
{interrupt}
time.sleep(10)
"""

WORKER = """
import multiprocessing, sys, time

def work():
    exec(compile(ROBOT, "robot", "exec"), globals())
    keep = robot_at_work({threads})
    time.sleep({delay})

if __name__ == "__main__":
    worker = multiprocessing.get_context({method!r}).Process(target=work)
    worker.start()
    worker.join(20)
    print("worker exit", worker.exitcode, flush=True)
"""

FULL_STDERR = ROBOT + """
keep = robot_at_work({threads})
time.sleep(0.3 + {delay})  # standard error fills up
"""

# Fills standard error to the last byte (its reader does not read).
FILL_STDERR = """
os.set_blocking(2, False)
for chunk in (4096, 1):
    try:
        while True:
            os.write(2, b"x" * chunk)
    except BlockingIOError:
        pass
os.set_blocking(2, True)
"""

# Standard error full and never read, with no thread inside a write: the stop's line at exit
# finds nobody reading.
FILLED_STDERR = """
import os, time
import tavrin.hal as hal
hal.Motor(0).set_speed(50)
time.sleep({delay})
""" + FILL_STDERR

# The children fork while daemon threads log and drive motors, from the main thread or from
# a thread of their own; each child builds a motor, drives it and ends as a program does (a
# child forked from a thread ends with that thread). A child that hangs is reported and killed.
FORKS = ROBOT + """
keep = robot_at_work({threads})
results = []
def fork_children():
    for _ in range({children}):
        time.sleep({delay})
        pid = os.fork()
        if pid == 0:
            hal.Motor(3).set_speed(50)
            sys.exit(0)
        deadline = time.monotonic() + 10
        while True:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                results.append(os.waitstatus_to_exitcode(status))
                break
            if time.monotonic() > deadline:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
                results.append("hung")
                break
            time.sleep(0.001)
{start}
print("children", *results, flush=True)
"""
FORK_FROM = {
    "main thread": "fork_children()",
    "a thread": "forker = threading.Thread(target=fork_children)\nforker.start()\nforker.join()",
}

FORK_POOL = ROBOT + """
import multiprocessing

def drive(port):
    hal.Motor(port).set_speed(50)
    return port

if __name__ == "__main__":
    keep = robot_at_work({threads})
    time.sleep({delay})
    with multiprocessing.get_context("fork").Pool(4) as pool:
        print("pool", sorted(pool.map(drive, [3] * 8, chunksize=1)) == [3] * 8, flush=True)
"""


# An uncaught exception while standard error is full, with daemon threads stuck writing to it:
# Python's print of the traceback waits for a reader, and the third motor must be off by then
# and stay off while the print waits, whatever the program's other threads do ({extra}).
UNCAUGHT_FULL_STDERR = ROBOT + """
sys.path.insert(0, {helper!r})
import _tavrin_testing

def report_stop():
    while _tavrin_testing.motor_state(2)[0] != 0:
        time.sleep(0.001)
    deadline = time.monotonic() + 0.1
    while time.monotonic() < deadline:
        if _tavrin_testing.motor_state(2)[0] != 0:
            print("motor 2 restarted", flush=True)
            return
        time.sleep(0.001)
    print("motor 2 off", flush=True)

keep = robot_at_work({threads})
{extra}
threading.Thread(target=report_stop, daemon=True).start()
time.sleep({delay})
""" + FILL_STDERR + """
{error}
"""

# The program's own control loop keeps commanding the third motor.
CONTROL_LOOP = """
def control():
    while True:
        keep[2].set_speed(50)
        time.sleep(0.001)
threading.Thread(target=control, daemon=True).start()
"""

# A thread logs with the interpreter lock held (a motor's lines), into the full pipe too.
LOGGING_THREAD = """
def log_on():
    while True:
        hal.Motor(3)
threading.Thread(target=log_on, daemon=True).start()
"""


def run_program(log_dir, code, stderr_file=True, env=None):
    """Runs a program (from a file: forkserver workers import it); returns the completed
    process and its standard error, or None when it did not end within its time."""
    with tempfile.NamedTemporaryFile("w", dir=log_dir, suffix=".py", delete=False) as program:
        program.write(code)
    environment = dict(os.environ, **(env or {}))
    try:
        if stderr_file:
            with tempfile.NamedTemporaryFile("w+", dir=log_dir, suffix=".log", errors="replace") as err:
                proc = subprocess.run([sys.executable, program.name], stdout=subprocess.PIPE, stderr=err,
                                      text=True, timeout=40, env=environment, cwd=this_run.folder)
                err.seek(0)
                return proc, err.read()
        proc = subprocess.Popen([sys.executable, program.name], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                text=True, env=environment, cwd=this_run.folder)
        try:
            proc.wait(timeout=15)  # standard error is never read
            return proc, ""
        finally:
            proc.kill()
            proc.stdout.close()
            proc.stderr.close()
    except subprocess.TimeoutExpired:
        return None, ""
    finally:
        os.unlink(program.name)


def random_timing():
    return drawn(threads=random.randint(1, 4), delay=round(random.uniform(0.0, 0.05), 4))


def keyboard_interrupt(log_dir, interrupt):
    proc, err = run_program(log_dir, KEYBOARD_INTERRUPT.format(interrupt=interrupt, **random_timing()))
    if proc is None:
        return "hung"
    if proc.returncode != -signal.SIGINT:
        return f"exit status {proc.returncode}"
    return None if DISABLE_LINE in err else "no stop at exit"


def worker_end(log_dir, method):
    code = f"ROBOT = {ROBOT!r}\n" + WORKER.format(method=method, **random_timing())
    proc, err = run_program(log_dir, code)  # only the worker loads tavrin.hal
    if proc is None:
        return "hung"
    if proc.stdout.strip() != "worker exit 0":
        return proc.stdout.strip() or f"exit status {proc.returncode}"
    return None if DISABLE_LINE in err else "no stop in the worker"


def full_stderr_exit(log_dir, program=FULL_STDERR):
    proc, _ = run_program(log_dir, program.format(**random_timing()), stderr_file=False)
    if proc is None or proc.returncode is None:
        return "hung"
    return None if proc.returncode == 0 else f"exit status {proc.returncode}"


def uncaught_with_full_stderr(log_dir, error, status, extra=""):
    code = UNCAUGHT_FULL_STDERR.format(helper=os.environ.get("TAVRIN_TEST_HELPER_DIR", ""), error=error,
                                       extra=extra, **random_timing())
    with tempfile.NamedTemporaryFile("w", dir=log_dir, suffix=".py", delete=False) as program:
        program.write(code)
    proc = subprocess.Popen([sys.executable, program.name], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, errors="replace", cwd=this_run.folder)
    give_up = threading.Timer(10, proc.kill)
    give_up.start()
    try:
        report = proc.stdout.readline().strip()
        proc.communicate(timeout=20)  # read at last: the traceback is printed and the program ends
    except subprocess.TimeoutExpired:
        return "hung"
    finally:
        give_up.cancel()
        proc.kill()
        os.unlink(program.name)
    if report != "motor 2 off":
        return report or "motor running while the traceback waited"
    return None if proc.returncode == status else f"exit status {proc.returncode}"


def forks_under_load(log_dir, log_level, forking_thread="main thread"):
    env = {"TAVRIN_LOG_LEVEL": log_level}
    proc, _ = run_program(log_dir, FORKS.format(children=10, start=FORK_FROM[forking_thread], **random_timing()),
                          env=env)
    if proc is None:
        return "hung"
    results = proc.stdout.split()[1:]
    if proc.returncode != 0 or not results:
        return f"exit status {proc.returncode}"
    failed = [r for r in results if r != "0"]
    return f"child {failed[0]}" if failed else None


def fork_pool_under_load(log_dir):
    proc, _ = run_program(log_dir, FORK_POOL.format(**random_timing()))
    if proc is None:
        return "hung"
    return None if proc.stdout.strip() == "pool True" else f"exit status {proc.returncode}"


# name: function(log_dir) -> None, or what went wrong
CASES = {
    "KeyboardInterrupt by SIGINT": lambda d: keyboard_interrupt(
        d, "signal.signal(signal.SIGINT, signal.default_int_handler)\nos.kill(os.getpid(), signal.SIGINT)"),
    "KeyboardInterrupt raised": lambda d: keyboard_interrupt(d, "raise KeyboardInterrupt"),
    "multiprocessing fork worker ends": lambda d: worker_end(d, "fork"),
    "multiprocessing forkserver worker ends": lambda d: worker_end(d, "forkserver"),
    "uncaught ValueError, stderr full": lambda d: uncaught_with_full_stderr(
        d, "raise ValueError('the program fails')", 1),
    "KeyboardInterrupt raised, stderr full": lambda d: uncaught_with_full_stderr(
        d, "raise KeyboardInterrupt", -signal.SIGINT),
    "uncaught ValueError, stderr full, control loop": lambda d: uncaught_with_full_stderr(
        d, "raise ValueError('the program fails')", 1, CONTROL_LOOP),
    "uncaught ValueError, stderr full, thread logs": lambda d: uncaught_with_full_stderr(
        d, "raise ValueError('the program fails')", 1, LOGGING_THREAD),
    "exit, stderr a full pipe": full_stderr_exit,
    "exit, stderr a full pipe, no writer": lambda d: full_stderr_exit(d, FILLED_STDERR),
    "10 forks while threads log": lambda d: forks_under_load(d, "info"),
    "10 forks, logging off": lambda d: forks_under_load(d, "off"),
    "10 forks from a thread while threads log": lambda d: forks_under_load(d, "info", "a thread"),
    "fork pool while threads log": fork_pool_under_load,
}


def cores_kept():
    """Whether a crashed child leaves a core in its working folder for gdb to read; else says why
    not. Raises this process's core size limit (the children inherit it) as far as it may go."""
    _, hard = resource.getrlimit(resource.RLIMIT_CORE)
    if hard == 0:
        return "the core size limit is 0"
    resource.setrlimit(resource.RLIMIT_CORE, (hard, hard))
    with open("/proc/sys/kernel/core_pattern") as pattern:
        where = pattern.read().strip()
    if where.startswith("|") or "/" in where:
        return f"cores go to {where}"
    return None if shutil.which("gdb") else "gdb is not installed"


def is_core(path):
    with open(path, "rb") as file:
        return file.read(4) == b"\x7fELF"


def backtraces(folder):
    """The backtraces of every thread in each core left in `folder` (the core pattern names them)."""
    texts = []
    for core in sorted(path for path in glob.glob(os.path.join(folder, "*")) if os.path.isfile(path) and is_core(path)):
        try:
            gdb = subprocess.run(["gdb", "-batch", "-ex", "thread apply all bt", sys.executable, core],
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, errors="replace",
                                 timeout=120).stdout
            bt = "\n".join(line for line in gdb.splitlines() if line.startswith(("Program terminated", "Thread ", "#")))
        except subprocess.TimeoutExpired:
            bt = "gdb did not finish"
        texts.append(f"{os.path.basename(core)}:\n{bt}")
    return texts


def recorded(log_dir, case, *args):
    """Runs case(*args) in a folder of its own: None when it held, else what went wrong with
    the settings the run drew and the backtraces of the cores its processes left."""
    with tempfile.TemporaryDirectory(dir=log_dir) as folder:
        this_run.settings, this_run.folder = {}, folder
        failure = case(*args)
        if failure is None:
            return None
        settings = " ".join(f"{name}={value}" for name, value in this_run.settings.items())
        return "\n".join([f"{failure}  ({settings or 'nothing drawn'})", *backtraces(folder)])


def main():
    runs = int(sys.argv[1])
    helper = os.environ.get("TAVRIN_TEST_HELPER_DIR", "")
    no_cores = cores_kept()
    if no_cores:
        print(f"exit soak: no backtraces of crashed processes ({no_cores})", flush=True)
    failed_total = 0
    with tempfile.TemporaryDirectory() as log_dir, \
            concurrent.futures.ThreadPoolExecutor(max_workers=min(8, os.cpu_count() or 1)) as pool:
        jobs = {call: [pool.submit(recorded, log_dir, run_once, helper, call, log_dir) for _ in range(runs)]
                for call in CALLS}
        jobs.update({name: [pool.submit(recorded, log_dir, case, log_dir) for _ in range(runs)]
                     for name, case in CASES.items()})
        for call, futures in jobs.items():
            failures = [f for f in (future.result() for future in futures) if f]
            failed_total += len(failures)
            print(f"exit soak {call:<48} tried {runs:5d}  failed {len(failures)}", flush=True)
            for failure in failures:
                print("    " + failure.replace("\n", "\n    "), flush=True)
    return 1 if failed_total else 0


if __name__ == "__main__":
    sys.exit(main())
