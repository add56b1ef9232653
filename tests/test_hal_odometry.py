import math

import pytest

import tavrin.foundation as foundation
import tavrin.hal as hal


def test_classes_cannot_be_built_from_python_and_fields_are_read_only(mock):
    for cls in (hal.DistanceFromOrigin, hal.IOdometry):
        with pytest.raises(TypeError):
            cls()
    distance = mock.make_odometry(0.5, -0.02, 0.0).get_distance_from_origin()
    for field in ("forward", "lateral", "straight_line"):
        with pytest.raises(AttributeError):
            setattr(distance, field, 1.0)


def test_operations_dispatch_to_the_native_object(mock):
    odo = mock.make_odometry(0.5, -0.02, 0.25)
    assert type(odo) is hal.IOdometry  # the concrete class is not registered

    pose = odo.get_pose()
    assert isinstance(pose, foundation.Pose)
    assert (pose.x, pose.y, pose.theta) == pytest.approx((0.5, -0.02, 0.25))
    distance = odo.get_distance_from_origin()
    assert (distance.forward, distance.lateral, distance.straight_line) == pytest.approx(
        (0.5, -0.02, math.hypot(0.5, 0.02)))
    assert repr(distance) == "DistanceFromOrigin(forward=0.500000, lateral=-0.020000, straight_line=0.500400)"

    assert odo.get_heading() == 0.25
    assert odo.get_heading_error(target_heading_rad=3) == pytest.approx(2.75)  # the int passes as 3.0
    assert odo.get_heading_error(math.pi + 0.25) == -math.pi  # wrapped into [-pi, pi)
    odo.update(dt=0.5)
    odo.update(1)
    assert odo.get_path_length() == 1.5

    assert odo.reset() is None
    assert repr(odo.get_distance_from_origin()) == \
        "DistanceFromOrigin(forward=0.000000, lateral=0.000000, straight_line=0.000000)"
    assert odo.get_heading() == 0.0
    assert odo.get_absolute_heading() == 0.25


def test_bad_arguments_and_speed_mode_errors(mock):
    odo = mock.make_odometry(0.0, 0.0, 0.0)
    for call in (lambda: odo.update("0.1"), lambda: odo.get_heading_error(None), lambda: odo.update()):
        with pytest.raises(TypeError):
            call()
    foundation.set_speed_mode(True)
    try:
        for call, tag in ((odo.get_pose, "IOdometry::getPose"),
                          (odo.get_distance_from_origin, "IOdometry::getDistanceFromOrigin"),
                          (odo.get_path_length, "IOdometry::getPathLength")):
            with pytest.raises(RuntimeError, match=tag):
                call()
        assert odo.get_heading() == 0.0
    finally:
        foundation.set_speed_mode(False)
