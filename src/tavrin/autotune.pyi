"""
Python bindings for norl-autotune (DriveCharacterizer, VelocityTuner)
"""
from __future__ import annotations
import pybind11_stubgen.typing_ext
import tavrin.foundation
import tavrin.hal
import typing
__all__: list[str] = ['AutoTuneConfig', 'AutoTuneResult', 'AutoTuner', 'AxisResult', 'CharacterizeConfig', 'DriveCharacterizer', 'EncoderCalConfig', 'EncoderCalResult', 'EncoderCalibrator', 'FirmwarePidConfig', 'FirmwarePidResult', 'FirmwarePidTuner', 'MotionTuneConfig', 'MotionTuneResult', 'MotionTuner', 'PlantParams', 'StaticFrictionConfig', 'StaticFrictionMeasurer', 'StaticFrictionResult', 'StepResponseData', 'ToleranceConfig', 'ToleranceResult', 'VelLpfConfig', 'VelLpfResult', 'VelLpfTuner', 'VelocityTuneConfig', 'VelocityTuneResult', 'VelocityTuner', 'derive_tolerances']
class AxisResult:
    def __init__(self) -> None:
        ...
    def __repr__(self) -> str:
        ...
    @property
    def acceleration(self) -> float:
        """
        Acceleration from 10%%–90%% of max velocity (m/s² or rad/s²).
        """
    @property
    def deceleration(self) -> float:
        """
        Deceleration from 90%%–10%% during coast-down (m/s² or rad/s²).
        """
    @property
    def max_velocity(self) -> float:
        """
        Peak velocity at full power (m/s or rad/s).
        """
class CharacterizeConfig:
    def __init__(self) -> None:
        ...
    @property
    def accel_timeout(self) -> float:
        """
        Maximum seconds to wait for the acceleration phase.
        """
    @accel_timeout.setter
    def accel_timeout(self, value: float) -> None:
        ...
    @property
    def decel_timeout(self) -> float:
        """
        Maximum seconds to record the coast-down phase.
        """
    @decel_timeout.setter
    def decel_timeout(self, value: float) -> None:
        ...
    @property
    def power_percent(self) -> int:
        """
        Raw PWM percentage (1–100).
        """
    @power_percent.setter
    def power_percent(self, value: int) -> None:
        ...
    @property
    def sample_hz(self) -> int:
        """
        Position sampling rate in Hz (default 500).
        """
    @sample_hz.setter
    def sample_hz(self, value: int) -> None:
        ...
    @property
    def trials(self) -> int:
        """
        Number of trials per axis; median is taken.
        """
    @trials.setter
    def trials(self, value: int) -> None:
        ...
class DriveCharacterizer:
    def __init__(self, drive: tavrin.foundation.Drive, odometry: tavrin.hal.IOdometry) -> None:
        """
        Construct a DriveCharacterizer.
        
        Parameters
        ----------
        drive : Drive
            Chassis drive controller.
        odometry : IOdometry
            Odometry source.
        """
    def characterize(self, axes: list[str], cfg: CharacterizeConfig) -> dict[str, AxisResult]:
        """
        Characterize multiple axes in sequence.
        
        Releases the GIL for the full sampling loop.
        
        Returns
        -------
        dict[str, AxisResult]
            Map from axis name to AxisResult.
        """
    def characterize_axis(self, axis: str, cfg: CharacterizeConfig) -> AxisResult:
        """
        Characterize a single axis ("forward", "lateral", or "angular").
        
        Releases the GIL for the full sampling loop.
        
        Returns
        -------
        AxisResult
            Median max_velocity, acceleration, and deceleration.
        """
class StepResponseData:
    """
    Raw step-response recording for one velocity axis.
    """
    def __init__(self) -> None:
        ...
    def __repr__(self) -> str:
        ...
    @property
    def commanded(self) -> list[float]:
        """
        Commanded velocity at each sample (m/s or rad/s).
        """
    @property
    def measured(self) -> list[float]:
        """
        Measured velocity at each sample (m/s or rad/s).
        """
    @property
    def times(self) -> list[float]:
        """
        Elapsed time (s) for each sample.
        """
