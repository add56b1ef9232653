"""examples/plot_tuning.py on a small folder of a tuning run: the figures it writes on the plots
are those tune_robot printed, and its legends hide no data. Also on a folder tune_robot itself
wrote, so its printout and the script's reading of it cannot drift apart."""

import csv
import importlib.util
import pathlib
import re
import subprocess

import pytest

pytest.importorskip("matplotlib")
import matplotlib.pyplot as plt  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parent.parent
SCRIPT = ROOT / "examples" / "plot_tuning.py"
TUNE_ROBOT = ROOT / "build" / "cpp" / "tune_robot"

# What tune_robot prints of the velocity tuning: vx accepted, wz kept the old gains.
PRINTOUT = """\
== drive characterisation (ran: yes)
  forward  top speed 0.837 m/s, acceleration 4.84 m/s^2, deceleration 5.88 m/s^2
== chassis velocity loops (ran: yes)
  vx  plant inflection Ks=0.930 Tu=0.022 s Tg=0.057 s; kp=0.821 ki=8.610 kd=0.0092; ISE 0.00954 -> 0.00763 (accepted)
  wz  plant inflection Ks=0.928 Tu=0.018 s Tg=0.051 s; kp=0.908 ki=10.766 kd=0.0082; ISE 1.54062 -> 1.61000 (kept the old gains)
  drive before: vx kp=0.500 ki=0.000 kd=0.0000, wz kp=0.500 ki=0.000 kd=0.0000
  drive now: vx kp=0.821 ki=8.610 kd=0.0092, wz kp=0.500 ki=0.000 kd=0.0000
"""

# A recording after tuning is a run of its own: its error is not the tuner's figure.
STEP_CSV = "t,commanded,measured\n0,0.4,0\n0.01,0.4,0.2\n0.02,0.4,0.4\n"

# Port 1's bars stand as high as port 0's, at the right where a legend would go by default.
SUMMARY_CSV = """\
port,accepted,plant_method,Ks,Tu,Tg,kp,ki,kd,baseline_ise,tuned_ise
0,1,inflection,0.314,0.001,0.0839236,160.364,1146.5,0.0801818,33.1383,30.5283
1,0,inflection,0.313619,0.001,0.0794862,152.069,1147.89,0.0760345,33.3225,33.8242
"""


# What tune_robot records of each motor after the firmware tuning, with the gains it kept
# named in the comment line: port 0 the tuned ones, port 1 its prior ones.
FIRMWARE_STEP_CSV = {
    0: "# motor_port=0 bemf_target=11 duration_s=5 sample_hz=200 kp_active=160.364 ki_active=1146.5 "
       "kd_active=0.0801818 has_imu=0\nt,target,this_motor_bemf\n0,11,0\n0.005,11,6\n0.01,11,10\n",
    1: "# motor_port=1 bemf_target=11 duration_s=5 sample_hz=200 kp_active=0.3 ki_active=2 kd_active=0 "
       "has_imu=0\nt,target,this_motor_bemf\n0,11,0\n0.005,11,5\n0.01,11,9\n",
}


@pytest.fixture
def plotted(tmp_path, monkeypatch):
    """Runs the script's plotting on the folder and returns its figures by file name, drawn
    but not saved."""
    (tmp_path / "tune_robot.txt").write_text(PRINTOUT)
    for axis in ("vx", "wz"):
        for label in ("before", "after"):
            (tmp_path / f"velocity_step_{axis}_{label}.csv").write_text(STEP_CSV)
    (tmp_path / "firmware_pid_summary.csv").write_text(SUMMARY_CSV)
    for port, text in FIRMWARE_STEP_CSV.items():
        (tmp_path / f"firmware_step_port{port}.csv").write_text(text)
    yield draw(tmp_path, monkeypatch)
    plt.close("all")


def draw(folder, monkeypatch):
    spec = importlib.util.spec_from_file_location("plot_tuning", SCRIPT)
    script = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(script)
    figures = {}

    def keep(fig, path):
        fig.tight_layout()
        fig.canvas.draw()
        figures[pathlib.Path(path).name] = fig

    monkeypatch.setattr(script, "save", keep)
    assert script.main(["plot_tuning.py", str(folder)]) == 0
    return figures


@pytest.mark.parametrize(
    "plot, line",
    [
        ("velocity_step_vx.png", "before tuning: kp=0.5 ki=0 kd=0, ISE 0.00954"),
        ("velocity_step_vx.png", "after tuning: kp=0.821 ki=8.61 kd=0.0092, ISE 0.00763"),
        ("velocity_step_wz.png", "before tuning: kp=0.5 ki=0 kd=0, ISE 1.54062"),
        ("velocity_step_wz.png", "after tuning: kp=0.5 ki=0 kd=0, old gains kept (tuned gains: ISE 1.61000)"),
        ("firmware_step_port0.png", "after tuning: kp=160 ki=1146 kd=0.0802, tuned gains accepted, ISE 30.5283"),
        ("firmware_step_port1.png",
         "after tuning: kp=0.3 ki=2 kd=0, prior gains kept, ISE 33.3225 (tuned gains: ISE 33.8242)"),
    ],
)
def test_step_plots_give_the_gains_and_the_ise_the_tuner_reported(plotted, plot, line):
    legend = plotted[plot].axes[0].get_legend()
    assert line in [text.get_text() for text in legend.get_texts()]


