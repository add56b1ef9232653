"""Runs every benchmark and prints one table of ratios, each against a baseline timed in
the same run (no absolute time is a target on these noisy machines).

    python benchmarks/bench.py <benchmark build folder>

Rows:
- the native benchmark programs listed in <build>/benchmarks.txt (Google Benchmark,
  rows named "ratio/<row>/baseline" and "ratio/<row>/subject", see benchmarks/ratio.hpp);
- per-call costs of the bindings against the bare methods of the same signatures in
  _tavrin_bare (built in <build> with the flags of the package's modules);
- process start and exit, and idle wake-ups, of the installed package.

scripts/bench.sh builds everything and calls this script.
"""

import json
import os
import statistics
import subprocess
import sys
import time
import timeit

CALL_GOAL = 1.25
CALL_PROCESSES = 3
CALL_ROUNDS = 60
CALLS_PER_ROUND = 50_000
PROCESS_RUNS = 11
IDLE_WINDOW_S = 2.0
HEARTBEAT_WAKEUPS_PER_S = 10


class Row:
    def __init__(self, what, value, baseline, unit, goal_ratio=None, goal_text="-", within=None):
        self.within = within  # a row held to |ratio - 1| <= within instead of a goal ratio
        self.what = what
        self.value = value
        self.baseline = baseline
        self.unit = unit
        self.ratio = value / baseline if unit != "/s" and baseline else None
        self.goal_ratio = goal_ratio
        self.goal_text = goal_text

    def verdict(self):
        """A ratio row is held to its goal ratio, a wake-up row to its count."""
        if self.within is not None:
            return "at goal" if abs(self.ratio - 1.0) <= self.within else "over"
        if self.goal_ratio is None:
            return ""
        compared = self.ratio if self.ratio is not None else self.value
        return "at goal" if compared <= self.goal_ratio else "over"


def fmt(value, unit):
    if value is None:
        return "-"
    if unit == "ns":
        for scale, name in ((1e6, "ms"), (1e3, "us")):
            if value >= scale:
                return f"{value / scale:.3g} {name}"
        return f"{value:.1f} ns"
    if unit == "ms":
        return f"{value:.1f} ms"
    return f"{value:.0f}{unit}"


# --- Native benchmarks -------------------------------------------------------------------

def to_ns(value, unit):
    return value * {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}[unit]


def native_rows(build):
    listing = os.path.join(build, "benchmarks.txt")
    with open(listing, encoding="utf-8") as f:
        programs = [line.strip() for line in f if line.strip()]
    rows = []
    for program in programs:
        out = subprocess.run(
            [program, "--benchmark_format=json", "--benchmark_repetitions=5", "--benchmark_filter=^ratio/"],
            check=True, capture_output=True, text=True).stdout
        if not out.strip():  # a program with engine figures only
            continue
        pairs = {}
        for b in json.loads(out)["benchmarks"]:
            if b.get("run_type") != "iteration":
                continue
            if b.get("error_occurred"):
                print(f"bench: {b['name']} of {program}: {b.get('error_message')}", file=sys.stderr)
                continue
            name = b["run_name"].removesuffix("/real_time")
            row, _, role = name[len("ratio/"):].rpartition("/")
            entry = pairs.setdefault(row, {"baseline": [], "subject": []})
            entry.setdefault(role, []).append(to_ns(b["real_time"], b["time_unit"]))
            if role == "subject" and b.get("label", "").startswith("goal "):
                entry["goal"] = b["label"][len("goal "):]
        for row, entry in pairs.items():
            if not entry["baseline"] or not entry["subject"]:
                print(f"bench: row {row!r} of {program} lacks its baseline or subject", file=sys.stderr)
                continue
            goal_text = entry.get("goal", "-")
            rows.append(Row(row, statistics.median(entry["subject"]), statistics.median(entry["baseline"]), "ns",
                            parse_ratio(goal_text), goal_text))
    return rows


