"""Shared records and process-wide switches of the tavrin foundation layer."""

from typing import Optional

class PidGains:
    """Proportional, integral and derivative gains."""
    kp: float
    ki: float
    kd: float
    def __init__(self, kp: float = 0.0, ki: float = 0.0, kd: float = 0.0) -> None: ...

class Feedforward:
    """Static (ks), velocity (kv) and acceleration (ka) feedforward gains."""
    ks: float
    kv: float
    ka: float
    def __init__(self, ks: float = 0.0, kv: float = 0.0, ka: float = 0.0) -> None: ...

class PidConfig:
    """Gains and settings of the PID controller.

    output_min/output_max clamp the output and integral_min/integral_max the integral
    (+-inf: no limit); d_filter_alpha in [0, 1) low-passes the derivative (0: unfiltered).
    """
    kp: float
    ki: float
    kd: float
    output_min: float
    output_max: float
    integral_min: float
    integral_max: float
    d_filter_alpha: float
    def __init__(self, kp: float = 0.0, ki: float = 0.0, kd: float = 0.0, output_min: float = ...,
                 output_max: float = ..., integral_min: float = ..., integral_max: float = ...,
                 d_filter_alpha: float = 0.0) -> None: ...

class MotorCalibration:
    """Wheel radians per encoder tick, velocity low-pass factor and optional firmware PID gains.

    pid_gains reads as a copy; assign a whole PidGains (or None) to change it.
    """
    ticks_to_rad: float
    vel_lpf_alpha: float
    pid_gains: Optional[PidGains]
    def __init__(self, ticks_to_rad: float = 0.004363323129985824, vel_lpf_alpha: float = 0.5,
                 pid_gains: Optional[PidGains] = None) -> None: ...

class Pose:
    """x and y in metres, theta (heading) in radians; z is unused and stays 0."""
    x: float
    y: float
    z: float
    theta: float
    def __init__(self, x: float = 0.0, y: float = 0.0, theta: float = 0.0) -> None: ...

class ChassisVelocity:
    """vx forward and vy lateral in m/s, wz counter-clockwise in rad/s."""
    vx: float
    vy: float
    wz: float
    def __init__(self, vx: float = 0.0, vy: float = 0.0, wz: float = 0.0) -> None: ...

class MotorCommands:
    """Commanded wheel speeds in rad/s (wheel order), whether they were scaled down, and a
    status word that is always 0 in this build."""
    wheel_speeds: list[float]
    saturated: bool
    status: int
    def __init__(self, wheel_speeds: list[float] = ..., saturated: bool = False) -> None: ...

def set_speed_mode(on: bool) -> None: ...
def is_speed_mode_enabled() -> bool: ...
def set_log_level(level: str) -> None: ...
def get_log_level() -> str: ...
def start_log_capture() -> None: ...
def stop_log_capture() -> None: ...
def captured_logs() -> list[tuple[int, str, str]]: ...
def clear_log_capture() -> None: ...
