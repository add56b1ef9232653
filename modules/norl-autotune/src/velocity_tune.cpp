/*
 * Tunes the chassis velocity loops of a drive one axis at a time from step responses. tune checks
 * the configuration and each axis's step command before anything moves, then runs tuneAxis for
 * every axis that has a maximum velocity, with a hard stop and a 500 ms pause after each one.
 * tuneAxis records a baseline step response with the drive's present loops, identifies a plant
 * (inflection first, rise time as fallback), derives CHR gains and writes them into a trial
 * config. It then records a second step response and keeps the gains only when the integrated
 * squared error falls; otherwise it restores the config saved at the start. runStepResponse is the
 * only method here that commands the drive.
 */
#include "norl-autotune/src/velocity_tune.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string_view>

#include <fmt/format.h>

#include "foundation/logging.hpp"
#include "norl-autotune/src/engine_clock.hpp"
#include "norl-autotune/src/sampling.hpp"

namespace norl::autotune {

namespace {

constexpr std::string_view kSource = "modules/norl-autotune/src/velocity_tune";

// Only these three names are tuned. runStepResponse and the trial block selection in tuneAxis
// treat any other name as "wz", so tuneAxis tests this before doing anything else.
bool isAxis(const std::string& axis) { return axis == "vx" || axis == "vy" || axis == "wz"; }

// Room for one recording's samples; refuses a duration that cannot be sampled.
std::size_t recordingReserve(std::int32_t sampleHz, double seconds, const char* what) {
    // Each sample keeps three doubles (time, command and measurement), hence 3 * sizeof(double). A
    // rate below 1 counts as 1, the same rate runStepResponse samples at.
    return reservedSampleCount(std::max<std::int32_t>(sampleHz, 1), seconds, 3 * sizeof(double), what);
}

// The step command of an axis: a share of its maximum velocity. A maximum or share that is
// not finite would give the drive a target it cannot follow; it is refused before anything moves.
double stepCommand(const std::string& axis, double maxVelocity, const VelocityTuneConfig& cfg) {
    // Example: a maximum of 0.3 with a share of 0.5 gives 0.15. A maximum of 1e308 with a share of
    // 10 overflows to infinity and is refused here.
    const double command = maxVelocity * cfg.step_command_frac;
    if (!std::isfinite(command)) {
        throw std::invalid_argument(
            fmt::format("max_velocity of axis '{}' and step_command_frac must give a finite step command (got {} x {})",
                        axis, maxVelocity, cfg.step_command_frac));
    }
    return command;
}

}  // namespace

// Only the duration can be checked from the config alone; the step command also depends on each
// axis's maximum velocity and goes through checkStepCommand.
void checkVelocityTuneConfig(const VelocityTuneConfig& cfg) {
    recordingReserve(cfg.sample_hz, cfg.step_duration_s, "step_duration_s");
}

void checkStepCommand(const std::string& axis, double max_velocity, const VelocityTuneConfig& cfg) {
    // Unknown names pass without a check because tuneAxis skips them with a warning instead of
    // throwing.
    if (isAxis(axis)) {
        stepCommand(axis, max_velocity, cfg);
    }
}

StepResponseData VelocityTuner::runStepResponse(const std::string& axis, double command, double duration_s,
                                                std::int32_t sample_hz) const {
    // This runs before the drive gets its target, so a duration that cannot be sampled throws with
    // nothing moving. The returned count sizes all three vectors.
    const std::size_t reserve = recordingReserve(sample_hz, duration_s, "duration_s");
    foundation::ChassisVelocity target;
    if (axis == "vx") {
        target.vx = command;
    } else if (axis == "vy") {
        target.vy = command;
    } else {
        target.wz = command;
    }
    // From here on, an error thrown by the drive calls leads to hardStop through this guard, so
    // the robot is not left running at the step command.
    StopOnError stopOnError([this] { drive_.hardStop(); });
    drive_.setVelocity(target);
    // The wheels may have moved since the drive last ran (a pause, another tuner driving
    // them directly): without this the first sample would report that travel as speed.
    drive_.getKinematics().resetEncoders();

    StepResponseData data;
    data.times.reserve(reserve);
    data.commanded.reserve(reserve);
    data.measured.reserve(reserve);

    const std::int32_t rate = std::max<std::int32_t>(sample_hz, 1);
    EngineClock& clock = engineClock();
    const auto t0 = clock.now();
    Pacer pacer(t0, samplePeriodUs(rate));
    // Time is measured from t0 on the engine clock. Sampling stops at the first reading at or
    // after duration_s, so a duration of 0 or less returns empty data with the drive only briefly
    // commanded.
    for (double t = secondsBetween(t0, clock.now()); t < duration_s; t = secondsBetween(t0, clock.now())) {
        // The first step counts as one period (it only takes the wheels' encoder baseline).
        const double dt = data.times.empty() ? 1.0 / rate : t - data.times.back();
        drive_.update(dt);
        const foundation::ChassisVelocity v = drive_.estimateState();
        data.times.push_back(t);
        data.commanded.push_back(command);
        data.measured.push_back(axis == "vx" ? v.vx : axis == "vy" ? v.vy : v.wz);
        pacer.wait();
    }
    // Every step response ends with the drive stopped and a 300 ms pause, so the next recording
    // starts from a stopped drive.
    drive_.hardStop();
    sleepMs(300);
    return data;
}

std::optional<PlantParams> VelocityTuner::identifyPlantInflection(const StepResponseData& data, double command) const {
    return autotune::identifyPlantInflection(data, command);
}

PlantParams VelocityTuner::identifyPlantRiseTime(const StepResponseData& data, double command) const {
    return autotune::identifyPlantRiseTime(data, command);
}

foundation::PidGains VelocityTuner::computeChrGains(const PlantParams& plant, const VelocityTuneConfig& cfg) const {
    return autotune::computeChrGains(plant, cfg.chr_kp_scale, cfg.chr_ki_scale, cfg.chr_kd_scale);
}

double VelocityTuner::computeIse(const StepResponseData& data) { return autotune::computeIse(data); }
double VelocityTuner::tailMeanAbs(const StepResponseData& data) { return autotune::tailMeanAbs(data); }
double VelocityTuner::peakAbs(const StepResponseData& data) { return autotune::peakAbs(data); }

VelocityTuneResult VelocityTuner::tuneAxis(const std::string& axis, double max_velocity,
                                           const VelocityTuneConfig& cfg) const {
    VelocityTuneResult result;
    result.axis = axis;
    if (!isAxis(axis)) {
        logging::warn(kSource, "[VelocityTuner] Unknown axis '{}' — skipping", axis);
        return result;
    }
    checkVelocityTuneConfig(cfg);
    const double command = stepCommand(axis, max_velocity, cfg);
    logging::info(kSource, "[VelocityTuner] Tuning axis '{}'", axis);
    // Saved before either step response so that the rejection branch can restore exactly the loops
    // the drive had when the axis started.
    const drive::ChassisVelocityControlConfig saved = drive_.getVelocityControlConfig();

    logging::info(kSource, "[VelocityTuner] [{}] Running baseline step response (command={:.4f})", axis, command);
    const StepResponseData baseline = runStepResponse(axis, command, cfg.step_duration_s, cfg.sample_hz);
    result.baseline_ise = computeIse(baseline);
    logging::info(kSource, "[VelocityTuner] [{}] Baseline ISE={:.6f}", axis, result.baseline_ise);

    const double tail = tailMeanAbs(baseline);
    // Example: a command of 0.15 with min_response_frac 0.1 requires a tail mean of at least
    // 0.015. Below that, only the method is marked and no gains are computed or applied.
    const double threshold = std::fabs(command) * cfg.min_response_frac;
    if (tail < threshold) {
        logging::warn(kSource, "[VelocityTuner] [{}] Insufficient response: tail={:.4f} < {:.4f} — skipping", axis, tail,
                      threshold);
        result.plant.method = "insufficient_response";
        return result;
    }

    // The inflection method may find nothing; the rise-time method always returns parameters.
    if (auto inflection = identifyPlantInflection(baseline, command)) {
        result.plant = std::move(*inflection);
        logging::info(kSource, "[VelocityTuner] [{}] Plant (inflection): Ks={:.4f}, Tu={:.4f}s, Tg={:.4f}s", axis,
                      result.plant.Ks, result.plant.Tu, result.plant.Tg);
    } else {
        result.plant = identifyPlantRiseTime(baseline, command);
        logging::info(kSource, "[VelocityTuner] [{}] Plant (rise_time): Ks={:.4f}, Tu={:.4f}s, Tg={:.4f}s", axis,
                      result.plant.Ks, result.plant.Tu, result.plant.Tg);
    }
    const PlantParams& plant = result.plant;
    // The trial config has not been written yet, so this early return leaves the drive's loops
    // unchanged.
    if (plant.Ks <= 0.0) {
        logging::warn(kSource, "[VelocityTuner] [{}] Ks <= 0 — rejecting", axis);
        return result;
    }

    // Example: Tu = 0.01 s and Tg = 0.5 s give 0.02, at or below the default 0.05. With Ks = 1.1
    // (within 0.15 of 1), the baseline is kept and accepted stays false. If Tg is 0, the ratio is
    // infinite or NaN and this shortcut is not taken.
    const double ratio = plant.Tu / plant.Tg;
    if (ratio <= cfg.low_dead_time_ratio && std::fabs(plant.Ks - 1.0) <= cfg.low_dead_time_gain_tol) {
        logging::info(kSource,
                      "[VelocityTuner] [{}] Low dead-time (Tu/Tg={:.4f}) + near-unity Ks — skipping CHR, returning "
                      "baseline gains",
                      axis, ratio);
        result.plant.method += "+low_dead_time_baseline";
        result.tuned_ise = result.baseline_ise;
        return result;
    }

    const foundation::PidGains gains = computeChrGains(plant, cfg);
    // On rejection result.pid keeps its default and the drive is untouched.
    if (gains.kp <= 0.0) {
        logging::warn(kSource, "[VelocityTuner] [{}] CHR gave kp <= 0 — rejecting", axis);
        return result;
    }
    result.pid = gains;
    logging::info(kSource, "[VelocityTuner] [{}] CHR gains: kp={:.4f}, ki={:.4f}, kd={:.4f}", axis, gains.kp, gains.ki,
                  gains.kd);

    // Only the tuned axis's block is changed; the other axes keep their present settings. The
    // controllers are reset before the tuned run starts.
    drive::ChassisVelocityControlConfig trial = drive_.getVelocityControlConfig();
    drive::ChassisVelocityControlConfig::Axis& block = axis == "vx" ? trial.vx : axis == "vy" ? trial.vy : trial.wz;
    block.pid = gains;
    block.ff = result.ff;
    drive_.setVelocityControlConfig(trial);
    drive_.resetVelocityControllers();

    logging::info(kSource, "[VelocityTuner] [{}] Running tuned step response", axis);
    const StepResponseData tuned = runStepResponse(axis, command, cfg.step_duration_s, cfg.sample_hz);
    result.tuned_ise = computeIse(tuned);
    logging::info(kSource, "[VelocityTuner] [{}] Tuned ISE={:.6f} (baseline={:.6f})", axis, result.tuned_ise,
                  result.baseline_ise);

    // A strict improvement is required, so an equal ISE reverts. Example: a baseline of 0.04 and a
    // tuned value of 0.03 give 25%.
    if (result.baseline_ise > result.tuned_ise) {
        result.accepted = true;
        const double improvement = (result.baseline_ise - result.tuned_ise) * 100.0 / result.baseline_ise;
        logging::info(kSource, "[VelocityTuner] [{}] Gains ACCEPTED (ISE improved {:.2f}%%)", axis, improvement);
    } else {
        logging::warn(kSource, "[VelocityTuner] [{}] Gains REJECTED (ISE did not improve) — reverting", axis);
        drive_.setVelocityControlConfig(saved);
        drive_.resetVelocityControllers();
    }
    return result;
}

std::map<std::string, VelocityTuneResult> VelocityTuner::tune(const std::vector<std::string>& axes,
                                                              const std::map<std::string, double>& max_velocities,
                                                              const VelocityTuneConfig& cfg) const {
    // All refusals happen before the banner is logged or the drive moves. Axes with no maximum
    // velocity are not checked here, because the loop below skips them.
    checkVelocityTuneConfig(cfg);
    for (const std::string& axis : axes) {
        if (const auto found = max_velocities.find(axis); found != max_velocities.end()) {
            checkStepCommand(axis, found->second, cfg);
        }
    }
    std::string joined;
    for (const std::string& axis : axes) {
        // Joins the names with ", " for the banner line, for example "vx, wz".
        joined += (joined.empty() ? "" : ", ") + axis;
    }
    logging::info(kSource, "{}", kRule);
    logging::info(kSource, "  VELOCITY TUNING");
    logging::info(kSource, "  Axes: {}", joined);
    logging::info(kSource, "{}", kRule);

    std::map<std::string, VelocityTuneResult> results;
    for (const std::string& axis : axes) {
        const auto found = max_velocities.find(axis);
        if (found == max_velocities.end()) {
            logging::warn(kSource, "[VelocityTuner] No max_velocity for axis '{}' — skipping", axis);
            continue;
        }
        // Results are keyed by axis name, so an axis listed twice is tuned twice and keeps the
        // later result. The stop and pause follow every listed axis that has a maximum, including
        // unknown names that tuneAxis skips.
        results[axis] = tuneAxis(axis, found->second, cfg);
        drive_.hardStop();
        sleepMs(500);
    }

    logging::info(kSource, "{}", kRule);
    logging::info(kSource, "  VELOCITY TUNING RESULTS");
    logging::info(kSource, "{}", kRule);
    for (const auto& [axis, r] : results) {
        logging::info(kSource,
                      "  {}: accepted={}, Ks={:.4f}, Tu={:.4f}s, Tg={:.4f}s, kp={:.4f}, ki={:.4f}, kd={:.4f}, "
                      "baseline_ise={:.6f}, tuned_ise={:.6f}",
                      axis, r.accepted ? "yes" : "no", r.plant.Ks, r.plant.Tu, r.plant.Tg, r.pid.kp, r.pid.ki, r.pid.kd,
                      r.baseline_ise, r.tuned_ise);
    }
    logging::info(kSource, "{}", kRule);
    return results;
}

}  // namespace norl::autotune
