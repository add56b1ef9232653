#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "norl-hal/src/IMotor.hpp"

namespace norl::autotune {

struct StaticFrictionConfig {
    std::int32_t start_pct = 2;
    std::int32_t max_pct = 50;  // inclusive
    std::int32_t step_pct = 1;  // below 1 counts as 1
    std::int32_t dwell_ms = 50;
    std::int32_t samples_per_step = 5;  // below 1 counts as 1
    std::int32_t motion_threshold = 3;
};

struct StaticFrictionResult {
    std::int32_t motor_port = -1;
    std::int32_t ks_positive_pct = 0;  // 0 = no breakaway found
    std::int32_t ks_negative_pct = 0;  // as a positive percent; 0 = not found
    std::int32_t ks_avg_pct = 0;
    bool measured = false;
};

// Finds each motor's breakaway power in both directions by ramping the raw power up.
class StaticFrictionMeasurer {
public:
    explicit StaticFrictionMeasurer(const std::vector<hal::motor::IMotor*>& motors) : motors_(motors) {}

    StaticFrictionResult measureMotor(hal::motor::IMotor* motor, const StaticFrictionConfig& cfg) const;
    std::map<std::int32_t, StaticFrictionResult> measure(const StaticFrictionConfig& cfg) const;

private:
    std::vector<hal::motor::IMotor*> motors_;  // not owned; entries may be null
};

}  // namespace norl::autotune
