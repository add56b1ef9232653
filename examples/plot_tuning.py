"""Draws the CSV files of a tuning run as PNG plots next to them.

    python plot_tuning.py <folder>

Reads what the tuners and examples/tune_robot wrote into the folder:
  accel_<axis>.csv, decel_<axis>.csv      drive characterisation (t,pos,vel), last trial per axis
  velocity_step_<axis>_{before,after}.csv chassis velocity step responses (t,commanded,measured)
  firmware_step_port<N>.csv               firmware velocity-PID step responses (t,target,bemf,...)
  firmware_pid_summary.csv                firmware PID results per motor
  tune_robot.txt                          what tune_robot printed (scripts/main_job.sh keeps it):
                                          the figures the tuners derived, the drive's gains and
                                          the ISE improvement the firmware tuner requires
and writes characterize_<axis>.png, velocity_step_<axis>.png, firmware_step_port<N>.png and
firmware_pid_summary.png. Prints the path of every plot it writes.

The characterisation plots mark the top speed, acceleration and deceleration the
characteriser derived (the median over its trials) on its last trial. The step-response
plots give the drive's gains of each run and the integral of squared error (ISE) the velocity
tuner reported for its own step run with those gains, as printed, where the printout names
them; the curves drawn are tune_robot's recordings with the same gains, made after tuning.
The firmware step plots give the gains each recording ran with (tune_robot records it after
tuning, with the gains the motor kept, and names them in the file's comment line), whether
those are the tuned gains the firmware tuner accepted or the prior gains it kept, and the
mean ISE over the tuner's own validation runs with them, as firmware_pid_summary.csv has it;
where the tuner kept the prior gains although the tuned ones did better, by how much those
improved the ISE and the improvement the tuner requires, as tune_robot printed it (where the
printout does not name it, the plot says only that the improvement fell short). The firmware
summary marks the motors whose tuned gains the tuner rejected.
"""

import csv
import pathlib
import re
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402


def read_columns(path):
    with open(path, newline="") as f:
        rows = list(csv.reader(line for line in f if not line.startswith("#")))
    if not rows:
        return {}
    header, data = rows[0], rows[1:]
    columns = {name: [] for name in header}
    for row in data:
        for name, value in zip(header, row):
            try:
                columns[name].append(float(value))
            except ValueError:
                columns[name].append(value)
    return columns


def read_comment(path):
    """The key=value fields of a CSV file's comment lines (those starting with #), as texts."""
    fields = {}
    with open(path, newline="") as f:
        for line in f:
            if line.startswith("#"):
                fields.update(field.split("=", 1) for field in line[1:].split() if "=" in field)
    return fields


def save(fig, path):
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)
    print(f"  {path}")


def unit(axis):
    return "rad" if axis in ("angular", "wz") else "m"


# --- What tune_robot printed --------------------------------------------------------------

NUMBER = r"(-?[0-9.]+(?:e[-+]?[0-9]+)?)"
CHARACTERIZED = re.compile(rf"^\s+(\w+)\s+top speed {NUMBER} \S+, acceleration {NUMBER} \S+, "
                           rf"deceleration {NUMBER} ")
GAINS = re.compile(rf"(\w+) kp={NUMBER} ki={NUMBER} kd={NUMBER}")
VELOCITY_TUNED = re.compile(rf"^\s+(\w+)\s+plant .*; ISE {NUMBER} -> {NUMBER} \((accepted|kept the old gains)\)$")
FIRMWARE_REQUIRED = re.compile(rf"^\s+tuned gains are accepted where they lower the ISE by more than {NUMBER} % "
                               r"of the baseline$")


