#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "norl-autotune/src/identification.hpp"
#include "norl-hal/src/IIMU.hpp"
#include "norl-hal/src/IMotor.hpp"

namespace norl::autotune {

struct FirmwarePidConfig {
    std::int32_t raw_pwm_percent = 70;  // clamped into [-100, 100]; 0 skips the tuning
    double step_fraction = 0.5;
    double step_duration_s = 5.0;
    double coast_duration_s = 1.0;
    std::int32_t sample_hz = 200;  // below 1 counts as 1
    double chr_kp_scale = 0.6;
    double chr_ki_scale = 0.6;
    double chr_kd_scale = 0.3;
    double min_response_frac = 0.1;
    std::int32_t plant_trials = 3;  // below 1 counts as 1
    std::int32_t validation_trials = 3;  // below 1 counts as 1
    double min_ise_improvement = 0.02;
    std::string csv_dir;  // empty = no summary file
};

struct FirmwarePidResult {
    std::int32_t motor_port = -1;
    PlantParams plant;
    float kp = 0.0F;
    float ki = 0.0F;
    float kd = 0.0F;
    double baseline_ise = 0.0;
    double tuned_ise = 0.0;
    bool accepted = false;
};

// Refuses (std::invalid_argument) a step or coast duration that cannot be sampled at
// sample_hz, as FirmwarePidTuner::tune does before it touches a motor.
void checkFirmwarePidConfig(const FirmwarePidConfig& cfg);

// Tunes the velocity PID that each motor's firmware runs, from open-loop step responses of
// all motors at once, and keeps the new gains only where closed-loop validation shows a
// clear improvement.
class FirmwarePidTuner {
public:
    FirmwarePidTuner(const std::vector<hal::motor::IMotor*>& motors, hal::imu::IIMU* imu)
        : motors_(motors), imu_(imu) {}

    std::map<std::int32_t, FirmwarePidResult> tune(const std::map<std::int32_t, std::int32_t>& max_bemf_speeds,
                                                   const FirmwarePidConfig& cfg) const;
    FirmwarePidResult tuneMotor(hal::motor::IMotor* motor, std::int32_t max_bemf_speed,
                                const FirmwarePidConfig& cfg) const;
    std::vector<StepResponseData> runParallelStepResponse(const std::vector<hal::motor::IMotor*>& motors,
                                                          const std::vector<std::int32_t>& targets,
                                                          double duration_s, std::int32_t sample_hz) const;
    StepResponseData runStepResponse(hal::motor::IMotor* motor, std::int32_t bemf_target, double duration_s,
                                     std::int32_t sample_hz, const std::string& csv_path) const;

private:
    std::vector<hal::motor::IMotor*> motors_;  // not owned; entries may be null
    hal::imu::IIMU* imu_;  // not owned; may be null
};

}  // namespace norl::autotune