def engine_rows(build):
    """The tuning engine's figures: its sampler in real time, and whole runs on the
    simulated clock against the robot time they stand for."""
    program = os.path.join(build, "bench_autotune")
    out = subprocess.run([program, "--benchmark_format=json", "--benchmark_filter=^BM_"],
                         check=True, capture_output=True, text=True).stdout
    runs = {b["run_name"].removesuffix("/real_time").split("/")[0]: b for b in json.loads(out)["benchmarks"]}
    rows = []
    sampler = runs.get("BM_SamplerRealTime")
    if sampler:
        expected = sampler["samples"] / sampler["samples_vs_expected"]
        rows.append(Row("sampler at 500 Hz for 2 s: samples against rate x duration", sampler["samples"], expected,
                        "", goal_text="within 1 %", within=0.01))
        rows.append(Row("sampler lateness p99 against 1 ms (p50 {:.0f} us; missed deadlines: {:g})".format(
                            sampler["late_p50_us"], sampler["missed"]),
                        sampler["late_p99_us"] * 1e3, 1e6, "ns", 1.0, "under 1x"))
    for name, what in (("BM_CharacterizeSimulated", "characterisation of both axes on the simulated clock"),
                       ("BM_TuneAllSimulated", "default tune_all on the simulated clock")):
        run = runs.get(name)
        if run:
            rows.append(Row(what + ": real time against robot time", to_ns(run["real_time"], run["time_unit"]),
                            run["simulated_s"] * 1e9, "ns", 1 / 50, "1/50x (50 times faster)"))
    return rows


def parse_ratio(text):
    text = text.strip().lstrip("<").strip()
    if text.endswith("x"):
        try:
            return float(text[:-1])
        except ValueError:
            return None
    return None


# --- Per-call costs of the bindings ------------------------------------------------------

def per_call_ns(stmt, names):
    return timeit.Timer(stmt, globals=names).timeit(CALLS_PER_ROUND) / CALLS_PER_ROUND * 1e9


def call_times(build):
    """[(row name, real ns per call, bare ns per call)] measured in this process."""
    sys.path.insert(0, build)
    import tavrin.foundation as foundation
    foundation.set_log_level("warn")
    import tavrin.hal as hal
    import tavrin.tandem as tandem
    import _tavrin_bare as bare

    left, right, motor = hal.Motor(0), hal.Motor(1, inverted=True), hal.Motor(2)
    real = {
        "analog": hal.AnalogSensor(0), "digital": hal.DigitalSensor(0), "imu": hal.IMU(), "motor": motor,
        "kin": tandem.DifferentialKinematics(left, right, 0.15, 0.03),
        "cmd": foundation.ChassisVelocity(0.3, 0.0, 0.5),
    }
    baseline = {
        "analog": bare.AnalogSensor(), "digital": bare.DigitalSensor(), "imu": bare.IMU(), "motor": bare.Motor(),
        "kin": bare.DifferentialKinematics(), "cmd": real["cmd"],
    }
    # (row, method, arguments); every row's goal is CALL_GOAL. The methods are bound
    # beforehand, so the loop adds as little as it can to either side.
    cases = [
        ("AnalogSensor.read", "analog", "read", ""),
        ("IMU.get_yaw_rate", "imu", "get_yaw_rate", ""),
        ("DifferentialKinematics.apply_command", "kin", "apply_command", "cmd, 0.02"),
        ("Motor.set_speed", "motor", "set_speed", "30"),
        ("Motor.get_bemf", "motor", "get_bemf", ""),
        ("DigitalSensor.read", "digital", "read", ""),
    ]
    times = []
    for name, obj, method, args in cases:
        stmt = f"f({args})"
        real_names = {"f": getattr(real[obj], method), "cmd": real["cmd"]}
        bare_names = {"f": getattr(baseline[obj], method), "cmd": baseline["cmd"]}
        per_call_ns(stmt, real_names)  # warm-up: caches, branch history, first-call set-up
        per_call_ns(stmt, bare_names)
        real_times, bare_times = [], []
        for _ in range(CALL_ROUNDS):  # interleaved, so both sides see the same machine load
            real_times.append(per_call_ns(stmt, real_names))
            bare_times.append(per_call_ns(stmt, bare_names))
        times.append((name, min(real_times), min(bare_times)))
    real["kin"].hard_stop()
    motor.off()
    return times


