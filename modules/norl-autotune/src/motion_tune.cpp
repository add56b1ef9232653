/*
 * Tunes kp and kd of the distance and heading PID blocks by a coordinate pattern search in which
 * every candidate is scored on a real trial motion. tune calls tuneParam for each name, tuneParam
 * calls searchGains, and searchGains calls evaluateGains for the seed and each probe.
 * evaluateGains writes the candidate gains into the shared pidConfig_, which the motions are built
 * with, runs runLinearTrial or runTurnTrial, pauses to settle, and turns the trial's time,
 * overshoot and final error into a score with scoreMotionTrial. Both trial kinds step their motion
 * through runTrialLoop and hard-stop the drive when they leave, normally or by an exception.
 * Because the gains live in the shared configuration, each later parameter starts from the gains
 * the earlier ones left.
 */
#include "norl-autotune/src/motion_tune.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "foundation/logging.hpp"
#include "norl-autotune/src/engine_clock.hpp"
#include "norl-autotune/src/sampling.hpp"
#include "norl-autotune/src/tuner_checks.hpp"
#include "norl-motion/src/turn_motion.hpp"

namespace norl::autotune {

namespace {

constexpr const char* kSource = "modules/norl-autotune/src/motion_tune";
// pi / 180, turning the configured degrees into the radians that odometry headings are compared
// in.
constexpr double kDegToRad = 0.017453292519943295;
// A step shorter than one nanosecond counts as no time passed; its time is added to the next step
// instead.
constexpr double kShortestStepS = 1e-9;


// Linear parameters are scored in metres against the linear limits; every other known name is
// scored as a turn in radians.
bool isLinearParam(const std::string& name) { return name == "distance" || name == "lateral"; }

bool isKnownParam(const std::string& name) { return isLinearParam(name) || name == "heading"; }

foundation::PidConfig& blockFor(motion::UnifiedMotionPidConfig& config, const std::string& name) {
    // Every name other than "heading" selects distance_pid, so "distance" and "lateral" tune the
    // same gains and a later one starts from what the earlier one left.
    return name == "heading" ? config.heading_pid : config.distance_pid;
}

// Loop rate of the trials: a rate of 0 or less runs at 1 Hz.
std::int32_t trialRate(const MotionTuneConfig& cfg) { return cfg.sample_hz < 1 ? 1 : cfg.sample_hz; }

const motion::TrapezoidalProfile::Constraints& limitsOf(const motion::UnifiedMotionPidConfig& config,
                                                        motion::LinearAxis axis) {
    // Any axis other than Lateral reads the forward limits.
    return axis == motion::LinearAxis::Lateral ? config.lateral_limits : config.forward_limits;
}

double axisComponent(const odometry::DistanceFromOrigin& d, motion::LinearAxis axis) {
    // Signed travel along the trial's axis from the origin that beginTrial set.
    return axis == motion::LinearAxis::Lateral ? d.lateral : d.forward;
}

// Runs a trial motion at the configured rate until it finishes, times out or is found stuck.
// `stuck(t)` is asked first on every step, before the motion is advanced.
enum class TrialEnd { Finished, TimedOut, Stuck };

// Returns how the loop ended and leaves in `t` the elapsed seconds of the last check. The timeout
// is tested before the stuck test, and `!(t < timeout)` also ends the loop at once when the
// timeout is NaN.
template <typename Motion, typename StuckTest>
TrialEnd runTrialLoop(Motion& motion, EngineClock::time_point start, double timeout, const MotionTuneConfig& cfg,
                      StuckTest&& stuck, double& t) {
    const std::int32_t rate = trialRate(cfg);
    Pacer pacer(start, samplePeriodUs(rate));
    double previousT = 0.0;
    bool first = true;
    t = 0.0;
    for (;;) {
        t = secondsBetween(start, engineClock().now());
        if (!(t < timeout)) {
            return TrialEnd::TimedOut;
        }
        if (stuck(t)) {
            return TrialEnd::Stuck;
        }
        // The motion steps over the real time since its previous step. The first step has no
        // previous one and counts as one period (microseconds after the start, as on the real
        // clock, the loops' derivative terms would divide sensor noise by almost nothing). A
        // later step of no time at all (a simulated clock read twice without a wait between)
        // is not run: its time goes to the next step.
        if (first || t - previousT >= kShortestStepS) {
            // At the default 100 Hz the first step advances the motion by 0.01 s; later steps use
            // measured time, for example 0.0102 s after a late wake-up.
            motion.update(first ? 1.0 / static_cast<double>(rate) : t - previousT);
            first = false;
            previousT = t;
            // Finish is checked only after a step has actually run, never on a skipped zero-length
            // step.
            if (motion.isFinished()) {
                return TrialEnd::Finished;
            }
        }
        pacer.wait();
    }
}

}  // namespace

// Only these five fields are checked. wholeMs is called here for its check, and its result is not
// kept.
void checkMotionTuneConfig(const MotionTuneConfig& cfg) {
    wholeMs(cfg.settle_s, "settle_s");
    requireFinite(cfg.motion_timeout_s, "motion_timeout_s");
    requireFinite(cfg.min_timeout_s, "min_timeout_s");
    requireFinite(cfg.stuck_timeout_s, "stuck_timeout_s");
    requireFinite(cfg.primary_speed_scale, "primary_speed_scale");
}

void MotionTuner::beginTrial() const {
    // A fresh origin means that travel and heading during the trial read from zero.
    odometry_.reset();
    sleepMs(50);
    // The wheels have turned since the drive last read their encoders (the end of the
    // previous trial, a brake, another tuner's run): that travel is not speed of this trial.
    drive_.getKinematics().resetEncoders();
}

// Unknown names are skipped with a warning and have no entry in the result. A repeated name is
// tuned again from the gains its first run left, and its map entry is overwritten. Results are
// logged in key order, not request order.
std::map<std::string, MotionTuneResult> MotionTuner::tune(const std::vector<std::string>& params,
                                                          const MotionTuneConfig& cfg) const {
    checkMotionTuneConfig(cfg);
    std::string joined;
    for (const std::string& name : params) {
        // For example, {"distance", "heading"} is joined as "distance, heading".
        joined += (joined.empty() ? "" : ", ") + name;
    }
    logging::info(kSource, "{}", kRule);
    logging::info(kSource, "  MOTION TUNING");
    logging::info(kSource, "  Params: {}", joined);
    logging::info(kSource, "{}", kRule);

    std::map<std::string, MotionTuneResult> results;
    for (const std::string& name : params) {
        if (!isKnownParam(name)) {
            logging::warn(kSource, "[MotionTuner] Unknown param '{}' — skipping", name);
            continue;
        }
        // The search changes pidConfig_ in place, so the next parameter's trials already run with
        // these tuned gains.
        results[name] = tuneParam(name, cfg);
        // Stops the drive and pauses 500 ms between parameters, so that one parameter's last
        // motion does not carry into the next one's first trial.
        drive_.hardStop();
        sleepMs(500);
    }

    logging::info(kSource, "{}", kRule);
    logging::info(kSource, "  MOTION TUNING RESULTS");
    logging::info(kSource, "{}", kRule);
    for (const auto& [name, r] : results) {
        logging::info(kSource, "  {}: kp {:.4f}→{:.4f}, kd {:.4f}→{:.4f}, score {:.4f}→{:.4f}, iters={}", name,
                      r.initial_kp, r.final_kp, r.initial_kd, r.final_kd, r.initial_score, r.final_score,
                      r.iterations);
    }
    logging::info(kSource, "{}", kRule);
    return results;
}

// Each iteration first tries kp + step and then kp − step, the second only when the first failed,
// then does the same for kd. The first strict improvement is taken. When neither gain moved, both
// steps shrink. The search ends after max_iterations or once both steps are below min_delta. Each
// iteration calls evaluate at most four times, after the single seed call.
MotionTuneResult searchGains(const std::string& name, foundation::PidConfig& block, const MotionTuneConfig& cfg,
                             const std::function<double(double kp, double kd, std::int32_t trial)>& evaluate) {
    double kp = block.kp;
    double kd = block.kd;
    // With the defaults, kp = 2.0 gives a step of max(0.01, 0.5) = 0.5, and kd = 0 gives a step of
    // 0.01, so a zero gain can still move.
    double stepKp = std::max(cfg.min_delta, kp * cfg.initial_delta_frac);
    double stepKd = std::max(cfg.min_delta, kd * cfg.initial_delta_frac);

    MotionTuneResult result;
    result.param_name = name;
    result.initial_kp = kp;
    result.initial_kd = kd;

    // Whatever ends the search, the configuration is left with the best gains found so far
    // (the starting gains until a probe improves on them).
    auto keepBest = [&] {
        block.kp = kp;
        block.kd = kd;
    };
    // Only a placeholder: the seed's score replaces it before any comparison.
    double best = 0.0;
    try {
        std::int32_t trial = 0;
        // The trial counter rises on every call, seed included, so evaluate can alternate the
        // direction of consecutive trials.
        best = evaluate(kp, kd, trial++);
        result.initial_score = best;
        logging::info(kSource, "[MotionTuner] [{}] Seed: kp={:.4f}, kd={:.4f}, score={:.4f}", name, kp, kd, best);

        // Evaluates one probe and takes it when it scores strictly better.
        auto probe = [&](double candidateKp, double candidateKd) {
            const double score = evaluate(candidateKp, candidateKd, trial++);
            // Strictly lower only: a tie keeps the current gains, and a NaN score is never taken.
            if (score < best) {
                best = score;
                kp = candidateKp;
                kd = candidateKd;
                return true;
            }
            return false;
        };

        for (std::int32_t i = 0; i < cfg.max_iterations; ++i) {
            bool kpAccepted = false;
            // kp is kept strictly positive, while kd below may reach exactly zero (>=).
            if (kp + stepKp > 0.0) {
                kpAccepted = probe(kp + stepKp, kd);
            }
            if (!kpAccepted && kp - stepKp > 0.0) {
                kpAccepted = probe(kp - stepKp, kd);
            }
            if (kpAccepted) {
                logging::info(kSource, "[MotionTuner] [{}] iter={}, kp improved → {:.4f}, score={:.4f}", name, i, kp,
                              best);
            }

            bool kdAccepted = false;
            if (kd + stepKd >= 0.0) {
                kdAccepted = probe(kp, kd + stepKd);
            }
            // When kd is 0 and the step is 0.01, only kd + 0.01 is tried, because 0 − 0.01 is
            // negative.
            if (!kdAccepted && kd - stepKd >= 0.0) {
                kdAccepted = probe(kp, kd - stepKd);
            }
            if (kdAccepted) {
                logging::info(kSource, "[MotionTuner] [{}] iter={}, kd improved → {:.4f}, score={:.4f}", name, i, kd,
                              best);
            }

            if (!kpAccepted && !kdAccepted) {
                // Both steps shrink together. With the defaults, a kd step of 0.01 falls to 0.005
                // on the first shrink, while a kp step of 0.5 needs six halvings to reach 0.0078.
                stepKp *= cfg.delta_shrink;
                stepKd *= cfg.delta_shrink;
                logging::info(kSource,
                              "[MotionTuner] [{}] iter={}, no improvement — shrink deltas: delta_kp={:.4f}, "
                              "delta_kd={:.4f}",
                              name, i, stepKp, stepKd);
            }
            // Counts every iteration run, including the one that converged.
            result.iterations = i + 1;
            // Both steps must be below min_delta; a large kp step alone keeps the search going.
            if (stepKp < cfg.min_delta && stepKd < cfg.min_delta) {
                logging::info(kSource, "[MotionTuner] [{}] Converged after {} iterations", name, i + 1);
                break;
            }
        }
    } catch (...) {
        // evaluate leaves the last probe's gains in the block, so the best gains are written back
        // before the error goes on.
        keepBest();
        throw;
    }
    keepBest();

    result.final_kp = kp;
    result.final_kd = kd;
    result.final_score = best;
    logging::info(kSource, "[MotionTuner] [{}] Done: kp {:.4f}→{:.4f}, kd {:.4f}→{:.4f}, score {:.4f}→{:.4f} (iters={})",
                  name, result.initial_kp, kp, result.initial_kd, kd, result.initial_score, best, result.iterations);
    return result;
}

MotionTuneResult MotionTuner::tuneParam(const std::string& param_name, const MotionTuneConfig& cfg) const {
    checkMotionTuneConfig(cfg);
    logging::info(kSource, "[MotionTuner] ====================================");
    logging::info(kSource, "[MotionTuner] Tuning param '{}'", param_name);
    return searchGains(param_name, blockFor(pidConfig_, param_name), cfg,
                       [&](double kp, double kd, std::int32_t trial) {
                           // The lambda holds references to param_name and cfg; it is used only
                           // inside searchGains, while both are still alive.
                           return evaluateGains(param_name, kp, kd, trial, cfg);
                       });
}

double MotionTuner::evaluateGains(const std::string& param_name, double kp, double kd, std::int32_t trial,
                                  const MotionTuneConfig& cfg) const {
    checkMotionTuneConfig(cfg);
    foundation::PidConfig& block = blockFor(pidConfig_, param_name);
    // Writes the candidate gains into the live configuration that the trial motions are built
    // with. They stay there until the next call or until searchGains restores the best gains.
    block.kp = kp;
    block.kd = kd;

    // Even trials drive in the positive direction and odd trials in the negative one, so
    // consecutive trials roughly undo each other's travel.
    const double direction = trial % 2 == 0 ? 1.0 : -1.0;
    MotionTrialResult r;
    if (param_name == "heading") {
        r = runTurnTrial(direction * cfg.turn_test_angle_deg * kDegToRad, cfg.primary_speed_scale, cfg);
    } else {
        const motion::LinearAxis axis = param_name == "lateral" ? motion::LinearAxis::Lateral : motion::LinearAxis::Forward;
        r = runLinearTrial(axis, direction * linearTargetDistance(axis, cfg), cfg.primary_speed_scale, cfg);
    }
    // The pause comes after the trial, so the next trial starts from a robot at rest.
    sleepMs(wholeMs(cfg.settle_s, "settle_s"));
    return scoreMotionTrial(param_name, r.time_s, r.overshoot, r.final_error, cfg);
}

MotionTrialResult MotionTuner::runLinearTrial(motion::LinearAxis axis, double distance_m, double speed_scale,
                                              const MotionTuneConfig& cfg) const {
    checkMotionTuneConfig(cfg);
    // If anything below throws, the drive is hard-stopped before the error leaves.
    const StopOnError stopOnError([this] { drive_.hardStop(); });
    // The trial holds the heading it starts with: 0 in the frame the reset makes.
    beginTrial();

    motion::LinearMotion motion({&drive_, &odometry_, &pidConfig_}, {axis, distance_m, speed_scale, 0.0, true});
    motion.start();
    const double timeout =
        trialTimeoutS(distance_m, std::max(0.05, limitsOf(pidConfig_, axis).max_velocity), speed_scale, cfg);

    double progress = 0.0;
    // The test also records progress for the stuck warning. With the defaults, a trial counts as
    // stuck once 1.5 s have passed with less than 3 cm of travel along the axis.
    auto stuck = [&](double t) {
        progress = axisComponent(odometry_.getDistanceFromOrigin(), axis);
        return t >= cfg.stuck_timeout_s && std::fabs(progress) < cfg.stuck_linear_progress_m;
    };
    double t = 0.0;
    const TrialEnd end = runTrialLoop(motion, engineClock().now(), timeout, cfg, stuck, t);
    drive_.hardStop();

    MotionTrialResult result;
    if (end == TrialEnd::Finished) {
        const auto& telemetry = motion.getTelemetry();
        if (!telemetry.empty()) {
            result.time_s = telemetry.back().time_s;
            // Time and error come from the motion's last telemetry record. Empty telemetry leaves
            // all three at 0.
            result.final_error = std::fabs(telemetry.back().error_m);
            double farthest = 0.0;
            for (const auto& record : telemetry) {
                farthest = std::max(farthest, std::fabs(record.progress_m));
            }
            // Overshoot is how far the farthest travel went past the target, in either direction.
            // For example, a target of −0.4 m with a farthest |progress| of 0.43 m gives 0.03 m.
            result.overshoot = std::max(0.0, farthest - std::fabs(distance_m));
        }
        return result;
    }
    if (end == TrialEnd::TimedOut) {
        logging::warn(kSource, "[MotionTuner] Linear trial timed out after {:.2f}s", t);
    } else {
        logging::warn(kSource, "[MotionTuner] Linear trial stuck at t={:.2f}s, progress={:.4f}m", t,
                      std::fabs(progress));
    }
    // Read again after the stop, because the stuck test's value predates the last step.
    progress = axisComponent(odometry_.getDistanceFromOrigin(), axis);
    // A failed trial is charged the fixed penalty as its time, not the time it actually ran.
    result.time_s = cfg.score_timeout_penalty;
    result.overshoot = 0.0;
    result.final_error = std::fabs(distance_m) - std::fabs(progress);
    return result;
}

MotionTrialResult MotionTuner::runTurnTrial(double angle_rad, double speed_scale, const MotionTuneConfig& cfg) const {
    checkMotionTuneConfig(cfg);
    const StopOnError stopOnError([this] { drive_.hardStop(); });
    beginTrial();
    // The angular limit is floored at 0.1, scaled, then floored at 0.05. For example, 90° (1.5708
    // rad) at 2 rad/s and scale 1 gives 1.5708 / 2 × 3 + 1 ≈ 3.36 s before the bounds are applied.
    const double rateLimit = std::max(0.05, std::max(0.1, pidConfig_.angular_limits.max_velocity) * speed_scale);
    const double timeout =
        clampLowFirst(std::fabs(angle_rad) / rateLimit * 3.0 + 1.0, cfg.min_timeout_s, cfg.motion_timeout_s);

    motion::TurnMotion motion({&drive_, &odometry_, &pidConfig_}, {angle_rad, speed_scale, 0.0, true});
    motion.start();

    double heading = 0.0;
    // The extremes start at the reset heading of 0 and are sampled only when the stuck test runs,
    // once per loop pass before each step.
    double lowest = 0.0;
    double highest = 0.0;
    const double stuckBelow = cfg.stuck_angular_progress_deg * kDegToRad;
    auto stuck = [&](double t) {
        heading = odometry_.getHeading();
        lowest = std::min(lowest, heading);
        highest = std::max(highest, heading);
        return t >= cfg.stuck_timeout_s && std::fabs(heading) < stuckBelow;
    };
    double t = 0.0;
    const EngineClock::time_point start = engineClock().now();
    const TrialEnd end = runTrialLoop(motion, start, timeout, cfg, stuck, t);
    drive_.hardStop();

    MotionTrialResult result;
    if (end == TrialEnd::Finished) {
        // Measured on the clock after the loop has ended, unlike the linear trial, which takes its
        // time from telemetry.
        result.time_s = secondsBetween(start, engineClock().now());
        // Uses the heading read at the start of the final pass, before the last update.
        result.final_error = std::fabs(angle_rad - heading);
        // For a positive turn, overshoot is how far the heading went above the target; for a
        // negative turn, how far it went below. For example, a target of −1.5708 with a lowest
        // heading of −1.62 gives 0.049.
        result.overshoot = angle_rad > 0.0 ? std::max(0.0, highest - angle_rad) : std::max(0.0, angle_rad - lowest);
        return result;
    }
    if (end == TrialEnd::TimedOut) {
        logging::warn(kSource, "[MotionTuner] Turn trial timed out after {:.2f}s", t);
    } else {
        logging::warn(kSource, "[MotionTuner] Turn trial stuck at t={:.2f}s, heading={:.4f}rad", t, heading);
    }
    result.time_s = cfg.score_timeout_penalty;
    result.overshoot = 0.0;
    // Remaining angle, never negative.
    result.final_error = std::max(0.0, std::fabs(angle_rad) - std::fabs(heading));
    return result;
}

double MotionTuner::scoreMotionTrial(const std::string& param_name, double time_s, double overshoot,
                                     double final_error, const MotionTuneConfig& cfg) const {
    const bool linear = isLinearParam(param_name);
    const double overshootLimit = linear ? cfg.linear_overshoot_soft_m : cfg.turn_overshoot_soft_rad;
    const double errorLimit = linear ? cfg.linear_final_error_soft_m : cfg.turn_final_error_soft_rad;
    const double overshootRate =
        linear ? cfg.score_linear_overshoot_breach_per_m : cfg.score_turn_overshoot_breach_per_rad;
    const double errorRate = linear ? cfg.score_linear_error_breach_per_m : cfg.score_turn_error_breach_per_rad;

    // With the default linear settings, 2 s, 0.02 m overshoot and 0.005 m error score 2 + 0.2 +
    // 0.025 = 2.225. The overshoot exceeds its 0.01 m soft limit by 0.01, which adds 0.01 × 2000 +
    // 25 = 45, for 47.225 in all.
    double score = cfg.score_settle_weight * time_s + cfg.score_overshoot_weight * overshoot +
                   cfg.score_error_weight * final_error;
    if (overshoot > overshootLimit) {
        score += (overshoot - overshootLimit) * overshootRate + cfg.score_constraint_breach_base;
    }
    if (final_error > errorLimit) {
        score += (final_error - errorLimit) * errorRate + cfg.score_constraint_breach_base;
    }
    return score;
}

double MotionTuner::linearTargetDistance(motion::LinearAxis axis, const MotionTuneConfig& cfg) const {
    const double v = std::max(0.0, limitsOf(pidConfig_, axis).max_velocity);
    // A zero or negative limit falls back to the fixed linear_test_distance_m.
    if (v < 1e-6) {
        return cfg.linear_test_distance_m;
    }
    // The target is 80 % of the axis speed limit. For example, 0.5 m/s gives 0.4 m, while 1.0 m/s
    // gives 0.8 m, which is then bounded by max_linear_distance_m.
    return clampLowFirst(0.8 * v, cfg.min_linear_distance_m, cfg.max_linear_distance_m);
}

double MotionTuner::trialTimeoutS(double distance_m, double velocity_limit, double speed_scale,
                                  const MotionTuneConfig& cfg) const {
    // Three times the travel time at the scaled limit, plus 1 s, with the speed floored at 0.05.
    return clampLowFirst(std::fabs(distance_m) / std::max(0.05, velocity_limit * speed_scale) * 3.0 + 1.0,
                         cfg.min_timeout_s, cfg.motion_timeout_s);
}

}  // namespace norl::autotune
