#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "foundation/records.hpp"
#include "norl-drive/src/drive.hpp"
#include "norl-autotune/src/identification.hpp"
#include "norl-odometry/IOdometry.hpp"

namespace norl::autotune {

struct VelocityTuneConfig {
    double step_duration_s = 2.0;
    double step_command_frac = 0.5;
    std::int32_t sample_hz = 200;
    double chr_kp_scale = 0.3;
    double chr_ki_scale = 0.6;
    double chr_kd_scale = 0.15;
    double min_response_frac = 0.1;
    double low_dead_time_ratio = 0.05;
    double low_dead_time_gain_tol = 0.15;
};

struct VelocityTuneResult {
    std::string axis;
    PlantParams plant;
    foundation::PidGains pid;
    foundation::Feedforward ff{0.0, 1.0, 0.0};
    double baseline_ise = 0.0;
    double tuned_ise = 0.0;
    bool accepted = false;
};

// Refuses (std::invalid_argument) a step duration that cannot be sampled at sample_hz, as
// VelocityTuner does before anything moves.
void checkVelocityTuneConfig(const VelocityTuneConfig& cfg);

// Refuses (std::invalid_argument) the step command of `axis` ("vx", "vy" or "wz"; other names
// are not tuned and pass) when its maximum velocity times step_command_frac is not finite, as
// VelocityTuner does before anything moves.
void checkStepCommand(const std::string& axis, double max_velocity, const VelocityTuneConfig& cfg);

// Tunes the chassis velocity loops of a drive one axis at a time from step responses.
// The identification members forward to the helpers the firmware PID tuner shares.
class VelocityTuner {
public:
    VelocityTuner(drive::Drive& drive, odometry::IOdometry& odometry) : drive_(drive), odometry_(odometry) {}

    std::map<std::string, VelocityTuneResult> tune(const std::vector<std::string>& axes,
                                                   const std::map<std::string, double>& max_velocities,
                                                   const VelocityTuneConfig& cfg) const;
    VelocityTuneResult tuneAxis(const std::string& axis, double max_velocity, const VelocityTuneConfig& cfg) const;
    StepResponseData runStepResponse(const std::string& axis, double command, double duration_s,
                                     std::int32_t sample_hz) const;

    std::optional<PlantParams> identifyPlantInflection(const StepResponseData& data, double command) const;
    PlantParams identifyPlantRiseTime(const StepResponseData& data, double command) const;
    foundation::PidGains computeChrGains(const PlantParams& plant, const VelocityTuneConfig& cfg) const;

    static double computeIse(const StepResponseData& data);
    static double tailMeanAbs(const StepResponseData& data);
    static double peakAbs(const StepResponseData& data);

private:
    drive::Drive& drive_;
    odometry::IOdometry& odometry_;
};

}  // namespace norl::autotune
