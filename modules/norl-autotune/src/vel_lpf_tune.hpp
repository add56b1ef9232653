#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "norl-hal/src/IMotor.hpp"

namespace norl::autotune {

struct VelLpfConfig {
    double alpha_min = 0.05;
    double alpha_max = 0.95;  // inclusive, with a 1e-9 allowance
    double alpha_step = 0.05;  // 1e-9 or less means 0.05
    double measure_duration_s = 1.0;
    std::int32_t sample_hz = 200;  // below 1 counts as 1
    double noise_weight = 1.0;
    double lag_weight = 0.5;
};

struct VelLpfResult {
    std::int32_t motor_port = -1;
    double initial_alpha = 0.5;
    double tuned_alpha = 0.5;
    double min_score = 0.0;
    bool applied = false;
};

// Refuses (std::invalid_argument) settings that would hang the recording or the sweep, as
// VelLpfTuner does before it touches a motor.
void checkVelLpfConfig(const VelLpfConfig& cfg);

// Chooses each motor's back-EMF low-pass factor from a recording taken with the motor held
// still, and writes it into the motor's calibration.
class VelLpfTuner {
public:
    explicit VelLpfTuner(const std::vector<hal::motor::IMotor*>& motors) : motors_(motors) {}

    VelLpfResult tuneMotor(hal::motor::IMotor* motor, const VelLpfConfig& cfg) const;
    std::map<std::int32_t, VelLpfResult> tune(const VelLpfConfig& cfg) const;

private:
    std::vector<hal::motor::IMotor*> motors_;  // not owned; entries may be null
};

}  // namespace norl::autotune
