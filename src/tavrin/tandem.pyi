"""
Python bindings for norl-tandem
"""
from __future__ import annotations
import tavrin.foundation
import tavrin.hal
import tavrin.kinematics
__all__: list[str] = ['DifferentialKinematics']
class DifferentialKinematics(tavrin.kinematics.IKinematics):
    def __init__(self, left_motor: tavrin.hal.Motor, right_motor: tavrin.hal.Motor, wheelbase: float, wheel_radius: float) -> None:
        ...
    def apply_command(self, cmd: tavrin.foundation.ChassisVelocity, dt: float) -> tavrin.foundation.MotorCommands:
        ...
    def apply_power_command(self, direction: tavrin.foundation.ChassisVelocity, power_percent: int) -> None:
        """
        Command motors at raw open-loop power using kinematics for direction
        """
    def estimate_state(self) -> tavrin.foundation.ChassisVelocity:
        ...
    def get_max_wheel_speed(self) -> float:
        """
        Get the max wheel speed (rad/s) for desaturation. 0 = disabled.
        """
    def get_wheel_radius(self) -> float:
        """
        Get the wheel radius in meters
        """
    def hard_stop(self) -> None:
        ...
    def reset_encoders(self) -> None:
        """
        Reset encoder tracking to prevent stale deltas after odometry reset
        """
    def set_max_wheel_speed(self, max_wheel_speed: float) -> None:
        """
        Set max wheel speed (rad/s) for desaturation. 0 = disabled.
        """
    def supports_lateral_motion(self) -> bool:
        """
        Returns False since differential drives cannot strafe
        """
    def wheel_count(self) -> int:
        ...
    @property
    def motors(self) -> list[tavrin.hal.IMotor]:
        """
        List of motors managed by this kinematics model
        """
