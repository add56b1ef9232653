#include "norl-autotune/src/auto_tuner.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string_view>

#include "foundation/logging.hpp"
#include "norl-autotune/src/engine_clock.hpp"
#include "norl-autotune/src/sampling.hpp"
#include "norl-autotune/src/tuner_checks.hpp"

namespace norl::autotune {

namespace {

constexpr std::string_view kSource = "modules/norl-autotune/src/auto_tuner";

// Fewer back-EMF units than this at the test power mean the motors do not report speed.
constexpr int kMinBemfResponse = 5;

void banner(std::string_view title) {
    logging::info(kSource, "{}", kRule);
    logging::info(kSource, "{}", title);
    logging::info(kSource, "{}", kRule);
}

int absBemf(const hal::motor::IMotor& motor) {
    const long long reading = motor.getBemf();
    const long long magnitude = std::llabs(reading);
    return magnitude > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max() : static_cast<int>(magnitude);
}

// A maximum velocity the velocity tuner can work with.
bool usableMaximum(double value) { return std::isfinite(value) && value > 0.0; }

// The default axes or parameters, without the sideways entry when the robot cannot move sideways.
std::vector<std::string> listOrDefault(const std::vector<std::string>& configured,
                                       std::vector<std::string> defaults, const std::string& sideways,
                                       bool lateral) {
    if (!configured.empty()) {
        return configured;
    }
    if (!lateral) {
        defaults.erase(std::remove(defaults.begin(), defaults.end(), sideways), defaults.end());
    }
    return defaults;
}

// The characterised axis whose top speed is a velocity axis' maximum; null for none.
const char* characterisedAxis(const std::string& axis) {
    if (axis == "vx") {
        return "forward";
    }
    if (axis == "vy") {
        return "lateral";
    }
    return axis == "wz" ? "angular" : nullptr;
}

// The maximum of a velocity axis that neither the maxima nor the characterisation give.
double defaultMaximum(const std::string& axis) { return axis == "wz" ? 2.0 : 0.3; }

// Where the velocity phase takes an axis' maximum from, first found first: the given maxima,
// the top speed of its characterised axis when `characterised(that axis)` says this run
// measured one, or the default. A maximum from the first two that is not usable skips the axis.
enum class MaximumFrom { Given, Characterisation, Default };

template <typename Characterised>
MaximumFrom maximumFrom(const std::string& axis, const std::map<std::string, double>& given,
                        const Characterised& characterised) {
    if (given.count(axis) != 0) {
        return MaximumFrom::Given;
    }
    const char* source = characterisedAxis(axis);
    return source != nullptr && characterised(source) ? MaximumFrom::Characterisation : MaximumFrom::Default;
}

// Copies the entry of `key` (if the tuner made one) from a one-key run into the pipeline's map.
template <typename Result>
void keepEntry(const std::map<std::string, Result>& run, const std::string& key, std::map<std::string, Result>& into) {
    const auto found = run.find(key);
    if (found != run.end()) {
        into[key] = found->second;
    }
}

}  // namespace

void AutoTuner::confirm(const std::string& phase_key) const {
    // The callback may replace itself (setConfirmCallback from inside the call): the copy
    // keeps the running one alive until it returns.
    const ConfirmCallback callback = callback_;
    if (callback) {
        callback(phase_key);
    }
}

std::vector<hal::motor::IMotor*> AutoTuner::motors() { return drive_.getKinematics().getMotors(); }

bool AutoTuner::bemfAvailable() {
    const std::vector<hal::motor::IMotor*> list = motors();
    if (list.empty()) {
        return false;
    }
    const StopOnError brakeOnError([&list] { brakeMotors(list); });
    for (hal::motor::IMotor* motor : list) {
        if (motor != nullptr) {
            motor->setSpeed(50);
        }
    }
    sleepMs(300);
    int peak = 0;
    for (hal::motor::IMotor* motor : list) {
        if (motor != nullptr) {
            peak = std::max(peak, absBemf(*motor));
        }
    }
    brakeMotors(list);
    sleepMs(100);
    if (peak < kMinBemfResponse) {
        logging::warn(kSource, "[AutoTuner] BEMF not responding (peak={}) — BEMF-dependent phase will be skipped", peak);
    }
    return peak >= kMinBemfResponse;
}

std::optional<std::map<std::int32_t, std::int32_t>> AutoTuner::estimateMaxBemfSpeeds() {
    const std::vector<hal::motor::IMotor*> list = motors();
    if (list.empty()) {
        return std::nullopt;
    }
    const StopOnError brakeOnError([&list] { brakeMotors(list); });
    std::map<std::int32_t, std::int32_t> speeds;
    for (hal::motor::IMotor* motor : list) {
        if (motor == nullptr) {
            continue;
        }
        motor->setSpeed(80);
        sleepMs(500);
        const int reading = absBemf(*motor);
        motor->brake();
        sleepMs(100);
        const int port = motor->getPort();
        if (reading < kMinBemfResponse) {
            logging::warn(kSource,
                          "[AutoTuner] motor port={} BEMF not responding (peak={}) — firmware PID tune unavailable",
                          port, reading);
            return std::nullopt;
        }
        speeds[port] = reading;
        logging::info(kSource, "[AutoTuner] motor port={} estimated max BEMF={}", port, reading);
    }
    return speeds;
}

std::map<std::int32_t, VelLpfResult> AutoTuner::runVelLpfPhase(const VelLpfConfig& cfg) {
    const std::vector<hal::motor::IMotor*> list = motors();
    if (list.empty()) {
        logging::warn(kSource, "[AutoTuner] vel_lpf: no drive motors — skipping");
        return {};
    }
    return VelLpfTuner(list).tune(cfg);
}

std::map<std::int32_t, StaticFrictionResult> AutoTuner::runStaticFrictionPhase(const StaticFrictionConfig& cfg) {
    const std::vector<hal::motor::IMotor*> list = motors();
    if (list.empty()) {
        logging::warn(kSource, "[AutoTuner] static_friction: no drive motors — skipping");
        return {};
    }
    return StaticFrictionMeasurer(list).measure(cfg);
}

std::map<std::int32_t, FirmwarePidResult> AutoTuner::runFirmwarePidPhase(
    const FirmwarePidConfig& cfg, const std::optional<std::map<std::int32_t, std::int32_t>>& max_bemf_speeds) {
    const std::vector<hal::motor::IMotor*> list = motors();
    if (list.empty()) {
        logging::warn(kSource, "[AutoTuner] firmware_pid: no drive motors — skipping");
        return {};
    }
    const FirmwarePidTuner tuner(list, &drive_.getImu());
    return tuner.tune(max_bemf_speeds.value_or(std::map<std::int32_t, std::int32_t>{}), cfg);
}

EncoderCalResult AutoTuner::runEncoderCalibrationPhase(const EncoderCalConfig& cfg) {
    EncoderCalResult result = EncoderCalibrator(drive_, odometry_).calibrate(cfg);
    if (result.success) {
        // The new encoder scales live in the motor calibrations; this build has no
        // co-processor to send the kinematics configuration to, so only the odometry
        // starts over from the calibrated wheels.
        logging::info(kSource, "[AutoTuner] encoder_cal: republishing kinematics + resetting odometry");
        odometry_.reset();
    } else {
        logging::warn(kSource, "[AutoTuner] encoder_cal failed: {}", result.failure_reason);
    }
    return result;
}

std::map<std::string, AxisResult> AutoTuner::runCharacterizePhase(const std::vector<std::string>& axes,
                                                                  const CharacterizeConfig& cfg) {
    if (axes.empty()) {
        logging::warn(kSource, "[AutoTuner] characterize: no axes requested — skipping");
        return {};
    }
    return DriveCharacterizer(drive_, odometry_).characterize(axes, cfg);
}

std::map<std::string, VelocityTuneResult> AutoTuner::runVelocityPhase(
    const std::vector<std::string>& axes, const std::map<std::string, double>& max_velocities,
    const VelocityTuneConfig& cfg) {
    if (axes.empty()) {
        logging::warn(kSource, "[AutoTuner] velocity: no axes requested — skipping");
        return {};
    }
    return VelocityTuner(drive_, odometry_).tune(axes, max_velocities, cfg);
}

std::map<std::string, MotionTuneResult> AutoTuner::runMotionPhase(const std::vector<std::string>& params,
                                                                  const MotionTuneConfig& cfg) {
    if (params.empty()) {
        logging::warn(kSource, "[AutoTuner] motion: no parameters requested — skipping");
        return {};
    }
    return MotionTuner(drive_, odometry_, motionConfig_).tune(params, cfg);
}

ToleranceResult AutoTuner::runTolerancesPhase(const std::map<std::string, MotionTuneResult>& motion_results,
                                              const MotionTuneConfig& motion_cfg, const ToleranceConfig& cfg) {
    return deriveTolerances(motion_results, motion_cfg, motionConfig_, cfg);
}

void AutoTuner::checkEnabledPhases(const AutoTuneConfig& cfg, const PhaseLists& lists) {
    // Each check is the one its phase makes before it moves anything (static friction refuses
    // no setting); only a step command whose maximum is measured on the way cannot be checked.
    if (cfg.tune_vel_lpf) {
        checkVelLpfConfig(cfg.vel_lpf_cfg);
    }
    if (cfg.tune_firmware_pid) {
        checkFirmwarePidConfig(cfg.firmware_pid_cfg);
    }
    if (cfg.tune_encoder_cal) {
        checkEncoderCalConfig(cfg.encoder_cal_cfg);
    }
    if (cfg.tune_characterize) {
        checkCharacterizeConfig(cfg.characterize_cfg);
    }
    if (cfg.tune_velocity) {
        checkVelocityTuneConfig(cfg.velocity_cfg);
        const auto characterised = [&cfg, &lists](const char* axis) {
            return cfg.tune_characterize &&
                   std::find(lists.characterize.begin(), lists.characterize.end(), axis) != lists.characterize.end();
        };
        for (const std::string& axis : lists.velocity) {
            switch (maximumFrom(axis, cfg.max_velocities, characterised)) {
            case MaximumFrom::Given:
                if (const double maximum = cfg.max_velocities.at(axis); usableMaximum(maximum)) {
                    checkStepCommand(axis, maximum, cfg.velocity_cfg);
                }
                break;
            case MaximumFrom::Characterisation:
                // The phase would refuse a share that is not finite with the measured maximum
                // in its message; it is refused now without one.
                requireFinite(cfg.velocity_cfg.step_command_frac, "step_command_frac");
                break;
            case MaximumFrom::Default:
                checkStepCommand(axis, defaultMaximum(axis), cfg.velocity_cfg);
                break;
            }
        }
        // Such a share is refused also when no axis would take a step.
        requireFinite(cfg.velocity_cfg.step_command_frac, "step_command_frac");
    }
    if (cfg.tune_motion) {
        checkMotionTuneConfig(cfg.motion_cfg);
    }
    if (cfg.tune_tolerances) {
        checkToleranceConfig(cfg.tolerance_cfg);
    }
}

AutoTuneResult AutoTuner::tuneAll(const AutoTuneConfig& cfg) {
    const bool lateral = drive_.getKinematics().supportsLateralMotion();
    const PhaseLists lists{listOrDefault(cfg.characterize_axes, {"forward", "lateral", "angular"}, "lateral", lateral),
                           listOrDefault(cfg.velocity_axes, {"vx", "vy", "wz"}, "vy", lateral),
                           listOrDefault(cfg.motion_params, {"distance", "lateral", "heading"}, "lateral", lateral)};
    // Every setting that an enabled phase would refuse from the configuration alone is refused
    // here, with that phase's own error, before any phase asks the callback or moves anything.
    checkEnabledPhases(cfg, lists);
    // Whatever fails inside a phase or the callback, the robot is stopped before the error
    // leaves: the drive's loops cleared and every wheel braked.
    const std::vector<hal::motor::IMotor*> wheels = motors();
    const StopOnError stopOnError([this, &wheels] {
        try {
            drive_.hardStop();
        } catch (...) {
        }
        brakeMotors(wheels);
    });
    AutoTuneResult result;
    runPipeline(cfg, lists, result);
    return result;
}

void AutoTuner::runPipeline(const AutoTuneConfig& cfg, const PhaseLists& lists, AutoTuneResult& result) {
    banner("  AUTO-TUNE PIPELINE");

    if (cfg.tune_vel_lpf) {
        confirm("vel_lpf");
        if (bemfAvailable()) {
            result.vel_lpf = runVelLpfPhase(cfg.vel_lpf_cfg);
            result.vel_lpf_ran = true;
        } else {
            logging::warn(kSource, "[AutoTuner] vel_lpf: BEMF unavailable — skipped");
        }
    }

    if (cfg.tune_static_friction) {
        confirm("static_friction");
        result.static_friction = runStaticFrictionPhase(cfg.static_friction_cfg);
        result.static_friction_ran = true;
    }

    if (cfg.tune_firmware_pid) {
        confirm("firmware_pid");
        const std::optional<std::map<std::int32_t, std::int32_t>> speeds = cfg.max_bemf_speeds;
        result.firmware_pid = runFirmwarePidPhase(cfg.firmware_pid_cfg, speeds);
        result.firmware_pid_ran = !result.firmware_pid.empty();
    }

    if (cfg.tune_encoder_cal) {
        confirm("encoder_cal");
        result.encoder_cal = runEncoderCalibrationPhase(cfg.encoder_cal_cfg);
        result.encoder_cal_ran = true;
    }

    if (cfg.tune_characterize) {
        const DriveCharacterizer characterizer(drive_, odometry_);
        for (const std::string& axis : lists.characterize) {
            confirm("characterize:" + axis);
            keepEntry(characterizer.characterize({axis}, cfg.characterize_cfg), axis, result.characterize);
        }
        result.characterize_ran = true;
    }

    if (cfg.tune_velocity) {
        // Maxima in use: the configured ones, completed axis by axis below; the
        // configuration itself is left as it was.
        std::map<std::string, double> maxima = cfg.max_velocities;
        const auto characterised = [&result](const char* axis) { return result.characterize.count(axis) != 0; };
        const VelocityTuner tuner(drive_, odometry_);
        for (const std::string& axis : lists.velocity) {
            const MaximumFrom from = maximumFrom(axis, maxima, characterised);
            double maximum = defaultMaximum(axis);
            if (from == MaximumFrom::Given) {
                maximum = maxima.at(axis);
            } else if (from == MaximumFrom::Characterisation) {
                maximum = result.characterize.at(characterisedAxis(axis)).max_velocity;
            }
            if (from != MaximumFrom::Default && !usableMaximum(maximum)) {
                logging::warn(kSource, "[AutoTuner] velocity[{}]: no positive max — skipping", axis);
                continue;
            }
            maxima[axis] = maximum;
            confirm("velocity:" + axis);
            keepEntry(tuner.tune({axis}, maxima, cfg.velocity_cfg), axis, result.velocity);
        }
        result.velocity_ran = true;
    }

    if (cfg.tune_motion) {
        const MotionTuner tuner(drive_, odometry_, motionConfig_);
        for (const std::string& param : lists.motion) {
            confirm("motion:" + param);
            keepEntry(tuner.tune({param}, cfg.motion_cfg), param, result.motion);
        }
        result.motion_ran = true;
    }

    if (cfg.tune_tolerances && !result.motion.empty()) {
        confirm("tolerances");
        result.tolerances = runTolerancesPhase(result.motion, cfg.motion_cfg, cfg.tolerance_cfg);
        result.tolerances_ran = true;
    }

    banner("  AUTO-TUNE COMPLETE");
}

}  // namespace norl::autotune