class PlantParams:
    """
    First-order-plus-dead-time plant parameters.
    """
    def __init__(self) -> None:
        ...
    def __repr__(self) -> str:
        ...
    @property
    def Ks(self) -> float:
        """
        Static gain (steady-state output / step input).
        """
    @property
    def Tg(self) -> float:
        """
        Time constant (lag) in seconds.
        """
    @property
    def Tu(self) -> float:
        """
        Dead time in seconds.
        """
    @property
    def method(self) -> str:
        """
        Identification method: "inflection", "rise_time", or "insufficient_response".
        """
class VelocityTuneResult:
    """
    Result of tuning a single velocity axis.
    """
    def __init__(self) -> None:
        ...
    def __repr__(self) -> str:
        ...
    @property
    def accepted(self) -> bool:
        """
        True if the tuned gains were applied and accepted.
        """
    @property
    def axis(self) -> str:
        """
        Axis name: "vx", "vy", or "wz".
        """
    @property
    def baseline_ise(self) -> float:
        """
        ISE of the baseline (pre-tune) step response.
        """
    @property
    def ff(self) -> tavrin.foundation.Feedforward:
        """
        Feedforward config (Feedforward).
        """
    @property
    def pid(self) -> tavrin.foundation.PidGains:
        """
        CHR PID gains (PidGains).
        """
    @property
    def plant(self) -> PlantParams:
        """
        Identified FOPDT plant parameters.
        """
    @property
    def tuned_ise(self) -> float:
        """
        ISE of the tuned step response (0 if not run).
        """
class VelocityTuneConfig:
    """
    Configuration for the VelocityTuner.
    """
    def __init__(self) -> None:
        ...
    @property
    def chr_kd_scale(self) -> float:
        """
        CHR kd scaling factor.
        """
    @chr_kd_scale.setter
    def chr_kd_scale(self, value: float) -> None:
        ...
    @property
    def chr_ki_scale(self) -> float:
        """
        CHR ki scaling factor.
        """
    @chr_ki_scale.setter
    def chr_ki_scale(self, value: float) -> None:
        ...
    @property
    def chr_kp_scale(self) -> float:
        """
        CHR kp scaling factor.
        """
    @chr_kp_scale.setter
    def chr_kp_scale(self, value: float) -> None:
        ...
    @property
    def low_dead_time_gain_tol(self) -> float:
        """
        |Ks-1| tolerance accompanying the low-dead-time check.
        """
    @low_dead_time_gain_tol.setter
    def low_dead_time_gain_tol(self, value: float) -> None:
        ...
    @property
    def low_dead_time_ratio(self) -> float:
        """
        Tu/Tg below this triggers early-return without CHR.
        """
    @low_dead_time_ratio.setter
    def low_dead_time_ratio(self, value: float) -> None:
        ...
    @property
    def min_response_frac(self) -> float:
        """
        Tail/|command| threshold — below this, tuning is skipped.
        """
    @min_response_frac.setter
    def min_response_frac(self, value: float) -> None:
        ...
    @property
    def sample_hz(self) -> int:
        """
        Step-response sampling rate (Hz).
        """
    @sample_hz.setter
    def sample_hz(self, value: int) -> None:
        ...
    @property
    def step_command_frac(self) -> float:
        """
        Fraction of max_velocity used as step command (0–1).
        """
    @step_command_frac.setter
    def step_command_frac(self, value: float) -> None:
        ...
    @property
    def step_duration_s(self) -> float:
        """
        Duration of each step-response recording (s).
        """
    @step_duration_s.setter
    def step_duration_s(self, value: float) -> None:
        ...
