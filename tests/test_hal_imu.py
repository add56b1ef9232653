import pytest

import tavrin.hal as hal

IMU_SOURCE = "modules/norl-platforms/mock/imu/src/MPU9250"


def near(values, expected, tol=0.1):
    return all(abs(v - e) <= tol for v, e in zip(values, expected, strict=True))


@pytest.fixture
def restore_imu_values(mock):
    yield mock
    mock.set_imu_values(0, 0, 0, 0, 0, 9.81, 0, 0, 1)


def test_read_and_yaw_rate_modes(restore_imu_values):
    mock = restore_imu_values
    imu = hal.IMU()
    accel, gyro, mag = imu.read()
    assert near(accel, (0, 0, 9.81)) and near(gyro, (0, 0, 0)) and near(mag, (0, 0, 1))
    assert imu.get_yaw_rate_axis_mode() == "world_z"

    mock.set_imu_values(1, 2, 3, 0, 0, 9.81, 0, 0, 1)
    assert near(imu.get_angular_velocity(), (1, 2, 3))
    assert imu.get_yaw_rate() == pytest.approx(3, abs=0.1)
    imu.set_yaw_rate_axis_mode("-Body X")
    assert imu.get_yaw_rate_axis_mode() == "body_x"
    assert imu.get_yaw_rate() == pytest.approx(-1, abs=0.1)
    imu.set_yaw_rate_axis_mode(mode="y")
    assert imu.get_yaw_rate() == pytest.approx(2, abs=0.1)


@pytest.mark.parametrize("text", ["roll", "--x", "body w", "\u00c4x"])
def test_bad_mode_text_raises_and_keeps_the_mode(text):
    imu = hal.IMU()
    imu.set_yaw_rate_axis_mode("-z")
    with pytest.raises(ValueError) as error:
        imu.set_yaw_rate_axis_mode(text)
    assert str(error.value) == (f"Invalid turn axis mode '{text}'. "
                                "Expected one of: [-]world_z, [-]body_x, [-]body_y, [-]body_z")
    assert imu.get_yaw_rate_axis_mode() == "body_z"
    for not_text in (3, b"-body_y", b"\xff", bytearray(b"x"), None):
        with pytest.raises(TypeError):
            imu.set_yaw_rate_axis_mode(not_text)
    assert imu.get_yaw_rate_axis_mode() == "body_z"


def test_zero_outputs_and_calibration(restore_imu_values, logs):
    restore_imu_values.set_imu_values(1, 2, 3, 4, 5, 6, 7, 8, 9)
    imu = hal.IMU()
    assert imu.get_linear_acceleration() == (0.0, 0.0, 0.0)
    assert imu.get_integrated_velocity() == (0.0, 0.0, 0.0)
    assert imu.reset_integrated_velocity() is None
    assert imu.get_heading() == 0.0
    assert imu.calibrate() is None
    assert (2, IMU_SOURCE, "[IMU Mock] Calibration complete (simulated).") in logs()


def test_second_live_imu_warns_and_works(logs):
    first = hal.IMU()
    second = hal.IMU()
    assert near(second.read()[0], first.read()[0])
    del first, second
    third = hal.IMU()  # noqa: F841  (the mark was cleared)
    assert [r for r in logs() if r[0] == 3] == [(3, IMU_SOURCE, "IMU is already initialized!")]


def test_surface():
    assert not hasattr(hal, "IIMU")
    assert not hasattr(hal.IMU, "wait_for_ready")
    assert hal.IMU.__init__.__doc__.rstrip().endswith("Create an IMU instance")
    assert "m/s\u00b2" in hal.IMU.get_linear_acceleration.__doc__
    assert "mode: str" in hal.IMU.set_yaw_rate_axis_mode.__doc__
    with pytest.raises(AttributeError):
        hal.IMU().extra = 1
