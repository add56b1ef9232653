"""Draws the CSV files of a tuning run as PNG plots next to them.

    python plot_tuning.py <folder>

Reads what the tuners and examples/tune_robot wrote into the folder:
  accel_<axis>.csv, decel_<axis>.csv      drive characterisation (t,pos,vel), last trial per axis
  velocity_step_<axis>_{before,after}.csv chassis velocity step responses (t,commanded,measured)
  firmware_step_port<N>.csv               firmware velocity-PID step responses (t,target,bemf,...)
  firmware_pid_summary.csv                firmware PID results per motor
and writes characterize_<axis>.png, velocity_step_<axis>.png, firmware_step_port<N>.png and
firmware_pid_summary.png. Prints the path of every plot it writes.
"""

import csv
import pathlib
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


def save(fig, path):
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)
    print(f"  {path}")


def unit(axis):
    return "rad" if axis == "angular" else "m"


def plot_characterization(folder):
    for accel_path in sorted(folder.glob("accel_*.csv")):
        axis = accel_path.stem[len("accel_"):]
        decel_path = folder / f"decel_{axis}.csv"
        fig, (up, down) = plt.subplots(1, 2, figsize=(10, 4))
        accel = read_columns(accel_path)
        up.plot(accel.get("t", []), accel.get("vel", []), label="velocity")
        up.set_title(f"{axis}: run-up at full power")
        up.set_xlabel("time (s)")
        up.set_ylabel(f"velocity ({unit(axis)}/s)")
        if decel_path.exists():
            decel = read_columns(decel_path)
            down.plot(decel.get("t", []), decel.get("vel", []), color="tab:red", label="velocity")
        down.set_title(f"{axis}: run-down after braking")
        down.set_xlabel("time (s)")
        for ax in (up, down):
            ax.grid(True, alpha=0.3)
        save(fig, folder / f"characterize_{axis}.png")


def plot_velocity_steps(folder):
    axes = sorted({p.stem[len("velocity_step_"):].rsplit("_", 1)[0] for p in folder.glob("velocity_step_*.csv")})
    for axis in axes:
        fig, ax = plt.subplots(figsize=(8, 4))
        commanded = None
        for label, style in (("before", "tab:gray"), ("after", "tab:blue")):
            path = folder / f"velocity_step_{axis}_{label}.csv"
            if not path.exists():
                continue
            data = read_columns(path)
            ax.plot(data["t"], data["measured"], color=style, label=f"{label} tuning")
            commanded = commanded or data
        if commanded is not None:
            ax.plot(commanded["t"], commanded["commanded"], "k--", label="command")
        ax.set_title(f"chassis velocity step response, axis {axis}")
        ax.set_xlabel("time (s)")
        ax.set_ylabel("rad/s" if axis == "wz" else "m/s")
        ax.grid(True, alpha=0.3)
        ax.legend()
        save(fig, folder / f"velocity_step_{axis}.png")


def plot_firmware(folder):
    for path in sorted(folder.glob("firmware_step_port*.csv")):
        data = read_columns(path)
        names = list(data)
        if len(names) < 3:
            continue
        fig, ax = plt.subplots(figsize=(8, 4))
        ax.plot(data[names[0]], data[names[2]], label="back-EMF")
        ax.plot(data[names[0]], data[names[1]], "k--", label="target")
        ax.set_title(f"firmware velocity PID step response, {path.stem[len('firmware_step_'):]}")
        ax.set_xlabel("time (s)")
        ax.set_ylabel("back-EMF units")
        ax.grid(True, alpha=0.3)
        ax.legend()
        save(fig, folder / f"{path.stem}.png")
    summary = folder / "firmware_pid_summary.csv"
    if summary.exists():
        data = read_columns(summary)
        ports = [str(int(p)) for p in data.get("port", [])]
        if ports:
            fig, ax = plt.subplots(figsize=(6, 4))
            width = 0.35
            xs = range(len(ports))
            ax.bar([x - width / 2 for x in xs], data["baseline_ise"], width, label="baseline ISE")
            ax.bar([x + width / 2 for x in xs], data["tuned_ise"], width, label="tuned ISE")
            ax.set_xticks(list(xs), [f"port {p}" for p in ports])
            ax.set_title("firmware velocity PID: mean ISE per motor")
            ax.legend()
            save(fig, folder / "firmware_pid_summary.png")


def main(argv):
    if len(argv) != 2:
        print(f"usage: {argv[0]} <folder>", file=sys.stderr)
        return 2
    folder = pathlib.Path(argv[1])
    if not folder.is_dir():
        print(f"{argv[0]}: no folder {folder}", file=sys.stderr)
        return 1
    print(f"plots in {folder}:")
    plot_characterization(folder)
    plot_velocity_steps(folder)
    plot_firmware(folder)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