class VelocityTuner:
    """
    Step-response-based velocity PID tuner.
    """
    def __init__(self, drive: tavrin.foundation.Drive, odometry: tavrin.hal.IOdometry) -> None:
        """
        Construct a VelocityTuner.
        
        Parameters
        ----------
        drive : Drive
            Chassis drive controller.
        odometry : IOdometry
            Odometry source.
        """
    def tune(self, axes: list[str], max_velocities: dict[str, float], cfg: VelocityTuneConfig) -> dict[str, VelocityTuneResult]:
        """
        Tune multiple axes in sequence.
        
        Releases the GIL for the full sampling loop.
        
        Parameters
        ----------
        axes : list[str]
            Axes to tune.
        max_velocities : dict[str, float]
            Maximum physical velocity per axis.
        cfg : VelocityTuneConfig
            Shared tuning configuration.
        
        Returns
        -------
        dict[str, VelocityTuneResult]
            Map from axis name to result.
        """
    def tune_axis(self, axis: str, max_velocity: float, cfg: VelocityTuneConfig) -> VelocityTuneResult:
        """
        Tune a single velocity axis ("vx", "vy", or "wz").
        
        Releases the GIL for the full sampling loop.
        
        Returns
        -------
        VelocityTuneResult
            Plant params, gains, ISE metrics, and acceptance flag.
        """
class MotionTuneResult:
    """
    Result of tuning a single motion PID parameter.
    """
    def __init__(self) -> None:
        ...
    def __repr__(self) -> str:
        ...
    @property
    def final_kd(self) -> float:
        """
        Best-found derivative gain.
        """
    @property
    def final_kp(self) -> float:
        """
        Best-found proportional gain.
        """
    @property
    def final_score(self) -> float:
        """
        Composite score of the best-found gains.
        """
    @property
    def initial_kd(self) -> float:
        """
        Derivative gain at the start of tuning.
        """
    @property
    def initial_kp(self) -> float:
        """
        Proportional gain at the start of tuning.
        """
    @property
    def initial_score(self) -> float:
        """
        Composite score of the initial (seed) trial.
        """
    @property
    def iterations(self) -> int:
        """
        Number of Hooke-Jeeves iterations performed.
        """
    @property
    def param_name(self) -> str:
        """
        Parameter name: "distance", "lateral", or "heading".
        """
