/*
 * Finds, for each motor, the lowest power in percent that makes it move, once forward and once
 * backward. measure walks motors_, skips null entries and keys each result by the motor's port.
 * measureMotor brakes, resets the position counter, and ramps up in each direction with a brake
 * between the two ramps, holding a StopOnError that brakes the motor if any call throws.
 */
#include "norl-autotune/src/static_friction.hpp"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "foundation/logging.hpp"
#include "norl-autotune/src/engine_clock.hpp"
#include "norl-autotune/src/sampling.hpp"

namespace norl::autotune {

namespace {

constexpr const char* kSource = "modules/norl-autotune/src/static_friction";

const char* yesNo(bool value) { return value ? "yes" : "no"; }

// Raises the power step by step until the median back-EMF reading shows the wheel moving.
// Returns that power in percent, or 0 when none up to the last power did. The ramp never
// goes beyond full power, whatever the configuration asks.
std::int32_t rampToBreakaway(hal::motor::IMotor& motor, const StaticFrictionConfig& cfg, bool forward) {
    // Powers are counted in 64 bits so that p += step cannot overflow. Clamping step and m to at
    // least 1 keeps the loop advancing and readings[m / 2] in range.
    const std::int64_t last = std::min<std::int64_t>(cfg.max_pct, 100);
    const std::int64_t step = std::max<std::int64_t>(cfg.step_pct, 1);
    const int m = std::max(cfg.samples_per_step, 1);
    std::vector<std::int64_t> readings;
    // For example, a start of 10 and a step of 5 try 10, 15, 20 and so on, up to min(max_pct,
    // 100).
    for (std::int64_t p = cfg.start_pct; p <= last; p += step) {
        const auto power = static_cast<int>(p);
        motor.setSpeed(forward ? power : -power);
        sleepMs(cfg.dwell_ms);
        readings.clear();
        for (int i = 0; i < m; ++i) {
            readings.push_back(std::llabs(static_cast<long long>(motor.getBemf())));
            sleepMs(5);
        }
        std::sort(readings.begin(), readings.end());
        // The median of the sorted readings is compared with the threshold: with m = 5 it is index
        // 2, so one or two stray readings cannot trigger a stop.
        if (readings[static_cast<std::size_t>(m / 2)] >= cfg.motion_threshold) {
            motor.brake();
            return power;
        }
    }
    motor.brake();
    return 0;
}

}  // namespace

StaticFrictionResult StaticFrictionMeasurer::measureMotor(hal::motor::IMotor* motor,
                                                          const StaticFrictionConfig& cfg) const {
    StaticFrictionResult result;
    if (motor == nullptr) {
        logging::warn(kSource, "[StaticFrictionMeasurer] Null motor pointer — skipping");
        return result;
    }
    StopOnError brakeOnError([motor] { motor->brake(); });
    const int port = motor->getPort();
    result.motor_port = port;
    logging::info(kSource, "[StaticFrictionMeasurer] Measuring kS on motor port={}", port);

    motor->brake();
    sleepMs(200);
    motor->resetPositionCounter();
    const std::int32_t pos = rampToBreakaway(*motor, cfg, true);
    motor->brake();
    sleepMs(200);
    const std::int32_t neg = rampToBreakaway(*motor, cfg, false);
    motor->brake();

    result.ks_positive_pct = pos;
    result.ks_negative_pct = neg;
    // Integer average: 15 and 18 give 16. A direction that never moved still counts as 0, so 20
    // and 0 give 10 with measured false.
    result.ks_avg_pct = (pos + neg) / 2;
    result.measured = pos > 0 && neg > 0;
    logging::info(kSource, "[StaticFrictionMeasurer] port={} ks_pos={}%% ks_neg={}%% ks_avg={}%% measured={}", port, pos,
                  neg, result.ks_avg_pct, yesNo(result.measured));
    return result;
}

std::map<std::int32_t, StaticFrictionResult> StaticFrictionMeasurer::measure(const StaticFrictionConfig& cfg) const {
    logging::info(kSource, "{}", kRule);
    logging::info(kSource, "  STATIC-FRICTION MEASUREMENT");
    logging::info(kSource, "{}", kRule);

    std::map<std::int32_t, StaticFrictionResult> results;
    for (hal::motor::IMotor* motor : motors_) {
        if (motor == nullptr) {
            continue;
        }
        const int port = motor->getPort();
        // Two motors on the same port share one entry; the later one's result is kept.
        results[port] = measureMotor(motor, cfg);
    }

    logging::info(kSource, "{}", kRule);
    logging::info(kSource, "  STATIC-FRICTION RESULTS");
    logging::info(kSource, "{}", kRule);
    for (const auto& [port, r] : results) {
        logging::info(kSource, "  port={}: ks_pos={}%%, ks_neg={}%%, ks_avg={}%%, measured={}", port, r.ks_positive_pct,
                      r.ks_negative_pct, r.ks_avg_pct, yesNo(r.measured));
    }
    logging::info(kSource, "{}", kRule);
    return results;
}

}  // namespace norl::autotune