# What tune_robot prints of the firmware tuning: the section's head, and the improvement the
# tuner requires.
FIRMWARE_SECTION = "== firmware velocity PID (ran: yes)\n"
REQUIRED_LINE = "  tuned gains are accepted where they lower the ISE by more than {} % of the baseline\n"


# Motor 1 kept its prior gains although the tuned ones had the lower ISE: their improvement fell
# short of the one the tuner requires, as tune_robot printed it (a printout that does not name
# it leaves the figure out).
@pytest.mark.parametrize(
    "ise, printout, reason",
    [
        ("33.1383,32.1102", FIRMWARE_SECTION + REQUIRED_LINE.format(5),
         "the tuned gains improved the ISE by only 3.1 %, below the required 5 %"),
        ("100,98.04", FIRMWARE_SECTION + REQUIRED_LINE.format(2),
         "the tuned gains improved the ISE by only 1.96 %, below the required 2 %"),
        ("33.1383,32.1102", FIRMWARE_SECTION,
         "the tuned gains improved the ISE by only 3.1 %, below the tuner's required improvement"),
        ("33.1383,32.1102", None,
         "the tuned gains improved the ISE by only 3.1 %, below the tuner's required improvement"),
    ],
    ids=["printed", "rounds-to-the-required", "not-printed", "no-printout"],
)
def test_firmware_step_plot_says_why_the_prior_gains_were_kept_although_the_tuned_did_better(
        tmp_path, monkeypatch, ise, printout, reason):
    if printout is not None:
        (tmp_path / "tune_robot.txt").write_text(printout)
    summary = SUMMARY_CSV.splitlines()[0] + f"\n1,0,inflection,0.3136,0.001,0.0795,152.069,1147.89,0.076,{ise}\n"
    (tmp_path / "firmware_pid_summary.csv").write_text(summary)
    (tmp_path / "firmware_step_port1.csv").write_text(FIRMWARE_STEP_CSV[1])
    try:
        legend = draw(tmp_path, monkeypatch)["firmware_step_port1.png"].axes[0].get_legend()
        labels = [text.get_text() for text in legend.get_texts()]
    finally:
        plt.close("all")
    before, tuned = ise.split(",")
    assert labels[0] == (f"after tuning: kp=0.3 ki=2 kd=0, prior gains kept, ISE {before} (tuned gains: ISE {tuned})"
                         f"\n{reason}")


def test_firmware_summary_names_the_rejected_motors(plotted):
    ax = plotted["firmware_pid_summary.png"].axes[0]
    assert [label.get_text() for label in ax.get_xticklabels()] == ["port 0", "port 1\nrejected"]
    hatched = [bar.get_x() + bar.get_width() / 2 for bar in ax.patches if bar.get_hatch()]
    assert len(hatched) == 1 and hatched[0] > 1  # the tuned bar of port 1 (at x = 1 + width / 2)


def test_firmware_summary_legend_hides_no_bar(plotted):
    ax = plotted["firmware_pid_summary.png"].axes[0]
    legend = ax.get_legend().get_window_extent()
    assert ax.patches
    assert not any(legend.overlaps(bar.get_window_extent()) for bar in ax.patches)


# A velocity tuner's line as tune_robot prints it: axis, baseline ISE, tuned ISE, verdict.
PRINTED_ISE = re.compile(r"^ +(vx|wz) +plant .*ISE (\S+) -> (\S+) \((.+)\)$", re.MULTILINE)