class MotionTuneConfig:
    """
    Configuration for the MotionTuner.
    """
    def __init__(self) -> None:
        ...
    @property
    def delta_shrink(self) -> float:
        """
        Factor to shrink deltas on no improvement.
        """
    @delta_shrink.setter
    def delta_shrink(self, value: float) -> None:
        ...
    @property
    def initial_delta_frac(self) -> float:
        """
        Fraction of initial gain for first delta.
        """
    @initial_delta_frac.setter
    def initial_delta_frac(self, value: float) -> None:
        ...
    @property
    def linear_final_error_soft_m(self) -> float:
        """
        Soft final-error limit for linear trials (m).
        """
    @linear_final_error_soft_m.setter
    def linear_final_error_soft_m(self, value: float) -> None:
        ...
    @property
    def linear_overshoot_soft_m(self) -> float:
        """
        Soft overshoot limit for linear trials (m).
        """
    @linear_overshoot_soft_m.setter
    def linear_overshoot_soft_m(self, value: float) -> None:
        ...
    @property
    def linear_test_distance_m(self) -> float:
        """
        Fallback linear test distance (m).
        """
    @linear_test_distance_m.setter
    def linear_test_distance_m(self, value: float) -> None:
        ...
    @property
    def max_iterations(self) -> int:
        """
        Maximum Hooke-Jeeves iterations.
        """
    @max_iterations.setter
    def max_iterations(self, value: int) -> None:
        ...
    @property
    def max_linear_distance_m(self) -> float:
        """
        Maximum clamped test distance (m).
        """
    @max_linear_distance_m.setter
    def max_linear_distance_m(self, value: float) -> None:
        ...
    @property
    def min_delta(self) -> float:
        """
        Minimum delta before stopping.
        """
    @min_delta.setter
    def min_delta(self, value: float) -> None:
        ...
    @property
    def min_linear_distance_m(self) -> float:
        """
        Minimum clamped test distance (m).
        """
    @min_linear_distance_m.setter
    def min_linear_distance_m(self, value: float) -> None:
        ...
    @property
    def min_timeout_s(self) -> float:
        """
        Minimum computed timeout (s).
        """
    @min_timeout_s.setter
    def min_timeout_s(self, value: float) -> None:
        ...
    @property
    def motion_timeout_s(self) -> float:
        """
        Maximum trial duration (s).
        """
    @motion_timeout_s.setter
    def motion_timeout_s(self, value: float) -> None:
        ...
    @property
    def primary_speed_scale(self) -> float:
        """
        Speed scale for trial motions (0–1).
        """
    @primary_speed_scale.setter
    def primary_speed_scale(self, value: float) -> None:
        ...
    @property
    def sample_hz(self) -> int:
        """
        Update loop rate (Hz).
        """
    @sample_hz.setter
    def sample_hz(self, value: int) -> None:
        ...
    @property
    def score_constraint_breach_base(self) -> float:
        """
        Base penalty added when a soft limit is breached.
        """
    @score_constraint_breach_base.setter
    def score_constraint_breach_base(self, value: float) -> None:
        ...
    @property
    def score_error_weight(self) -> float:
        """
        Weight on final error in the composite score.
        """
    @score_error_weight.setter
    def score_error_weight(self, value: float) -> None:
        ...
    @property
    def score_linear_error_breach_per_m(self) -> float:
        """
        Penalty rate for linear error breach (score/m).
        """
    @score_linear_error_breach_per_m.setter
    def score_linear_error_breach_per_m(self, value: float) -> None:
        ...
    @property
    def score_linear_overshoot_breach_per_m(self) -> float:
        """
        Penalty rate for linear overshoot breach (score/m).
        """
    @score_linear_overshoot_breach_per_m.setter
    def score_linear_overshoot_breach_per_m(self, value: float) -> None:
        ...
    @property
    def score_overshoot_weight(self) -> float:
        """
        Weight on overshoot in the composite score.
        """
    @score_overshoot_weight.setter
    def score_overshoot_weight(self, value: float) -> None:
        ...
    @property
    def score_settle_weight(self) -> float:
        """
        Weight on settle time in the composite score.
        """
    @score_settle_weight.setter
    def score_settle_weight(self, value: float) -> None:
        ...
    @property
    def score_timeout_penalty(self) -> float:
        """
        Score returned on timeout or stuck trial.
        """
    @score_timeout_penalty.setter
    def score_timeout_penalty(self, value: float) -> None:
        ...
    @property
    def score_turn_error_breach_per_rad(self) -> float:
        """
        Penalty rate for turn error breach (score/rad).
        """
    @score_turn_error_breach_per_rad.setter
    def score_turn_error_breach_per_rad(self, value: float) -> None:
        ...
    @property
    def score_turn_overshoot_breach_per_rad(self) -> float:
        """
        Penalty rate for turn overshoot breach (score/rad).
        """
    @score_turn_overshoot_breach_per_rad.setter
    def score_turn_overshoot_breach_per_rad(self, value: float) -> None:
        ...
    @property
    def settle_s(self) -> float:
        """
        Post-trial settle time (s).
        """
    @settle_s.setter
    def settle_s(self, value: float) -> None:
        ...
    @property
    def stuck_angular_progress_deg(self) -> float:
        """
        Angular progress threshold for stuck detection (degrees).
        """
    @stuck_angular_progress_deg.setter
    def stuck_angular_progress_deg(self, value: float) -> None:
        ...
    @property
    def stuck_linear_progress_m(self) -> float:
        """
        Linear progress threshold for stuck detection (m).
        """
    @stuck_linear_progress_m.setter
    def stuck_linear_progress_m(self, value: float) -> None:
        ...
    @property
    def stuck_timeout_s(self) -> float:
        """
        Time without progress to declare stuck (s).
        """
    @stuck_timeout_s.setter
    def stuck_timeout_s(self, value: float) -> None:
        ...
    @property
    def turn_final_error_soft_rad(self) -> float:
        """
        Soft final-error limit for turn trials (rad).
        """
    @turn_final_error_soft_rad.setter
    def turn_final_error_soft_rad(self, value: float) -> None:
        ...
    @property
    def turn_overshoot_soft_rad(self) -> float:
        """
        Soft overshoot limit for turn trials (rad).
        """
    @turn_overshoot_soft_rad.setter
    def turn_overshoot_soft_rad(self, value: float) -> None:
        ...
    @property
    def turn_test_angle_deg(self) -> float:
        """
        Turn test angle (degrees).
        """
    @turn_test_angle_deg.setter
    def turn_test_angle_deg(self, value: float) -> None:
        ...
