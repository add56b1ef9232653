"""tavrin.albedo: IR line sensors, their calibration and the calibration file."""
import json
import math
import os
import subprocess
import sys

import pytest

import tavrin.hal as hal
import tavrin.albedo as albedo
from conftest import run_python, run_python_bound_by_permissions

CALIBRATION_FILE = "tavron.calibration.yml"
IR_SOURCE = "modules/norl-albedo/src/IRSensor"
ROUTINE_SOURCE = "modules/norl-albedo/src/IRSensorCalibration"
STORE_SOURCE = "modules/norl-calibration-store/src/CalibrationStore"


@pytest.fixture
def workdir(tmp_path, monkeypatch):
    """The calibration file lives in the working folder: each test gets a fresh one."""
    monkeypatch.chdir(tmp_path)
    return tmp_path


def test_module_surface():
    assert albedo.__doc__ == "Python bindings for norl-albedo"
    assert issubclass(albedo.IRSensor, hal.AnalogSensor)
    with pytest.raises(TypeError):
        albedo.IRSensorCalibration()
    sensor = albedo.IRSensor(port=2)
    assert sensor.port == 2
    assert (sensor.blackThreshold, sensor.whiteThreshold) == (0.0, 0.0)
    sensor.setCalibration(900, 100)
    assert (sensor.blackThreshold, sensor.whiteThreshold) == (900.0, 100.0)
    sensor.setCalibration(white_threshold=1.5, black_threshold=2.5)
    assert (sensor.blackThreshold, sensor.whiteThreshold) == (2.5, 1.5)
    for name in ("blackThreshold", "whiteThreshold", "port", "colour"):
        with pytest.raises(AttributeError):
            setattr(sensor, name, 1.0)
    with pytest.raises(IndexError, match="Port number out of range"):
        albedo.IRSensor(6)


