#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "norl-autotune/src/characterize_drive.hpp"
#include "norl-autotune/src/encoder_calibrator.hpp"
#include "norl-autotune/src/firmware_pid_tune.hpp"
#include "norl-autotune/src/motion_tune.hpp"
#include "norl-autotune/src/static_friction.hpp"
#include "norl-autotune/src/tolerance_deriver.hpp"
#include "norl-autotune/src/vel_lpf_tune.hpp"
#include "norl-autotune/src/velocity_tune.hpp"
#include "norl-drive/src/drive.hpp"
#include "norl-hal/src/IMotor.hpp"
#include "norl-motion/src/unified_motion_pid_config.hpp"
#include "norl-odometry/IOdometry.hpp"

namespace norl::autotune {

// One configuration for the whole pipeline: a switch per phase, the settings of every
// phase, and the axes, parameters and speed limits to use (empty lists: the defaults).
struct AutoTuneConfig {
    bool tune_vel_lpf = true;
    bool tune_static_friction = true;
    bool tune_firmware_pid = false;
    bool tune_encoder_cal = true;
    bool tune_characterize = true;
    bool tune_velocity = true;
    bool tune_motion = true;
    bool tune_tolerances = true;

    VelLpfConfig vel_lpf_cfg;
    StaticFrictionConfig static_friction_cfg;
    FirmwarePidConfig firmware_pid_cfg;
    EncoderCalConfig encoder_cal_cfg;
    CharacterizeConfig characterize_cfg;
    VelocityTuneConfig velocity_cfg;
    MotionTuneConfig motion_cfg;
    ToleranceConfig tolerance_cfg;

    std::vector<std::string> characterize_axes;
    std::vector<std::string> velocity_axes;
    std::vector<std::string> motion_params;
    std::map<std::string, double> max_velocities;
    std::optional<std::map<std::int32_t, std::int32_t>> max_bemf_speeds;
};

// What every phase found; a phase that did not run leaves its entries empty and its flag false.
struct AutoTuneResult {
    std::map<std::int32_t, VelLpfResult> vel_lpf;
    std::map<std::int32_t, StaticFrictionResult> static_friction;
    std::map<std::int32_t, FirmwarePidResult> firmware_pid;
    EncoderCalResult encoder_cal;
    std::map<std::string, AxisResult> characterize;
    std::map<std::string, VelocityTuneResult> velocity;
    std::map<std::string, MotionTuneResult> motion;
    ToleranceResult tolerances;

    bool vel_lpf_ran = false;
    bool static_friction_ran = false;
    bool firmware_pid_ran = false;
    bool encoder_cal_ran = false;
    bool characterize_ran = false;
    bool velocity_ran = false;
    bool motion_ran = false;
    bool tolerances_ran = false;
};

// Runs the whole tuning of a robot: motor velocity filters, static friction, firmware
// velocity PIDs, encoder calibration, drive characterisation, chassis velocity loops, motion
// PIDs and motion tolerances, in that order. Each phase is also available on its own.
// Refers to the drive, the odometry and the motion settings; owns only the confirm callback.
class AutoTuner {
public:
    // Called with the phase key before each phase of tuneAll, on the tuning thread.
    using ConfirmCallback = std::function<void(const std::string&)>;

    AutoTuner(drive::Drive& drive, odometry::IOdometry& odometry, motion::UnifiedMotionPidConfig& motion_pid_config)
        : drive_(drive), odometry_(odometry), motionConfig_(motion_pid_config) {}

    // Replaces the callback; an empty one switches it off.
    void setConfirmCallback(ConfirmCallback callback) { callback_ = std::move(callback); }
    const ConfirmCallback& confirmCallback() const { return callback_; }
    void confirm(const std::string& phase_key) const;

    // The wheel motors of the drive's kinematics.
    std::vector<hal::motor::IMotor*> motors();
    // Half power on every motor for 300 ms: whether any back-EMF reading answers.
    bool bemfAvailable();
    // 80 % power on each motor in turn: its back-EMF speed, or nothing when any motor is silent.
    std::optional<std::map<std::int32_t, std::int32_t>> estimateMaxBemfSpeeds();

    std::map<std::int32_t, VelLpfResult> runVelLpfPhase(const VelLpfConfig& cfg);
    std::map<std::int32_t, StaticFrictionResult> runStaticFrictionPhase(const StaticFrictionConfig& cfg);
    std::map<std::int32_t, FirmwarePidResult> runFirmwarePidPhase(
        const FirmwarePidConfig& cfg, const std::optional<std::map<std::int32_t, std::int32_t>>& max_bemf_speeds);
    EncoderCalResult runEncoderCalibrationPhase(const EncoderCalConfig& cfg);
    std::map<std::string, AxisResult> runCharacterizePhase(const std::vector<std::string>& axes,
                                                           const CharacterizeConfig& cfg);
    std::map<std::string, VelocityTuneResult> runVelocityPhase(const std::vector<std::string>& axes,
                                                               const std::map<std::string, double>& max_velocities,
                                                               const VelocityTuneConfig& cfg);
    std::map<std::string, MotionTuneResult> runMotionPhase(const std::vector<std::string>& params,
                                                           const MotionTuneConfig& cfg);
    ToleranceResult runTolerancesPhase(const std::map<std::string, MotionTuneResult>& motion_results,
                                       const MotionTuneConfig& motion_cfg, const ToleranceConfig& cfg);

    // Every enabled phase in order. A setting that an enabled phase refuses is refused, with
    // that phase's error, before the first phase. An error of a phase or of the confirm callback
    // stops the robot and then leaves the call unchanged; what earlier phases wrote stays written.
    AutoTuneResult tuneAll(const AutoTuneConfig& cfg);

private:
    // The axes and parameters that the phases of one tuneAll run go through, in order.
    struct PhaseLists {
        std::vector<std::string> characterize;
        std::vector<std::string> velocity;
        std::vector<std::string> motion;
    };

    static void checkEnabledPhases(const AutoTuneConfig& cfg, const PhaseLists& lists);
    void runPipeline(const AutoTuneConfig& cfg, const PhaseLists& lists, AutoTuneResult& result);

    drive::Drive& drive_;
    odometry::IOdometry& odometry_;
    motion::UnifiedMotionPidConfig& motionConfig_;
    ConfirmCallback callback_;
};

}  // namespace norl::autotune