class MotionTuner:
    """
    Hooke-Jeeves coordinate-descent motion PID tuner.
    """
    def __init__(self, drive: tavrin.foundation.Drive, odometry: tavrin.hal.IOdometry, pid_config: tavrin.foundation.UnifiedMotionPidConfig) -> None:
        """
        Construct a MotionTuner.
        
        Parameters
        ----------
        drive : Drive
            Chassis drive controller.
        odometry : IOdometry
            Odometry source.
        pid_config : UnifiedMotionPidConfig
            Motion PID config to tune in place.
        """
    def tune(self, params: list[str], cfg: MotionTuneConfig) -> dict[str, MotionTuneResult]:
        """
        Tune multiple motion PID parameters in sequence.
        
        Valid param names: "distance", "lateral", "heading".
        Updates pid_config in place with best-found gains for each.
        
        Releases the GIL for the full tuning loop.
        
        Returns
        -------
        dict[str, MotionTuneResult]
            Map from param name to result.
        """
    def tune_param(self, param_name: str, cfg: MotionTuneConfig) -> MotionTuneResult:
        """
        Tune a single motion PID parameter.
        
        Valid param names: "distance", "lateral", "heading".
        Updates pid_config in place with the best-found gains.
        
        Releases the GIL for the full tuning loop.
        
        Returns
        -------
        MotionTuneResult
            Initial/final gains and scores.
        """
class FirmwarePidConfig:
    """
    Configuration for the FirmwarePidTuner.
    """
    def __init__(self) -> None:
        ...
    @property
    def chr_kd_scale(self) -> float:
        """
        CHR kd scaling factor.
        """
    @chr_kd_scale.setter
    def chr_kd_scale(self, value: float) -> None:
        ...
    @property
    def chr_ki_scale(self) -> float:
        """
        CHR ki scaling factor.
        """
    @chr_ki_scale.setter
    def chr_ki_scale(self, value: float) -> None:
        ...
    @property
    def chr_kp_scale(self) -> float:
        """
        CHR kp scaling factor.
        """
    @chr_kp_scale.setter
    def chr_kp_scale(self, value: float) -> None:
        ...
    @property
    def csv_dir(self) -> str:
        """
        Directory for per-sample CSV dump (empty = disabled).
        """
    @csv_dir.setter
    def csv_dir(self, value: str) -> None:
        ...
    @property
    def min_response_frac(self) -> float:
        """
        Tail/|command| threshold for accepting the recording.
        """
    @min_response_frac.setter
    def min_response_frac(self, value: float) -> None:
        ...
    @property
    def sample_hz(self) -> int:
        """
        Step-response sampling rate (Hz).
        """
    @sample_hz.setter
    def sample_hz(self, value: int) -> None:
        ...
    @property
    def step_duration_s(self) -> float:
        """
        Duration of each step-response recording (s).
        """
    @step_duration_s.setter
    def step_duration_s(self, value: float) -> None:
        ...
    @property
    def step_fraction(self) -> float:
        """
        Fraction of max BEMF speed used as step command (0-1).
        """
    @step_fraction.setter
    def step_fraction(self, value: float) -> None:
        ...
