"""
Shared records and process-wide switches of the tavrin foundation layer
"""
from __future__ import annotations
import tavrin.hal
import tavrin.kinematics
import typing
__all__: list[str] = ['AxisVelocityConfig', 'ChassisVelocity', 'ChassisVelocityControlConfig', 'Drive', 'Feedforward', 'MotorCalibration', 'MotorCommands', 'PidConfig', 'PidGains', 'Pose', 'ProfileConstraints', 'UnifiedMotionPidConfig', 'captured_logs', 'clear_log_capture', 'get_log_level', 'is_speed_mode_enabled', 'set_log_level', 'set_speed_mode', 'start_log_capture', 'stop_log_capture']
class PidGains:
    """
    Proportional, integral and derivative gains.
    """
    kd: float
    ki: float
    kp: float
    def __init__(self, kp: float = 0.0, ki: float = 0.0, kd: float = 0.0) -> None:
        ...
    def __repr__(self) -> str:
        ...
class Feedforward:
    """
    Static (ks), velocity (kv) and acceleration (ka) feedforward gains.
    """
    ka: float
    ks: float
    kv: float
    def __init__(self, ks: float = 0.0, kv: float = 0.0, ka: float = 0.0) -> None:
        ...
    def __repr__(self) -> str:
        ...
class PidConfig:
    """
    Gains and limits of the PID controller.
    
    output_min/output_max clamp the output and integral_min/integral_max the integral (-inf/inf: no limit); d_filter_alpha in [0, 1) low-passes the derivative (0: unfiltered).
    """
    d_filter_alpha: float
    integral_max: float
    integral_min: float
    kd: float
    ki: float
    kp: float
    output_max: float
    output_min: float
    def __init__(self, kp: float = 0.0, ki: float = 0.0, kd: float = 0.0, output_min: float = ..., output_max: float = ..., integral_min: float = ..., integral_max: float = ..., d_filter_alpha: float = 0.0) -> None:
        ...
    def __repr__(self) -> str:
        ...
class MotorCalibration:
    """
    Per-motor calibration: wheel radians per encoder tick, velocity low-pass factor and optional firmware PID gains.
    """
    ticks_to_rad: float
    vel_lpf_alpha: float
    def __init__(self, ticks_to_rad: float = 0.004363323129985824, vel_lpf_alpha: float = 0.5, pid_gains: PidGains | None = None) -> None:
        ...
    def __repr__(self) -> str:
        ...
    @property
    def pid_gains(self) -> PidGains | None:
        """
        Firmware PID gains as a PidGains copy, or None. Assign a whole PidGains (or None) to change them.
        """
    @pid_gains.setter
    def pid_gains(self, value: PidGains | None) -> None:
        ...
class Pose:
    """
    x and y in metres, theta (heading) in radians; z is unused and stays 0.
    """
    theta: float
    x: float
    y: float
    z: float
    def __init__(self, x: float = 0.0, y: float = 0.0, theta: float = 0.0) -> None:
        ...
    def __repr__(self) -> str:
        ...
class ChassisVelocity:
    """
    Chassis velocity: vx forward and vy lateral in m/s, wz counter-clockwise in rad/s.
    """
    vx: float
    vy: float
    wz: float
    def __init__(self, vx: float = 0.0, vy: float = 0.0, wz: float = 0.0) -> None:
        ...
    def __repr__(self) -> str:
        ...
class MotorCommands:
    """
    Commanded wheel speeds in rad/s (wheel order), whether they were scaled down, and a status word that is always 0 in this build.
    """
    saturated: bool
    status: int
    wheel_speeds: list[float]
    def __init__(self, wheel_speeds: list[float] = [], saturated: bool = False) -> None:
        ...
    def __repr__(self) -> str:
        ...
class ProfileConstraints:
    """
    Limits of a trapezoidal motion profile, in the units of the profiled quantity: max_velocity (> 0, per s), max_acceleration (> 0, per s^2, while speeding up) and max_deceleration (>= 0, per s^2, while slowing down; 0 means max_acceleration).
    """
    max_acceleration: float
    max_deceleration: float
    max_velocity: float
    def __init__(self, max_velocity: float = 0.0, max_acceleration: float = 0.0, max_deceleration: float = 0.0) -> None:
        ...
    def __repr__(self) -> str:
        ...
