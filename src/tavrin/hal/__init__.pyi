"""
Python bindings for norl-hal
"""
from __future__ import annotations
import typing
import tavrin.foundation
from . import platform
__all__: list[str] = ['AnalogSensor', 'DigitalSensor', 'DistanceFromOrigin', 'IMU', 'IMotor', 'IOdometry', 'Motor', 'Servo', 'heartbeat_diagnostics', 'platform']
class IMU:
    def __init__(self) -> None:
        """
        Create an IMU instance
        """
    def calibrate(self) -> None:
        """
        Calibrate the IMU sensor
        """
    def get_angular_velocity(self) -> tuple[float, float, float]:
        """
        Get angular velocity (gyroscope) as (x, y, z) in rad/s
        """
    def get_heading(self) -> float:
        """
        Get firmware-computed heading in radians
        """
    def get_integrated_velocity(self) -> tuple[float, float, float]:
        """
        Get firmware-integrated velocity as (x, y, z) in m/s
        """
    def get_linear_acceleration(self) -> tuple[float, float, float]:
        """
        Get gravity-compensated linear acceleration as (x, y, z) in m/s²
        """
    def get_yaw_rate(self) -> float:
        """
        Get angular rate along the configured turn axis in rad/s (default mode: world_z)
        """
    def get_yaw_rate_axis_mode(self) -> str:
        """
        Get current turn-rate axis mode string
        """
    def read(self) -> tuple[tuple[float, float, float], tuple[float, float, float], tuple[float, float, float]]:
        """
        Read acceleration, gyroscope, and magnetometer data
        """
    def reset_integrated_velocity(self) -> None:
        """
        Reset the firmware-integrated velocity accumulator
        """
    def set_yaw_rate_axis_mode(self, mode: str) -> None:
        """
        Set turn-rate axis mode used by get_yaw_rate(): 'world_z' (default), 'body_x', 'body_y', or 'body_z'
        """
class AnalogSensor:
    def __init__(self, port: int) -> None:
        ...
    def read(self) -> int:
        ...
    @property
    def port(self) -> int:
        ...
class DigitalSensor:
    def __init__(self, port: int) -> None:
        ...
    def read(self) -> bool:
        ...
    @property
    def port(self) -> int:
        ...
class IMotor:
    def brake(self) -> None:
        ...
    def get_bemf(self) -> int:
        """
        Read current BEMF velocity value from firmware
        """
    def get_calibration(self) -> tavrin.foundation.MotorCalibration:
        ...
    def get_position(self) -> int:
        ...
    def is_done(self) -> bool:
        """
        Check if position move is complete
        """
    def move_relative(self, velocity: int, delta_position: int) -> None:
        """
        Move relative position at given velocity
        """
    def move_to_position(self, velocity: int, goal_position: int) -> None:
        """
        Move to absolute position at given velocity
        """
    def off(self) -> None:
        """
        Disable motor completely (no power, no brake — free-spinning)
        """
    def reset_position_counter(self) -> None:
        """
        Reset the position counter to zero
        """
    def set_calibration(self, calibration: tavrin.foundation.MotorCalibration) -> None:
        ...
    def set_speed(self, percent: int) -> None:
        ...
    def set_velocity(self, velocity: int) -> None:
        """
        Set velocity target in BEMF units - firmware handles PID
        """
    @property
    def inverted(self) -> bool:
        ...
    @property
    def port(self) -> int:
        ...
class Motor(IMotor):
    @staticmethod
    def disable_all() -> None:
        ...
    @staticmethod
    def enable_all() -> None:
        ...
    @staticmethod
    def send_heartbeat() -> None:
        """
        Send a heartbeat to the co-processor bridge service to keep the hardware watchdog alive.
        """
    def __init__(self, port: int, inverted: bool = False, calibration: tavrin.foundation.MotorCalibration = ...) -> None:
        ...
    def brake(self) -> None:
        ...
    def get_bemf(self) -> int:
        ...
    def get_calibration(self) -> tavrin.foundation.MotorCalibration:
        ...
    def get_position(self) -> int:
        ...
    def is_done(self) -> bool:
        ...
    def move_relative(self, velocity: int, delta_position: int) -> None:
        ...
    def move_to_position(self, velocity: int, goal_position: int) -> None:
        ...
    def off(self) -> None:
        """
        Disable motor completely (no power, no brake — free-spinning)
        """
    def reset_position_counter(self) -> None:
        """
        Reset the position counter to zero
        """
    def set_calibration(self, calibration: tavrin.foundation.MotorCalibration) -> None:
        """
        Update motor calibration (including ticks_to_rad)
        """
    def set_speed(self, percent: int) -> None:
        ...
    def set_velocity(self, velocity: int) -> None:
        ...
    @property
    def inverted(self) -> bool:
        ...
    @property
    def port(self) -> int:
        ...
class Servo:
    @staticmethod
    def fully_disable_all() -> None:
        ...
    def __init__(self, port: int) -> None:
        ...
    def disable(self) -> None:
        ...
    def enable(self) -> None:
        ...
    def get_position(self) -> float:
        ...
    def set_position(self, position: float) -> None:
        ...
    def set_smooth_position(self, target_deg: float, speed_deg_per_sec: float, easing: int = 3) -> None:
        ...
    @property
    def port(self) -> int:
        ...
class DistanceFromOrigin:
    def __repr__(self) -> str:
        ...
    @property
    def forward(self) -> float:
        ...
    @property
    def lateral(self) -> float:
        ...
    @property
    def straight_line(self) -> float:
        ...
class IOdometry:
    def get_absolute_heading(self) -> float:
        ...
    def get_distance_from_origin(self) -> DistanceFromOrigin:
        ...
    def get_heading(self) -> float:
        ...
    def get_heading_error(self, target_heading_rad: float) -> float:
        ...
    def get_path_length(self) -> float:
        ...
    def get_pose(self) -> tavrin.foundation.Pose:
        ...
    def reset(self) -> None:
        ...
    def update(self, dt: float) -> None:
        ...
class _HeartbeatDiagTuple:
    pass
class _HeartbeatDiagnostics(typing.TypedDict):
    sent: int
    failed: int
    last_interval_us: int
    last_beat_us: int
    daemon_started: bool
def heartbeat_diagnostics() -> _HeartbeatDiagnostics:
    """
    Snapshot of the native heartbeat daemon's state; returns a dict with these keys:
    
      sent: number of beats the daemon has sent since the module was loaded.
      failed: number of beats that could not be published (always 0 in this build).
      last_interval_us: time between the two latest beats in microseconds (0 until the second beat).
      last_beat_us: monotonic-clock timestamp of the latest beat in microseconds; useful to detect a frozen daemon.
      daemon_started: True once the daemon loop runs; False means the static initialiser did not fire, most likely because tavrin.hal was not imported.
    
    The values are read without a lock, so one snapshot may mix two consecutive beats.
    
    On a live robot:
      1. call heartbeat_diagnostics() once at start-up,
      2. run a motion,
      3. call it again and verify that 'sent' grew by roughly ten per elapsed second
         and that 'last_interval_us' is in the 95_000..150_000 µs window.
    Both checks together show that the daemon is alive and on schedule.
    """