def call_rows(build):
    """The best figures of CALL_PROCESSES fresh processes: one process can land on a busy
    core or an unlucky memory layout for its whole life."""
    runs = []
    for _ in range(CALL_PROCESSES):
        out = subprocess.run([sys.executable, __file__, "--call-times", build],
                             check=True, capture_output=True, text=True).stdout
        runs.append(json.loads(out))
    rows = []
    for i, (name, _, _) in enumerate(runs[0]):
        rows.append(Row(f"{name} against a bare method of the same signature",
                        min(run[i][1] for run in runs), min(run[i][2] for run in runs), "ns",
                        CALL_GOAL, f"{CALL_GOAL:g}x"))
    return rows


# --- Processes ---------------------------------------------------------------------------

def process_seconds(code):
    start = time.perf_counter()
    subprocess.run([sys.executable, "-c", code], check=True)
    return time.perf_counter() - start


def exit_row():
    package, empty = [], []
    for _ in range(PROCESS_RUNS):
        package.append(process_seconds("import tavrin.hal"))
        empty.append(process_seconds("pass"))
    return Row('python -c "import tavrin.hal" against python -c pass (start to exit)',
               statistics.median(package) * 1e3, statistics.median(empty) * 1e3, "ms", 2.0, "<2x")


def context_switches(pid):
    """Voluntary plus involuntary context switches of every thread of the process."""
    total = 0
    task_dir = f"/proc/{pid}/task"
    for tid in os.listdir(task_dir):
        try:
            with open(f"{task_dir}/{tid}/status", encoding="ascii") as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                        total += int(line.split()[1])
        except FileNotFoundError:  # a thread that ended meanwhile
            pass
    return total


def idle_wakeups_per_second(imports):
    code = f"{imports}\nimport sys, time\nprint('ready', flush=True)\ntime.sleep(600)"
    proc = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, text=True)
    try:
        if proc.stdout.readline() != "ready\n":
            raise RuntimeError(f"the idle process ({imports}) did not start")
        time.sleep(0.3)  # let the daemons settle
        before, t0 = context_switches(proc.pid), time.perf_counter()
        time.sleep(IDLE_WINDOW_S)
        after, t1 = context_switches(proc.pid), time.perf_counter()
        return (after - before) / (t1 - t0)
    finally:
        proc.kill()
        proc.wait()


def idle_row():
    package = idle_wakeups_per_second("import tavrin.tandem")
    empty = idle_wakeups_per_second("pass")
    # Goal: the heartbeat's beats and nothing else (one more for the window's edges).
    return Row("idle `import tavrin.tandem` process: wake-ups per second (against an idle python)",
               package, empty, "/s", HEARTBEAT_WAKEUPS_PER_S + 1, f"{HEARTBEAT_WAKEUPS_PER_S}/s (the heartbeat)")


# --- The table ---------------------------------------------------------------------------

def print_table(rows):
    header = ("what", "measured", "baseline", "ratio", "goal", "")
    lines = []
    for r in rows:
        if r.ratio is None:
            ratio_text = "-"
        elif 0 < r.ratio < 0.01:
            ratio_text = f"1/{1 / r.ratio:.0f}x"
        else:
            ratio_text = f"{r.ratio:.2f}x"
        lines.append((r.what, fmt(r.value, r.unit), fmt(r.baseline, r.unit), ratio_text, r.goal_text, r.verdict()))
    widths = [max(len(str(x[i])) for x in [header] + lines) for i in range(len(header))]
    def out(cells):
        print("| " + " | ".join(str(c).ljust(w) for c, w in zip(cells, widths)) + " |")
    out(header)
    print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    for line in lines:
        out(line)


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--call-times":  # one process of call_rows
        print(json.dumps(call_times(sys.argv[2])))
        return
    if len(sys.argv) != 2:
        sys.exit("usage: bench.py <benchmark build folder>")
    build = os.path.abspath(sys.argv[1])
    os.environ.setdefault("TAVRIN_LOG_LEVEL", "warn")
    print("bench: binding calls ...", file=sys.stderr, flush=True)
    rows = call_rows(build)
    print("bench: processes ...", file=sys.stderr, flush=True)
    rows += [exit_row(), idle_row()]
    print("bench: native benchmarks ...", file=sys.stderr, flush=True)
    rows += native_rows(build)
    rows += engine_rows(build)
    print_table(rows)


if __name__ == "__main__":
    main()
