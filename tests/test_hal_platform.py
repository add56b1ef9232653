import gc
import math

import pytest

import tavrin.foundation as foundation
import tavrin.hal as hal

platform = hal.platform
Platform = platform.Platform
Component = platform.Component

SOURCE = "modules/norl-hal/src/Platform"
FORCED = "<ComponentStatus imu ok=False detail='mock: forced failure'>"


@pytest.fixture(autouse=True)
def no_forced_failures():
    Platform.clear_mock_probe_failures()
    yield
    Platform.clear_mock_probe_failures()


def options(**fields):
    opts = platform.ProbeOptions()
    for name, value in fields.items():
        setattr(opts, name, value)
    return opts


def test_submodule_and_registration():
    assert platform.__name__ == "tavrin.hal.platform"
    assert platform.__doc__ == "Hardware health-check API"
    assert platform.ProbeFailedError.__module__ == "tavrin.hal.platform"
    assert issubclass(platform.ProbeFailedError, RuntimeError)
    # Members are exported and compare only with members of their own enumeration.
    assert platform.IMU is Component.IMU and platform.MOTORS is Component.MOTORS
    assert [int(c) for c in (Component.STM32_BRIDGE, Component.IMU, Component.MOTORS)] == [0, 1, 2]
    assert Component.IMU != 1 and Component.IMU == Component.IMU
    for cls in (Platform, platform.ProbeResult, platform.ComponentStatus):
        with pytest.raises(TypeError):
            cls()


def test_probe_options_defaults_and_independence():
    a, b = platform.ProbeOptions(), platform.ProbeOptions()
    fields = ("stm32_timeout_ms", "imu_timeout_ms", "motor_timeout_ms", "require_stm32", "require_imu",
              "require_motors")
    assert [getattr(a, f) for f in fields] == [1500, 1500, 500, True, True, False]
    a.require_motors = True
    assert b.require_motors is False
    with pytest.raises(TypeError):
        a.imu_timeout_ms = "long"


def test_healthy_probe_and_its_texts(logs):
    result = Platform.probe()
    assert result and result.ok
    assert repr(result) == result.summary() == (
        "Platform probe: OK\n"
        "  - stm32_bridge: ok (mock: ok)\n"
        "  - imu: ok (mock: ok)\n"
        "  - motors: ok (mock: ok)\n")
    assert [repr(c) for c in result.components][1] == "<ComponentStatus imu ok=True detail='mock: ok'>"
    assert result.failed_components() == []
    assert Platform.require_healthy() is None
    assert logs()[-1] == (2, SOURCE, "[Platform] probe ok (3 components)")


@pytest.mark.parametrize("component, opts, ok", [
    (Component.IMU, {}, False),
    (Component.STM32_BRIDGE, {}, False),
    (platform.MOTORS, {}, True),                      # not required by default
    (Component.MOTORS, {"require_motors": True}, False),
    (Component.IMU, {"require_imu": False}, True),
])
def test_forced_failures(component, opts, ok):
    Platform.set_mock_probe_failure(component, True)
    result = Platform.probe(options(**opts))
    assert result.ok is ok and bool(result) is ok
    assert result.summary().splitlines()[0] == ("Platform probe: OK" if ok else "Platform probe: FAILED")
    failed = result.failed_components()
    assert [c.component for c in failed] == [component]
    assert failed[0].ok is False and failed[0].detail == "mock: forced failure"
    if ok:
        assert Platform.require_healthy(options(**opts)) is None
    else:
        with pytest.raises(platform.ProbeFailedError) as err:
            Platform.require_healthy(options(**opts))
        assert str(err.value) == result.summary()
    Platform.set_mock_probe_failure(component, False)
    assert Platform.probe(options(**opts)).ok


def test_require_healthy_raises_a_runtime_error_after_logging(logs):
    Platform.set_mock_probe_failure(Component.IMU, True)
    with pytest.raises(RuntimeError) as err:
        Platform.require_healthy()
    assert type(err.value) is platform.ProbeFailedError
    assert str(err.value).startswith("Platform probe: FAILED\n")
    assert logs()[-1] == (4, SOURCE, "[Platform] probe failed:\n" + str(err.value))
    assert repr(Platform.probe().failed_components()[0]) == FORCED
    Platform.clear_mock_probe_failures()
    assert Platform.probe().failed_components() == []


def test_component_entries_keep_their_result_alive():
    Platform.set_mock_probe_failure(Component.IMU, True)
    entry = Platform.probe().components[1]
    gc.collect()
    assert repr(entry) == FORCED
    assert entry.component == Component.IMU
    with pytest.raises(AttributeError):
        entry.ok = True


def test_create_odometry_reads_the_simulated_world(mock):
    import tavrin.tandem as tandem

    left, right = hal.Motor(0), hal.Motor(1)
    kin = tandem.DifferentialKinematics(left, right, 0.15, 0.03)
    odo = Platform.create_odometry(kin)
    assert type(odo) is hal.IOdometry
    assert "Construct the platform-canonical odometry implementation." in Platform.create_odometry.__doc__
    del kin, left, right
    try:
        mock.attach_world(10.0, 20.0, math.pi / 2)
        mock.set_world_pose(-30.0, 50.0, math.pi / 2)  # 30 cm ahead, 40 cm to the left
        pose = odo.get_pose()
        assert isinstance(pose, foundation.Pose)
        assert (pose.x, pose.y, pose.theta) == pytest.approx((0.3, 0.4, 0.0), abs=1e-5)
        assert odo.get_distance_from_origin().straight_line == pytest.approx(0.5, abs=1e-6)
        odo.reset()
        assert odo.get_pose().x == 0.0
        assert odo.get_absolute_heading() == pytest.approx(math.pi / 2)
    finally:
        mock.detach_world()
    assert odo.get_pose().x == 0.0  # no world: zeros

    for not_kinematics in (None, hal.Motor(2)):
        with pytest.raises(TypeError):
            Platform.create_odometry(not_kinematics)


def test_create_odometry_keeps_the_kinematics_and_its_motors_alive():
    import weakref

    import tavrin.tandem as tandem

    left, right = hal.Motor(0), hal.Motor(1)
    kin = tandem.DifferentialKinematics(left, right, 0.15, 0.03)
    refs = [weakref.ref(obj) for obj in (kin, left, right)]
    odo = Platform.create_odometry(kin)
    del kin, left, right
    gc.collect()
    assert all(ref() is not None for ref in refs)
    refs[0]().apply_command(foundation.ChassisVelocity(), 0.01)  # its motors are still there
    del odo
    gc.collect()
    assert all(ref() is None for ref in refs)