class UnifiedMotionPidConfig:
    """
    Settings of the linear and turn motions, read by each motion and rewritten in place by the motion tuners. Class-typed fields (PidConfig, ProfileConstraints) read as views into this record.
    
    Defaults (a small two-wheel robot):
      distance_pid = PidConfig(kp=2.0)   m of error -> m/s
      heading_pid = PidConfig(kp=3.0)    rad of error -> rad/s
      velocity_ff = 1.0
      linear_derate_factor = 0.9, min_linear_scale = 0.3, linear_recover_step = 0.05
      heading_derate_factor = 0.9, min_heading_scale = 0.5, heading_recover_step = 0.05
      recover_cycles = 10, recover_below_scale = 1.0
      distance_tolerance_m = 0.01, heading_tolerance_rad = 0.035
      derate_heading_error_rad = 0.15, recover_heading_error_rad = 0.05
      forward_limits = lateral_limits = ProfileConstraints(0.3, 0.6, 0.6)   m/s, m/s^2
      angular_limits = ProfileConstraints(2.0, 4.0, 4.0)                    rad/s, rad/s^2
    """
    angular_limits: ProfileConstraints
    derate_heading_error_rad: float
    distance_tolerance_m: float
    forward_limits: ProfileConstraints
    heading_derate_factor: float
    heading_recover_step: float
    heading_tolerance_rad: float
    lateral_limits: ProfileConstraints
    linear_derate_factor: float
    linear_recover_step: float
    min_heading_scale: float
    min_linear_scale: float
    recover_below_scale: float
    recover_cycles: int
    recover_heading_error_rad: float
    def __init__(self) -> None:
        ...
    @property
    def distance_pid(self) -> PidConfig:
        """
        Position loop of straight and sideways motions.
        """
    @distance_pid.setter
    def distance_pid(self, value: PidConfig) -> None:
        ...
    @property
    def heading_pid(self) -> PidConfig:
        """
        Heading hold of linear motions and position loop of turns.
        """
    @heading_pid.setter
    def heading_pid(self, value: PidConfig) -> None:
        ...
    @property
    def velocity_ff(self) -> float:
        """
        Gain on the profile's setpoint velocity.
        """
    @velocity_ff.setter
    def velocity_ff(self, value: float) -> None:
        ...
class AxisVelocityConfig:
    """
    Gains of one chassis velocity loop: pid and feedforward.
    
    Default: pid = PidGains(kp=0.5), ff = Feedforward(kv=1.0).
    """
    ff: Feedforward
    pid: PidGains
    def __init__(self, pid: PidGains = ..., ff: Feedforward = ...) -> None:
        ...
    def __repr__(self) -> str:
        ...
class ChassisVelocityControlConfig:
    """
    Gains of the drive's three velocity loops: vx and vy (m/s) and wz (rad/s), one AxisVelocityConfig each (fields read as views into this record).
    
    Default of every axis: pid = PidGains(kp=0.5), ff = Feedforward(kv=1.0): the target passes straight through and a small proportional term corrects what the wheels miss.
    """
    vx: AxisVelocityConfig
    vy: AxisVelocityConfig
    wz: AxisVelocityConfig
    def __init__(self, vx: AxisVelocityConfig = ..., vy: AxisVelocityConfig = ..., wz: AxisVelocityConfig = ...) -> None:
        ...
class Drive:
    """
    Chassis velocity layer: holds a target chassis velocity and closes one loop per axis (vx and vy on the wheel-estimated velocities, wz on the IMU yaw rate), turning the loop outputs into wheel commands through the kinematics on every update.
    """
    def __init__(self, kinematics: tavrin.kinematics.IKinematics, imu: tavrin.hal.IMU, config: ChassisVelocityControlConfig = ...) -> None:
        """
        Build a drive over a kinematics object (IKinematics) and an IMU, with the velocity-loop gains of `config` (default: ChassisVelocityControlConfig()). Both objects stay alive while the drive lives.
        """
    def estimate_state(self) -> ChassisVelocity:
        """
        Wheel-estimated chassis velocity with wz replaced by the yaw rate of the last update.
        """
    def hard_stop(self) -> None:
        """
        Zero the target, clear the loops and brake the wheels.
        """
    def reset_velocity_controllers(self) -> None:
        """
        Clear the state of the three loops.
        """
    def set_velocity(self, target: ChassisVelocity) -> None:
        """
        Store the target chassis velocity; nothing moves until the next update.
        """
    def set_velocity_control_config(self, config: ChassisVelocityControlConfig) -> None:
        """
        Replace the velocity-loop gains (copied); the loops restart from zero.
        """
    def soft_stop(self) -> None:
        """
        Zero the target; the loops keep their state.
        """
    def update(self, dt: float) -> MotorCommands:
        """
        One control step of dt seconds; returns the wheel commands the kinematics sent.
        """
    def wheel_count(self) -> int:
        """
        Number of driven wheels.
        """
    @property
    def target(self) -> ChassisVelocity:
        """
        A copy of the target chassis velocity.
        """
    @property
    def velocity_control_config(self) -> ChassisVelocityControlConfig:
        """
        A copy of the velocity-loop gains in use.
        """
def captured_logs() -> list[tuple[int, str, str]]:
    """
    The kept log records as (level, source, text) tuples; levels: 2 info, 3 warn, 4 error. Bytes of a record that are not UTF-8 read as U+FFFD.
    """
def clear_log_capture() -> None:
    """
    Forget the kept log records.
    """
def get_log_level() -> str:
    """
    The log threshold as a lower-case name.
    """
def is_speed_mode_enabled() -> bool:
    """
    Whether speed mode is on.
    """
def set_log_level(level: str) -> None:
    """
    Set the log threshold: 'debug', 'info', 'warn', 'error' or 'off'.
    """
def set_speed_mode(on: bool) -> None:
    """
    Switch speed mode on or off: in speed mode back-EMF and encoder readings are unavailable.
    """
def start_log_capture() -> None:
    """
    Start keeping log records in memory (they are still written to standard error).
    """
def stop_log_capture() -> None:
    """
    Stop keeping log records; the kept ones stay readable.
    """
