"""Shared records and process-wide switches of the tavrin foundation layer."""

from typing import Optional

from tavrin.hal import IMU
from tavrin.kinematics import IKinematics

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

class ProfileConstraints:
    """Limits of a trapezoidal motion profile, in the units of the profiled quantity.

    max_velocity (> 0, per s); max_acceleration (> 0, per s^2, while speeding up);
    max_deceleration (>= 0, per s^2, while slowing down; 0 means max_acceleration).
    """
    max_velocity: float
    max_acceleration: float
    max_deceleration: float
    def __init__(self, max_velocity: float = 0.0, max_acceleration: float = 0.0,
                 max_deceleration: float = 0.0) -> None: ...

class UnifiedMotionPidConfig:
    """Settings of the linear and turn motions, rewritten in place by the motion tuners.

    Class-typed fields read as views into this record. Defaults (a small two-wheel robot):
    distance_pid = PidConfig(kp=2.0) (m -> m/s); heading_pid = PidConfig(kp=3.0) (rad -> rad/s);
    velocity_ff = 1.0; linear_derate_factor = 0.9, min_linear_scale = 0.3,
    linear_recover_step = 0.05; heading_derate_factor = 0.9, min_heading_scale = 0.5,
    heading_recover_step = 0.05; recover_cycles = 10, recover_below_scale = 1.0;
    distance_tolerance_m = 0.01, heading_tolerance_rad = 0.035;
    derate_heading_error_rad = 0.15, recover_heading_error_rad = 0.05;
    forward_limits = lateral_limits = ProfileConstraints(0.3, 0.6, 0.6) (m/s, m/s^2);
    angular_limits = ProfileConstraints(2.0, 4.0, 4.0) (rad/s, rad/s^2).
    """
    distance_pid: PidConfig
    heading_pid: PidConfig
    velocity_ff: float
    linear_derate_factor: float
    min_linear_scale: float
    linear_recover_step: float
    heading_derate_factor: float
    min_heading_scale: float
    heading_recover_step: float
    recover_cycles: int
    recover_below_scale: float
    distance_tolerance_m: float
    heading_tolerance_rad: float
    derate_heading_error_rad: float
    recover_heading_error_rad: float
    forward_limits: ProfileConstraints
    lateral_limits: ProfileConstraints
    angular_limits: ProfileConstraints
    def __init__(self) -> None: ...

class AxisVelocityConfig:
    """Gains of one chassis velocity loop. Default: pid = PidGains(kp=0.5), ff = Feedforward(kv=1.0)."""
    pid: PidGains
    ff: Feedforward
    def __init__(self, pid: PidGains = ..., ff: Feedforward = ...) -> None: ...

class ChassisVelocityControlConfig:
    """Gains of the drive's velocity loops: vx, vy (m/s) and wz (rad/s).

    Every axis defaults to AxisVelocityConfig(): the target passes straight through (kv = 1)
    and a small proportional term corrects what the wheels miss. Fields read as views.
    """
    vx: AxisVelocityConfig
    vy: AxisVelocityConfig
    wz: AxisVelocityConfig
    def __init__(self, vx: AxisVelocityConfig = ..., vy: AxisVelocityConfig = ...,
                 wz: AxisVelocityConfig = ...) -> None: ...

class Drive:
    """Chassis velocity layer: holds a target chassis velocity and closes one loop per axis
    (vx and vy on the wheel-estimated velocities, wz on the IMU yaw rate), turning the loop
    outputs into wheel commands through the kinematics on every update.

    The drive keeps the kinematics and IMU objects alive while it lives.
    """
    def __init__(self, kinematics: IKinematics, imu: IMU,
                 config: ChassisVelocityControlConfig = ...) -> None: ...
    def set_velocity(self, target: ChassisVelocity) -> None: ...
    def update(self, dt: float) -> MotorCommands: ...
    def estimate_state(self) -> ChassisVelocity: ...
    def wheel_count(self) -> int: ...
    def soft_stop(self) -> None: ...
    def hard_stop(self) -> None: ...
    def reset_velocity_controllers(self) -> None: ...
    def set_velocity_control_config(self, config: ChassisVelocityControlConfig) -> None: ...
    @property
    def velocity_control_config(self) -> ChassisVelocityControlConfig: ...
    @property
    def target(self) -> ChassisVelocity: ...

def set_speed_mode(on: bool) -> None: ...
def is_speed_mode_enabled() -> bool: ...
def set_log_level(level: str) -> None: ...
def get_log_level() -> str: ...
def start_log_capture() -> None: ...
def stop_log_capture() -> None: ...
def captured_logs() -> list[tuple[int, str, str]]: ...
def clear_log_capture() -> None: ...