def test_import_before_hal_fails_with_the_unknown_base_message():
    proc = run_python("""
        try:
            import tavrin.albedo
        except ImportError as error:
            print(error)
        import tavrin.hal
        import tavrin.albedo
        print(tavrin.albedo.IRSensor.__name__)
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == [
        'generic_type: type "IRSensor" referenced unknown base type "norl::hal::analog::AnalogSensor"',
        "IRSensor",
    ]


def test_calibrate_from_readings(logs):
    sensor = albedo.IRSensor(2)
    assert sensor.calibrate([]) is False
    assert sensor.calibrate((100, 599)) is False
    assert (sensor.blackThreshold, sensor.whiteThreshold) == (0.0, 0.0)
    assert sensor.calibrate([100, 900.0]) is True
    assert (sensor.blackThreshold, sensor.whiteThreshold) == (900.0, 100.0)
    assert [(level, text) for level, source, text in logs() if source == IR_SOURCE] == [
        (3, "Calibration aborted: no values provided."),
        (3, "Calibration aborted: insufficient sensor range (499.000000)."),
        (2, "Calibration successful (port 2): whiteThreshold=100.000000, blackThreshold=900.000000, "
            "separation=800.000000, range=800.000000"),
    ]
    with pytest.raises(TypeError):
        sensor.calibrate(["dark"])


def test_classifies_the_shared_platform_reading(mock):
    sensor = albedo.IRSensor(3)
    sensor.setCalibration(800, 200)
    mock.set_analog_value(3, 1000)
    assert 900 <= hal.AnalogSensor.read(sensor) <= 1023
    assert sensor.isOnBlack() and not sensor.isOnWhite()
    assert (sensor.probabilityOfBlack(), sensor.probabilityOfWhite()) == (1.0, 0.0)
    mock.set_analog_value(3, 0)
    assert 0 <= sensor.read() < 100
    assert sensor.isOnWhite() and not sensor.isOnBlack()
    assert (sensor.probabilityOfBlack(), sensor.probabilityOfWhite()) == (0.0, 1.0)
    mock.set_analog_value(3, 512)


def test_port_registry_is_shared_with_hal(logs):
    analog = hal.AnalogSensor(4)
    ir = albedo.IRSensor(4)
    assert ("modules/norl-hal/src/Analog" , "Analog port 4 is already in use!") in [
        (source, text) for _, source, text in logs()]
    del analog, ir


def test_collect_values_reads_every_sensor_for_the_duration():
    values = albedo.IRSensorCalibration.collectValues([albedo.IRSensor(1)], durationSeconds=0.05)
    assert len(values) == 1 and 1 <= len(values[0]) <= 5
    assert all(isinstance(v, float) and 0.0 <= v <= 1023.0 for v in values[0])
    first, second = albedo.IRSensor(0), albedo.IRSensor(5)
    both = albedo.IRSensorCalibration.collectValues((first, second), 0.03)
    assert len(both) == 2 and len(both[0]) == len(both[1]) >= 1
    assert albedo.IRSensorCalibration.collectValues([], 0) == []


@pytest.mark.timeout(20)
def test_durations_below_zero_of_any_size_take_no_readings(workdir):
    sensor = albedo.IRSensor(0)
    for duration in (-1e10, -1e20, -3.4e38):
        assert albedo.IRSensorCalibration.collectValues([sensor], duration) == [[]]
        assert albedo.IRSensorCalibration.calibrateSensors([], duration) is False
        assert albedo.IRSensorCalibration.calibrateSensors([sensor], duration) is False
    assert list(workdir.iterdir()) == []


def test_calibrate_sensors_fails_on_a_flat_reading_and_stores_nothing(workdir, logs, mock):
    mock.set_analog_value(0, 512)
    sensor = albedo.IRSensor(0)
    sensor.setCalibration(2, 1)
    assert albedo.IRSensorCalibration.calibrateSensors([sensor], 0.03) is False
    assert (sensor.blackThreshold, sensor.whiteThreshold) == (2.0, 1.0)
    texts = [text for _, source, text in logs() if source in (IR_SOURCE, ROUTINE_SOURCE)]
    assert texts[0] == "Collecting Sensor Values"
    assert texts[1].startswith("Calibration aborted: insufficient sensor range (")
    assert texts[2:] == ["Retrying..."]
    assert not (workdir / CALIBRATION_FILE).exists()
    assert albedo.IRSensorCalibration.calibrateSensors([], durationSeconds=0.02) is False


def test_stored_thresholds_round_trip(workdir):
    left, right = albedo.IRSensor(0), albedo.IRSensor(1)
    left.setCalibration(5, 4)
    # Nothing stored yet: thresholds 0 and 0 are taken and stored.
    assert albedo.IRSensorCalibration.calibrateSensors([left, right], usePre=True) is True
    assert (left.blackThreshold, left.whiteThreshold) == (0.0, 0.0)
    assert (workdir / CALIBRATION_FILE).read_text() == (
        "root:\n  ir-calibration:\n"
        "    default_port0:\n      white_tresh: 0\n      black_tresh: 0\n"
        "    default_port1:\n      white_tresh: 0\n      black_tresh: 0")

    stored = ("root:\n  ir-calibration:\n"
              "    lab_port0:\n      white_tresh: 152.5\n      black_tresh: 905.25\n"
              "    lab_port1:\n      white_tresh: 148\n      black_tresh: 897.5")
    (workdir / CALIBRATION_FILE).write_text(stored)
    assert albedo.IRSensorCalibration.calibrateSensors(sensors=[left, right], durationSeconds=5.0, usePre=True,
                                                       set_name="lab") is True
    assert (left.blackThreshold, left.whiteThreshold) == (905.25, 152.5)
    assert (right.blackThreshold, right.whiteThreshold) == (897.5, 148.0)
    assert (workdir / CALIBRATION_FILE).read_text() == stored
    assert albedo.IRSensorCalibration.calibrateSensors([], usePre=True) is True


@pytest.mark.parametrize("text", ["root: [1, 2]\n", "root:\n  ir-calibration: 3\n", "root: {ir: [\n",
                                  "root:\n  ir-calibration:\n    default_port0:\n      white_tresh: x\n"])
def test_malformed_calibration_file_raises_and_is_left_alone(workdir, text):
    (workdir / CALIBRATION_FILE).write_text(text)
    with pytest.raises(RuntimeError):
        albedo.IRSensorCalibration.calibrateSensors([albedo.IRSensor(0)], usePre=True)
    assert (workdir / CALIBRATION_FILE).read_text() == text


def test_write_failure_raises_and_keeps_the_old_file(tmp_path):
    proc = run_python("""
        import resource
        import tavrin.hal, tavrin.albedo as albedo
        sensor = albedo.IRSensor(0)
        old = open("tavron.calibration.yml", "w")
        old.write("root:\\n  ir-calibration: {}\\n")
        old.close()
        resource.setrlimit(resource.RLIMIT_FSIZE, (24, resource.getrlimit(resource.RLIMIT_FSIZE)[1]))
        try:
            albedo.IRSensorCalibration.calibrateSensors([sensor], usePre=True)
        except RuntimeError as error:
            print("RuntimeError", error)
    """, cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.startswith("RuntimeError Could not write the calibration file ./tavron.calibration.yml")
    assert [p.name for p in tmp_path.iterdir()] == [CALIBRATION_FILE]
    assert (tmp_path / CALIBRATION_FILE).read_text() == "root:\n  ir-calibration: {}\n"


def test_a_stored_text_that_is_not_utf8_is_captured_with_replacement_characters(tmp_path):
    # The store logs a stored threshold's text byte for byte (here a Latin-1 "é").
    (tmp_path / CALIBRATION_FILE).write_bytes(b'root:\n  ir-calibration:\n    default_port0:\n'
                                              b'      white_tresh: "1\xe9"\n      black_tresh: 900\n')
    proc = subprocess.run([sys.executable, "-c", """if True:
        import json
        import tavrin.hal, tavrin.albedo as albedo, tavrin.foundation as foundation
        foundation.start_log_capture()
        try:
            albedo.IRSensorCalibration.calibrateSensors([albedo.IRSensor(0)], 0.0, True, "default")
        except RuntimeError:
            pass
        foundation.captured_logs()
        print(json.dumps(foundation.captured_logs()))
    """], capture_output=True, cwd=tmp_path, timeout=30)
    assert proc.returncode == 0, proc.stderr
    assert [2, STORE_SOURCE, "1\ufffd"] in json.loads(proc.stdout)
    # Standard error keeps the bytes as they were.
    assert b"[INFO] " + STORE_SOURCE.encode() + b": 1\xe9\n" in proc.stderr


READ_ONLY = 0o444
READ_ONLY_FOLDER = 0o555


@pytest.mark.parametrize("folder_mode, file_mode, refusal", [
    (READ_ONLY_FOLDER, 0o666, "the folder "),
    (0o777, READ_ONLY, "the file "),
], ids=["read-only folder", "read-only file"])
def test_stored_thresholds_are_used_from_a_place_that_cannot_be_written(tmp_path, folder_mode, file_mode, refusal):
    stored = "root:\n  ir-calibration:\n    default_port0:\n      white_tresh: 152.5\n      black_tresh: 905.25"
    place = tmp_path / "robot"
    place.mkdir()
    (place / CALIBRATION_FILE).write_text(stored)
    (place / CALIBRATION_FILE).chmod(file_mode)
    place.chmod(folder_mode)
    try:
        proc = run_python_bound_by_permissions("""
            import tavrin.hal, tavrin.albedo as albedo
            sensor = albedo.IRSensor(0)
            print(albedo.IRSensorCalibration.calibrateSensors([sensor], 0.0, True, "default"))
            print(sensor.blackThreshold, sensor.whiteThreshold)
        """, cwd=place)
    finally:
        place.chmod(0o755)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines()[-2:] == ["True", "905.25 152.5"]
    warning = ("[WARN] " + ROUTINE_SOURCE + ": Stored thresholds set; the calibration file was not rewritten: "
               "Could not write the calibration file ./tavron.calibration.yml: " + refusal)
    assert warning in proc.stderr
    assert (place / CALIBRATION_FILE).read_text() == stored
    assert [p.name for p in place.iterdir()] == [CALIBRATION_FILE]


@pytest.mark.parametrize("call", ["calibrateSensors", "collectValues"])
def test_bad_sensor_lists_and_durations_are_refused(workdir, call):
    routine = getattr(albedo.IRSensorCalibration, call)
    sensor = albedo.IRSensor(0)
    with pytest.raises(TypeError, match=r"sensors\[1\] is None"):
        routine([sensor, None], 0.0)
    for bad in ([hal.AnalogSensor(1)], "ab", sensor, [1.5]):
        with pytest.raises(TypeError):
            routine(bad, 0.0)
    for duration in (math.nan, math.inf, -math.inf, 1e12):
        with pytest.raises(ValueError, match="durationSeconds"):
            routine([sensor], duration)
    assert list(workdir.iterdir()) == []


def test_the_kill_soak_of_the_stress_run_writes_a_set_in_its_runs(tmp_path):
    script = os.path.join(os.path.dirname(__file__), os.pardir, "scripts", "stress", "calibration_soak.py")
    proc = subprocess.run([sys.executable, script, "3", str(tmp_path)], capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert " wrote " in proc.stdout and " wrote     0 " not in proc.stdout
