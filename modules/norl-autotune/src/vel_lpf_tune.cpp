#include "norl-autotune/src/vel_lpf_tune.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "foundation/logging.hpp"
#include "norl-autotune/src/engine_clock.hpp"
#include "norl-autotune/src/sampling.hpp"

namespace norl::autotune {

namespace {

constexpr const char* kSource = "modules/norl-autotune/src/vel_lpf_tune";
constexpr double kAllowance = 1e-9;
// The sweep filters the whole recording once per candidate, so its cost is candidates times
// readings; more filter steps than this would keep one motor's sweep busy for minutes on the
// robot's computer.
constexpr double kMaxSweepSteps = 4e9;

double sweepStep(const VelLpfConfig& cfg) { return cfg.alpha_step > 1e-9 ? cfg.alpha_step : 0.05; }

// Refuses settings that would hang the recording or the sweep; called before the motor is touched.
// Returns the number of readings to reserve for the recording.
std::size_t checkedReserve(const VelLpfConfig& cfg) {
    if (!std::isfinite(cfg.alpha_min) || !std::isfinite(cfg.alpha_max) || !std::isfinite(cfg.alpha_step)) {
        throw std::invalid_argument("VelLpfConfig: alpha_min, alpha_max and alpha_step must be finite");
    }
    const std::int32_t rate = std::max(cfg.sample_hz, 1);
    const std::size_t reserved =
        reservedSampleCount(rate, cfg.measure_duration_s, sizeof(int), "measure_duration_s");
    const double span = cfg.alpha_max + kAllowance - cfg.alpha_min;
    if (span >= 0.0) {
        const double candidates = std::floor(span / sweepStep(cfg)) + 1.0;
        const double readings = std::max(static_cast<double>(rate) * cfg.measure_duration_s, 2.0);
        if (!(candidates * readings <= kMaxSweepSteps)) {
            throw std::invalid_argument(fmt::format(
                "VelLpfConfig: the alpha sweep would filter {:.3g} candidates over about {:.3g} readings, more than "
                "{:.3g} filter steps; use a larger alpha_step or a shorter measure_duration_s",
                candidates, readings, kMaxSweepSteps));
        }
    }
    return reserved;
}

// Score of one candidate factor on the recording (at least two readings): the weighted
// variance of the filtered output plus a penalty that grows as its steps become uniform.
// Two passes: the filter with the sums of outputs and steps, then the squared deviations;
// `y` is room for the filtered output, reused across the sweep.
double scoreCandidate(const std::vector<int>& recording, double c, const VelLpfConfig& cfg, std::vector<double>& y) {
    const std::size_t n = recording.size();
    y.clear();
    double state = recording.front();
    double sum = 0.0;
    double stepSum = 0.0;
    for (int x : recording) {
        // c * x + (1 - c) * state, written so that a steady input stays exactly steady
        state += c * (x - state);
        if (!y.empty()) {
            stepSum += std::fabs(state - y.back());
        }
        y.push_back(state);
        sum += state;
    }
    const double mean = sum / static_cast<double>(n);
    const double stepMean = stepSum / static_cast<double>(n - 1);
    double variance = (y[0] - mean) * (y[0] - mean);
    double stepVar = 0.0;
    for (std::size_t k = 1; k < n; ++k) {
        variance += (y[k] - mean) * (y[k] - mean);
        const double step = std::fabs(y[k] - y[k - 1]) - stepMean;
        stepVar += step * step;
    }
    variance /= static_cast<double>(n);
    const double sigma = std::sqrt(stepVar / static_cast<double>(n - 1));
    return cfg.noise_weight * variance + cfg.lag_weight * 1.0 / (sigma + 1e-9);
}

}  // namespace

void checkVelLpfConfig(const VelLpfConfig& cfg) { checkedReserve(cfg); }

VelLpfResult VelLpfTuner::tuneMotor(hal::motor::IMotor* motor, const VelLpfConfig& cfg) const {
    VelLpfResult result;
    if (motor == nullptr) {
        logging::warn(kSource, "[VelLpfTuner] Null motor pointer — skipping");
        return result;
    }
    const std::size_t reserved = checkedReserve(cfg);
    StopOnError brakeOnError([motor] { motor->brake(); });
    const int port = motor->getPort();
    result.motor_port = port;
    result.initial_alpha = result.tuned_alpha = motor->getCalibration().vel_lpf_alpha;
    logging::info(kSource, "[VelLpfTuner] Tuning vel_lpf_alpha on motor port={} (initial alpha={:.3f})", port,
                  result.initial_alpha);

    motor->brake();
    const std::int32_t rate = std::max(cfg.sample_hz, 1);
    std::vector<int> recording;
    recording.reserve(reserved);
    EngineClock& clock = engineClock();
    const auto t0 = clock.now();
    double t = secondsBetween(t0, clock.now());
    Pacer pacer(t0, samplePeriodUs(rate));
    while (t < cfg.measure_duration_s) {
        recording.push_back(motor->getBemf());
        pacer.wait();
        t = secondsBetween(t0, clock.now());
    }

    if (recording.size() < 2) {
        logging::warn(kSource, "[VelLpfTuner] port={} too few samples ({}) — skipping", port, recording.size());
        return result;
    }

    const double step = sweepStep(cfg);
    double bestScore = std::numeric_limits<double>::infinity();
    double bestAlpha = result.initial_alpha;
    std::vector<double> filtered;
    filtered.reserve(recording.size());
    for (double a = cfg.alpha_min; a <= cfg.alpha_max + kAllowance; a += step) {
        const double c = std::clamp(a, 0.0, 1.0);
        const double score = scoreCandidate(recording, c, cfg, filtered);
        if (score < bestScore) {
            bestScore = score;
            bestAlpha = c;
        }
        if (a + step == a) {
            break;  // the accumulator no longer advances at this magnitude
        }
    }
    result.tuned_alpha = bestAlpha;
    result.min_score = bestScore;

    foundation::MotorCalibration calibration = motor->getCalibration();
    calibration.vel_lpf_alpha = std::clamp(result.tuned_alpha, 0.0, 1.0);
    motor->setCalibration(calibration);
    result.applied = true;

    logging::info(kSource, "[VelLpfTuner] port={} tuned alpha {:.3f} -> {:.3f} (min_score={:.6f})", port,
                  result.initial_alpha, result.tuned_alpha, result.min_score);
    return result;
}

std::map<std::int32_t, VelLpfResult> VelLpfTuner::tune(const VelLpfConfig& cfg) const {
    checkVelLpfConfig(cfg);
    logging::info(kSource, "{}", kRule);
    logging::info(kSource, "  VELOCITY LPF TUNING");
    logging::info(kSource, "{}", kRule);

    std::map<std::int32_t, VelLpfResult> results;
    for (hal::motor::IMotor* motor : motors_) {
        if (motor != nullptr) {
            VelLpfResult r = tuneMotor(motor, cfg);
            results[motor->getPort()] = r;
        }
    }

    logging::info(kSource, "{}", kRule);
    logging::info(kSource, "  VELOCITY LPF TUNING RESULTS");
    logging::info(kSource, "{}", kRule);
    for (const auto& [port, r] : results) {
        logging::info(kSource, "  port={}: alpha {:.3f} -> {:.3f} (score={:.6f}, applied={})", port, r.initial_alpha,
                      r.tuned_alpha, r.min_score, r.applied ? "yes" : "no");
    }
    logging::info(kSource, "{}", kRule);
    return results;
}

}  // namespace norl::autotune