class FirmwarePidResult:
    """
    Result of tuning a single motor's firmware PID.
    """
    def __init__(self) -> None:
        ...
    def __repr__(self) -> str:
        ...
    @property
    def accepted(self) -> bool:
        ...
    @property
    def baseline_ise(self) -> float:
        ...
    @property
    def kd(self) -> float:
        ...
    @property
    def ki(self) -> float:
        ...
    @property
    def kp(self) -> float:
        ...
    @property
    def motor_port(self) -> int:
        ...
    @property
    def plant(self) -> PlantParams:
        ...
    @property
    def tuned_ise(self) -> float:
        ...
class FirmwarePidTuner:
    """
    Per-motor firmware velocity-PID tuner.
    """
    def __init__(self, motors: list[tavrin.hal.IMotor]) -> None:
        """
        Construct a FirmwarePidTuner from a list of motor references.
        """
    def tune(self, max_bemf_speeds: dict[int, int], cfg: FirmwarePidConfig) -> dict[int, FirmwarePidResult]:
        """
        Tune every motor; max_bemf_speeds is a dict[int, int] keyed by port.
        """
    def tune_motor(self, motor: tavrin.hal.IMotor, max_bemf_speed: int, cfg: FirmwarePidConfig) -> FirmwarePidResult:
        """
        Tune a single motor's firmware velocity PID.
        """
class StaticFrictionConfig:
    """
    Configuration for the StaticFrictionMeasurer.
    """
    dwell_ms: int
    max_pct: int
    motion_threshold: int
    samples_per_step: int
    start_pct: int
    step_pct: int
    def __init__(self) -> None:
        ...
class StaticFrictionResult:
    """
    Per-motor kS measurement result.
    """
    def __init__(self) -> None:
        ...
    def __repr__(self) -> str:
        ...
    @property
    def ks_avg_pct(self) -> int:
        ...
    @property
    def ks_negative_pct(self) -> int:
        ...
    @property
    def ks_positive_pct(self) -> int:
        ...
    @property
    def measured(self) -> bool:
        ...
    @property
    def motor_port(self) -> int:
        ...
class StaticFrictionMeasurer:
    """
    Per-motor static-friction measurement.
    """
    def __init__(self, motors: list[tavrin.hal.IMotor]) -> None:
        """
        Construct a StaticFrictionMeasurer from a list of motor references.
        """
    def measure(self, cfg: StaticFrictionConfig) -> dict[int, StaticFrictionResult]:
        """
        Measure kS for every motor. Returns dict[port -> StaticFrictionResult].
        """
    def measure_motor(self, motor: tavrin.hal.IMotor, cfg: StaticFrictionConfig) -> StaticFrictionResult:
        """
        Measure kS for a single motor.
        """
class VelLpfConfig:
    """
    Configuration for the VelLpfTuner.
    """
    alpha_max: float
    alpha_min: float
    alpha_step: float
    lag_weight: float
    measure_duration_s: float
    noise_weight: float
    sample_hz: int
    def __init__(self) -> None:
        ...
class VelLpfResult:
    """
    Per-motor vel_lpf_alpha tuning result.
    """
    def __init__(self) -> None:
        ...
    def __repr__(self) -> str:
        ...
    @property
    def applied(self) -> bool:
        ...
    @property
    def initial_alpha(self) -> float:
        ...
    @property
    def min_score(self) -> float:
        ...
    @property
    def motor_port(self) -> int:
        ...
    @property
    def tuned_alpha(self) -> float:
        ...