def read_report(folder):
    """The characterisation figures per axis, the velocity tuner's ISE figures per axis (the
    texts as printed: baseline, tuned, and whether it accepted the tuned gains), the drive's
    gains before and after tuning per velocity axis and the ISE improvement the firmware tuner
    requires (in percent of the baseline), as far as the printout in the folder names them."""
    report = {"characterize": {}, "ise": {}, "gains": {"before": {}, "after": {}}, "firmware_required": None}
    path = folder / "tune_robot.txt"
    if not path.exists():
        return report
    section = ""
    for line in path.read_text(encoding="utf-8", errors="replace").splitlines():
        if line.startswith("== "):
            section = line
        found = CHARACTERIZED.match(line)
        if found:
            top, accel, decel = (float(x) for x in found.groups()[1:])
            report["characterize"][found.group(1)] = {"top": top, "accel": accel, "decel": decel}
        found = VELOCITY_TUNED.match(line)
        if found and section.startswith("== chassis velocity loops"):
            axis, baseline, tuned, verdict = found.groups()
            report["ise"][axis] = {"before": baseline, "tuned": tuned, "accepted": verdict == "accepted"}
        found = FIRMWARE_REQUIRED.match(line)
        if found and section.startswith("== firmware velocity PID"):
            report["firmware_required"] = float(found.group(1))
        for label, prefix in (("after", "drive now:"), ("before", "drive before:")):
            if line.strip().startswith(prefix):
                for axis, kp, ki, kd in GAINS.findall(line):
                    report["gains"][label][axis] = (float(kp), float(ki), float(kd))
    return report


# --- Drive characterisation ---------------------------------------------------------------

def speeds(data):
    return data.get("t", []), [abs(v) for v in data.get("vel", [])]


def crossing(times, values, level):
    """The first time the curve crosses `level` (linear between samples), or None."""
    for (t0, v0), (t1, v1) in zip(zip(times, values), zip(times[1:], values[1:])):
        if (v0 - level) * (v1 - level) <= 0 and v0 != v1:
            return t0 + (level - v0) * (t1 - t0) / (v1 - v0)
    return None


def mark_slope(ax, times, values, top, slope, name, axis, color):
    """A straight line of the derived slope through the curve's half-speed point, from
    standstill to top speed."""
    middle = crossing(times, values, top / 2)
    if middle is None or slope == 0:
        return
    ends = sorted(max(0.0, middle + (v - top / 2) / slope) for v in (0.0, top))
    ax.plot(ends, [top / 2 + slope * (t - middle) for t in ends], ":", color=color, linewidth=2,
            label=f"{name} {abs(slope):.2f} {unit(axis)}/s²")


def plot_characterization(folder, report):
    for accel_path in sorted(folder.glob("accel_*.csv")):
        axis = accel_path.stem[len("accel_"):]
        decel_path = folder / f"decel_{axis}.csv"
        found = report["characterize"].get(axis)
        fig, (up, down) = plt.subplots(1, 2, figsize=(10, 4))
        times, values = speeds(read_columns(accel_path))
        up.plot(times, values, label="measured")
        up.set_title(f"{axis}: run-up at full power")
        if found:
            up.axhline(found["top"], color="k", linestyle="--", linewidth=1,
                       label=f"top speed {found['top']:.3f} {unit(axis)}/s")
            mark_slope(up, times, values, found["top"], found["accel"], "acceleration", axis, "tab:green")
        if decel_path.exists():
            times, values = speeds(read_columns(decel_path))
            down.plot(times, values, color="tab:red", label="measured")
            # The robot stops long before the recording ends: show the motion and a little more.
            moving = [t for t, v in zip(times, values) if v > 0.01 * max(values, default=0)]
            if moving:
                down.set_xlim(0, min(times[-1], max(moving[-1] * 1.5, moving[-1] + 0.05)))
            if found:
                down.axhline(found["top"], color="k", linestyle="--", linewidth=1,
                             label=f"top speed {found['top']:.3f} {unit(axis)}/s")
                mark_slope(down, times, values, found["top"], -found["decel"], "deceleration", axis, "tab:purple")
        down.set_title(f"{axis}: run-down after braking")
        for ax in (up, down):
            ax.set_xlabel("time (s)")
            ax.set_ylabel(f"speed ({unit(axis)}/s)")
            ax.set_ylim(bottom=0)
            ax.grid(True, alpha=0.3)
            ax.legend(loc="center right" if ax is up else "upper right", fontsize="small")
        if found:
            fig.suptitle(f"{axis}: the characteriser's figures (median of its trials) "
                         "over its last trial", fontsize="medium")
        save(fig, folder / f"characterize_{axis}.png")


