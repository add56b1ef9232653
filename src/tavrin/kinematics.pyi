"""
Python bindings for norl-kinematics
"""
from __future__ import annotations
import tavrin.foundation
import tavrin.hal
__all__: list[str] = ['IKinematics']
class IKinematics:
    def apply_command(self, cmd: tavrin.foundation.ChassisVelocity, dt: float) -> tavrin.foundation.MotorCommands:
        ...
    def apply_power_command(self, direction: tavrin.foundation.ChassisVelocity, power_percent: int) -> None:
        """
        Command motors at raw open-loop power using kinematics for direction
        """
    def estimate_state(self) -> tavrin.foundation.ChassisVelocity:
        ...
    def hard_stop(self) -> None:
        ...
    def supports_lateral_motion(self) -> bool:
        """
        Query whether the drivetrain can strafe sideways (vy motion)
        """
    def wheel_count(self) -> int:
        ...
    @property
    def motors(self) -> list[tavrin.hal.IMotor]:
        """
        List of motors managed by this kinematics model
        """