class VelLpfTuner:
    """
    Per-motor velocity-LPF alpha tuner.
    """
    def __init__(self, motors: list[tavrin.hal.IMotor]) -> None:
        """
        Construct a VelLpfTuner from a list of motor references.
        """
    def tune(self, cfg: VelLpfConfig) -> dict[int, VelLpfResult]:
        """
        Tune vel_lpf_alpha for every motor.
        """
    def tune_motor(self, motor: tavrin.hal.IMotor, cfg: VelLpfConfig) -> VelLpfResult:
        """
        Tune vel_lpf_alpha for a single motor.
        """
class ToleranceConfig:
    """
    Configuration for deriveTolerances().
    """
    margin_factor: float
    max_angle_tolerance_rad: float
    max_distance_tolerance_m: float
    min_angle_tolerance_rad: float
    min_distance_tolerance_m: float
    def __init__(self) -> None:
        ...
class ToleranceResult:
    """
    Result of deriveTolerances().
    """
    def __init__(self) -> None:
        ...
    def __repr__(self) -> str:
        ...
    @property
    def angle_updated(self) -> bool:
        ...
    @property
    def derived_angle_tolerance_rad(self) -> float:
        ...
    @property
    def derived_distance_tolerance_m(self) -> float:
        ...
    @property
    def distance_updated(self) -> bool:
        ...
class EncoderCalConfig:
    """
    Configuration for the EncoderCalibrator.
    """
    angular_velocity_rad_s: float
    min_required_angle_rad: float
    sample_hz: int
    settle_s: float
    total_angle_rad: float
    def __init__(self) -> None:
        ...
class EncoderCalResult:
    """
    Result of the encoder calibration sweep.
    """
    def __init__(self) -> None:
        ...
    def __repr__(self) -> str:
        ...
    @property
    def failure_reason(self) -> str:
        ...
    @property
    def imu_total_angle_rad(self) -> float:
        ...
    @property
    def odom_total_angle_rad(self) -> float:
        ...
    @property
    def scale_factors(self) -> typing.Annotated[list[float], pybind11_stubgen.typing_ext.FixedSize(4)]:
        ...
    @property
    def success(self) -> bool:
        ...
    @property
    def ticks_to_rad(self) -> typing.Annotated[list[float], pybind11_stubgen.typing_ext.FixedSize(4)]:
        ...
class EncoderCalibrator:
    """
    IMU-as-ground-truth ticks_to_rad calibrator.
    """
    def __init__(self, drive: tavrin.foundation.Drive, odometry: tavrin.hal.IOdometry) -> None:
        """
        Construct an EncoderCalibrator.
        """
    def calibrate(self, cfg: EncoderCalConfig) -> EncoderCalResult:
        """
        Run the IMU-vs-odometry calibration sweep. Updates each motor's MotorCalibration in place; the caller must re-publish the kinematics config to the STM32.
        """
class AutoTuneConfig:
    """
    Aggregated configuration for the full auto-tune pipeline.
    """
    characterize_axes: list[str]
    characterize_cfg: CharacterizeConfig
    encoder_cal_cfg: EncoderCalConfig
    firmware_pid_cfg: FirmwarePidConfig
    max_bemf_speeds: dict[int, int] | None
    max_velocities: dict[str, float]
    motion_cfg: MotionTuneConfig
    motion_params: list[str]
    static_friction_cfg: StaticFrictionConfig
    tolerance_cfg: ToleranceConfig
    tune_characterize: bool
    tune_encoder_cal: bool
    tune_firmware_pid: bool
    tune_motion: bool
    tune_static_friction: bool
    tune_tolerances: bool
    tune_vel_lpf: bool
    tune_velocity: bool
    vel_lpf_cfg: VelLpfConfig
    velocity_axes: list[str]
    velocity_cfg: VelocityTuneConfig
    def __init__(self) -> None:
        ...