# --- Chassis velocity steps ---------------------------------------------------------------

def gain_text(value):
    # Three significant digits, but a firmware integral gain in the thousands in full.
    return f"{value:.3g}" if abs(value) < 1000 else f"{value:.0f}"


def gains_text(gains):
    return " ".join(f"{name}={gain_text(value)}" for name, value in zip(("kp", "ki", "kd"), gains)) if gains else ""


def rejected_note(figures):
    """What the tuner measured with the gains it rejected, where it measured them."""
    return f" (tuned gains: ISE {figures['tuned']})" if float(figures["tuned"]) > 0 else ""


def step_label(label, gains, figures):
    """The legend text of one recording: its gains and the ISE the tuner reported for them."""
    parts = [gains_text(gains)]
    if figures and label == "before":
        parts.append(f"ISE {figures['before']}")
    elif figures and figures["accepted"]:
        parts.append(f"ISE {figures['tuned']}")
    elif figures:
        # The drive went back to the gains it had; the tuned gains' figure says why.
        parts.append(f"old gains kept{rejected_note(figures)}")
    return f"{label} tuning: " + ", ".join(part for part in parts if part)


def plot_velocity_steps(folder, report):
    axes = sorted({p.stem[len("velocity_step_"):].rsplit("_", 1)[0] for p in folder.glob("velocity_step_*.csv")})
    for axis in axes:
        fig, ax = plt.subplots(figsize=(8, 4))
        commanded = None
        figures = report["ise"].get(axis)
        for label, style in (("before", "tab:gray"), ("after", "tab:blue")):
            path = folder / f"velocity_step_{axis}_{label}.csv"
            if not path.exists():
                continue
            data = read_columns(path)
            ax.plot(data["t"], data["measured"], color=style,
                    label=step_label(label, report["gains"][label].get(axis), figures))
            commanded = commanded or data
        if commanded is not None:
            ax.plot(commanded["t"], commanded["commanded"], "k--", label="command")
        ax.set_title(f"chassis velocity step response, axis {axis}")
        ax.set_xlabel("time (s)")
        ax.set_ylabel(f"velocity ({unit(axis)}/s)")
        ax.grid(True, alpha=0.3)
        ax.legend(loc="lower right", fontsize="small", title_fontsize="small",
                  title="ISE: the velocity tuner's figures from its own runs" if figures else None)
        save(fig, folder / f"velocity_step_{axis}.png")


# --- Firmware velocity PIDs ---------------------------------------------------------------

def read_firmware_figures(folder):
    """The firmware tuner's mean ISE figures per port (the texts as written: baseline, tuned)
    and whether it accepted the tuned gains, from firmware_pid_summary.csv if there is one."""
    path = folder / "firmware_pid_summary.csv"
    if not path.exists():
        return {}
    with open(path, newline="") as f:
        rows = csv.DictReader(line for line in f if not line.startswith("#"))
        return {row["port"]: {"before": row["baseline_ise"], "tuned": row["tuned_ise"],
                              "accepted": row["accepted"] == "1"} for row in rows}


def percent_below(value, bound):
    """`value` (a percentage below `bound`) with one decimal, or with as many more as it takes
    not to round up to `bound`."""
    digits = 1
    while round(value, digits) >= bound and digits < 4:
        digits += 1
    return f"{value:.{digits}f}"


def kept_reason(figures, required):
    """Why the tuner kept the prior gains although the tuned ones had the lower ISE: their
    improvement fell short of the one it requires (`required`, in percent, None where the
    printout does not name it). Empty where the tuned gains did no better."""
    before, tuned = float(figures["before"]), float(figures["tuned"])
    if not 0 < tuned < before:
        return ""
    improvement = (before - tuned) * 100 / before
    if required is not None:
        shown, bound = percent_below(improvement, required), f"the required {required:g} %"
    else:
        shown, bound = f"{improvement:.1f}", "the tuner's required improvement"
    return f"\nthe tuned gains improved the ISE by only {shown} %, below {bound}"