@pytest.fixture(params=[False, True], ids=["default", "firmware-pid"])
def tuned(request, tmp_path, monkeypatch):
    """Runs tune_robot on the simulated clock into a folder, keeps its printout there as
    scripts/main_job.sh does, and draws the folder. Returns the printout, the figures by file
    name and whether the firmware PIDs were tuned."""
    if not TUNE_ROBOT.exists():
        pytest.skip(f"{TUNE_ROBOT} is not built (scripts/test.sh builds it)")
    firmware = request.param
    run = subprocess.run([TUNE_ROBOT, ROOT / "examples" / "tuning_hall.ftmap.json", tmp_path]
                         + (["--firmware-pid"] if firmware else []), capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    (tmp_path / "tune_robot.txt").write_text(run.stdout)
    yield run.stdout, draw(tmp_path, monkeypatch), firmware
    plt.close("all")


def test_step_plots_of_a_real_run_give_the_ise_tune_robot_printed(tuned):
    printout, figures, _ = tuned
    printed = {axis: ise for axis, *ise in PRINTED_ISE.findall(printout)}
    assert printed.keys() == {"vx", "wz"}, printout
    for axis, (before, after, verdict) in printed.items():
        legend = figures[f"velocity_step_{axis}.png"].axes[0].get_legend()
        labels = [text.get_text() for text in legend.get_texts()]
        kept = verdict != "accepted"
        ends = {"before tuning:": f", ISE {before}",
                "after tuning:": f", old gains kept (tuned gains: ISE {after})" if kept else f", ISE {after}"}
        for start, end in ends.items():
            assert any(label.startswith(start) and label.endswith(end) for label in labels), (axis, end, labels)


# A firmware tuner's line as tune_robot prints it: port, tuned gains, verdict.
PRINTED_FIRMWARE = re.compile(r"^ +motor (\d+): plant .*; kp=(\S+) ki=(\S+) kd=(\S+); ISE .*\((.+)\)$",
                              re.MULTILINE)
LABELLED_GAINS = re.compile(r"kp=(\S+) ki=(\S+) kd=(\S+),")
KEPT_REASON = re.compile(r"the tuned gains improved the ISE by only (\S+) %, below the required (\S+) %")
PRINTED_REQUIRED = re.compile(r"^ +tuned gains are accepted where they lower the ISE by more than (\S+) % "
                              r"of the baseline$", re.MULTILINE)


def test_firmware_step_plots_of_a_real_run_give_the_kept_gains_and_the_ise_the_tuner_wrote(tuned, tmp_path):
    printout, figures, _ = tuned
    printed = {port: (tuple(float(g) for g in gains), verdict)
               for port, *gains, verdict in PRINTED_FIRMWARE.findall(printout)}
    assert {name for name in figures if name.startswith("firmware_step_")} == {
        f"firmware_step_port{port}.png" for port in printed}
    summary = tmp_path / "firmware_pid_summary.csv"
    written = {row["port"]: row for row in csv.DictReader(summary.read_text().splitlines())} if printed else {}
    # The improvement the tuner requires is printed where it ran, and it is the one it applied.
    required = [float(figure) for figure in PRINTED_REQUIRED.findall(printout)]
    assert len(required) == (1 if printed else 0), printout
    for port, (tuned_gains, verdict) in printed.items():
        with open(tmp_path / f"firmware_step_port{port}.csv") as f:
            comment = dict(field.split("=") for field in f.readline()[1:].split())
        recorded = tuple(float(comment[f"{name}_active"]) for name in ("kp", "ki", "kd"))
        # The recording ran with the gains the tuner kept: the tuned ones only where it accepted them.
        assert (recorded == pytest.approx(tuned_gains, rel=1e-3, abs=1e-3)) == (verdict == "accepted"), comment
        ax = figures[f"firmware_step_port{port}.png"].axes[0]
        [label] = [text.get_text() for text in ax.get_legend().get_texts() if text.get_text() != "target"]
        row = written[port]
        baseline, tuned_ise = float(row["baseline_ise"]), float(row["tuned_ise"])
        assert (0 < tuned_ise < (1 - required[0] / 100) * baseline) == (verdict == "accepted"), (row, required)
        end = (f", tuned gains accepted, ISE {row['tuned_ise']}" if verdict == "accepted" else
               f", prior gains kept, ISE {row['baseline_ise']} (tuned gains: ISE {row['tuned_ise']})")
        first, *why = label.split("\n")
        shown = LABELLED_GAINS.search(first)
        assert first.endswith(end) and shown, (label, end)
        # Prior gains kept although the tuned ones did better: the improvement fell short of the
        # one the tuner requires, as tune_robot printed it.
        if verdict != "accepted" and 0 < tuned_ise < baseline:
            found = KEPT_REASON.fullmatch("\n".join(why))
            assert found, label
            assert float(found[1]) == pytest.approx((baseline - tuned_ise) * 100 / baseline, abs=0.05)
            assert float(found[2]) == required[0]
            assert float(found[1]) < float(found[2])
        else:
            assert not why, label
        assert tuple(float(g) for g in shown.groups()) == pytest.approx(recorded, rel=5e-3), label
        # The legend sits clear of the recorded curve.
        curve = ax.lines[0]
        legend = ax.get_legend().get_window_extent()
        points = ax.transData.transform(curve.get_xydata())
        assert not any(legend.contains(x, y) for x, y in points), label


def test_firmware_summary_of_a_real_run_is_drawn_when_the_firmware_pids_were_tuned(tuned):
    _, figures, firmware = tuned
    assert ("firmware_pid_summary.png" in figures) == firmware