class AutoTuneResult:
    """
    Aggregated results from the full auto-tune pipeline.
    """
    def __init__(self) -> None:
        ...
    @property
    def characterize(self) -> dict[str, AxisResult]:
        ...
    @property
    def characterize_ran(self) -> bool:
        ...
    @property
    def encoder_cal(self) -> EncoderCalResult:
        ...
    @property
    def encoder_cal_ran(self) -> bool:
        ...
    @property
    def firmware_pid(self) -> dict[int, FirmwarePidResult]:
        ...
    @property
    def firmware_pid_ran(self) -> bool:
        ...
    @property
    def motion(self) -> dict[str, MotionTuneResult]:
        ...
    @property
    def motion_ran(self) -> bool:
        ...
    @property
    def static_friction(self) -> dict[int, StaticFrictionResult]:
        ...
    @property
    def static_friction_ran(self) -> bool:
        ...
    @property
    def tolerances(self) -> ToleranceResult:
        ...
    @property
    def tolerances_ran(self) -> bool:
        ...
    @property
    def vel_lpf(self) -> dict[int, VelLpfResult]:
        ...
    @property
    def vel_lpf_ran(self) -> bool:
        ...
    @property
    def velocity(self) -> dict[str, VelocityTuneResult]:
        ...
    @property
    def velocity_ran(self) -> bool:
        ...
class AutoTuner:
    """
    Native orchestrator that runs every tune phase in dependency order and persists results to the live Drive / IMotor / motion-config objects.
    """
    def __init__(self, drive: tavrin.foundation.Drive, odometry: tavrin.hal.IOdometry, motion_pid_config: tavrin.foundation.UnifiedMotionPidConfig) -> None:
        """
        Construct an AutoTuner bound to the given drive, odometry, and motion PID config. All three references must outlive the AutoTuner.
        """
    def run_characterize(self, axes: list[str], cfg: CharacterizeConfig) -> dict[str, AxisResult]:
        ...
    def run_encoder_calibration(self, cfg: EncoderCalConfig) -> EncoderCalResult:
        ...
    def run_firmware_pid(self, cfg: FirmwarePidConfig, max_bemf_speeds: dict[int, int] | None = None) -> dict[int, FirmwarePidResult]:
        ...
    def run_motion(self, params: list[str], cfg: MotionTuneConfig) -> dict[str, MotionTuneResult]:
        ...
    def run_static_friction(self, cfg: StaticFrictionConfig) -> dict[int, StaticFrictionResult]:
        ...
    def run_tolerances(self, motion_results: dict[str, MotionTuneResult], motion_cfg: MotionTuneConfig, cfg: ToleranceConfig) -> ToleranceResult:
        ...
    def run_vel_lpf(self, cfg: VelLpfConfig) -> dict[int, VelLpfResult]:
        ...
    def run_velocity(self, axes: list[str], max_velocities: dict[str, float], cfg: VelocityTuneConfig) -> dict[str, VelocityTuneResult]:
        ...
    def set_confirm_callback(self, callback: typing.Callable[[str], None] | None) -> None:
        """
        Install a callable invoked before every phase in tune_all(). The argument is a stable phase key ('vel_lpf', 'static_friction', 'firmware_pid', 'encoder_cal', 'characterize:<axis>', 'velocity:<axis>', 'motion:<param>', 'tolerances').
        """
    def tune_all(self, cfg: AutoTuneConfig) -> AutoTuneResult:
        """
        Run every enabled phase in dependency order. The confirm callback (if installed) fires before each phase.
        """
def derive_tolerances(tune_results: dict[str, MotionTuneResult], tune_config: MotionTuneConfig, motion_config: tavrin.foundation.UnifiedMotionPidConfig, cfg: ToleranceConfig = ...) -> ToleranceResult:
    """
    Derive distance/angle tolerances from MotionTuner results and update `motion_config` in place. Returns a ToleranceResult.
    """