def firmware_label(gains, figures, required):
    """The legend text of a firmware recording, made after tuning with the gains the motor
    kept: those gains, whether they are the tuned ones, and the ISE the tuner measured with them."""
    parts = [gains_text(gains)]
    if figures and figures["accepted"]:
        parts.append(f"tuned gains accepted, ISE {figures['tuned']}")
    elif figures:
        # The motor went back to its prior gains, which the tuner measured as its baseline.
        measured = f", ISE {figures['before']}" if float(figures["before"]) > 0 else ""
        parts.append(f"prior gains kept{measured}{rejected_note(figures)}{kept_reason(figures, required)}")
    shown = ", ".join(part for part in parts if part)
    return f"after tuning: {shown}" if shown else "back-EMF after tuning"


def plot_firmware(folder, report):
    figures = read_firmware_figures(folder)
    for path in sorted(folder.glob("firmware_step_port*.csv")):
        data = read_columns(path)
        names = list(data)
        if len(names) < 3:
            continue
        port = path.stem[len("firmware_step_port"):]
        comment = read_comment(path)
        active = [comment.get(f"{name}_active") for name in ("kp", "ki", "kd")]
        gains = tuple(float(gain) for gain in active) if all(active) else None
        found = figures.get(port)
        fig, ax = plt.subplots(figsize=(8, 4))
        ax.plot(data[names[0]], data[names[2]], label=firmware_label(gains, found, report["firmware_required"]))
        ax.plot(data[names[0]], data[names[1]], "k--", label="target")
        ax.set_title(f"firmware velocity PID step response, port {port}")
        ax.set_xlabel("time (s)")
        ax.set_ylabel("back-EMF units")
        ax.grid(True, alpha=0.3)
        ax.legend(loc="lower right", fontsize="small", title_fontsize="small",
                  title="ISE: the firmware tuner's means over its own validation runs" if found else None)
        save(fig, folder / f"{path.stem}.png")
    summary = folder / "firmware_pid_summary.csv"
    if summary.exists():
        plot_firmware_summary(read_columns(summary), folder / "firmware_pid_summary.png")


def plot_firmware_summary(data, path):
    """Baseline and tuned mean ISE per motor as the tuner wrote them; the tuned bar of a
    motor whose gains the tuner rejected is hatched and its port says so."""
    ports = [str(int(p)) for p in data.get("port", [])]
    if not ports:
        return
    accepted = [bool(a) for a in data["accepted"]]
    fig, ax = plt.subplots(figsize=(7.5, 4))
    width = 0.35
    xs = range(len(ports))
    ax.bar([x - width / 2 for x in xs], data["baseline_ise"], width, color="tab:blue", label="baseline ISE")
    for kept, label, style in ((True, "tuned ISE, gains accepted", {"color": "tab:orange"}),
                               (False, "tuned ISE, gains rejected\n(prior gains kept)",
                                {"color": "white", "edgecolor": "tab:orange", "hatch": "//"})):
        chosen = [x for x in xs if accepted[x] == kept]
        if chosen:
            ax.bar([x + width / 2 for x in chosen], [data["tuned_ise"][x] for x in chosen], width, label=label,
                   **style)
    ax.set_xticks(list(xs), [f"port {p}" + ("" if ok else "\nrejected") for p, ok in zip(ports, accepted)])
    ax.set_title("firmware velocity PID: mean ISE per motor")
    # Beside the axes, where it hides no bar.
    ax.legend(loc="upper left", bbox_to_anchor=(1.02, 1.0), fontsize="small")
    save(fig, path)


def main(argv):
    if len(argv) != 2:
        print(f"usage: {argv[0]} <folder>", file=sys.stderr)
        return 2
    folder = pathlib.Path(argv[1])
    if not folder.is_dir():
        print(f"{argv[0]}: no folder {folder}", file=sys.stderr)
        return 1
    print(f"plots in {folder}:")
    report = read_report(folder)
    plot_characterization(folder, report)
    plot_velocity_steps(folder, report)
    plot_firmware(folder, report)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
