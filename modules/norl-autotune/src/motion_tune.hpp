#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "norl-drive/src/drive.hpp"
#include "norl-motion/src/linear_motion.hpp"
#include "norl-motion/src/unified_motion_pid_config.hpp"
#include "norl-odometry/IOdometry.hpp"

namespace norl::autotune {

struct MotionTuneConfig {
    std::int32_t sample_hz = 100;
    double settle_s = 0.5;
    std::int32_t max_iterations = 6;
    double initial_delta_frac = 0.25;
    double min_delta = 0.01;
    double delta_shrink = 0.5;
    double linear_test_distance_m = 0.5;
    double turn_test_angle_deg = 90.0;
    double motion_timeout_s = 10.0;
    double min_timeout_s = 4.0;
    double stuck_timeout_s = 1.5;
    double stuck_linear_progress_m = 0.03;
    double stuck_angular_progress_deg = 8.0;
    double primary_speed_scale = 1.0;
    double min_linear_distance_m = 0.2;
    double max_linear_distance_m = 0.5;
    double score_settle_weight = 1.0;
    double score_overshoot_weight = 10.0;
    double score_error_weight = 5.0;
    double score_timeout_penalty = 50.0;
    double score_constraint_breach_base = 25.0;
    double linear_overshoot_soft_m = 0.01;
    double linear_final_error_soft_m = 0.01;
    double turn_overshoot_soft_rad = 0.05236;
    double turn_final_error_soft_rad = 0.03491;
    double score_linear_overshoot_breach_per_m = 2000.0;
    double score_linear_error_breach_per_m = 1000.0;
    double score_turn_overshoot_breach_per_rad = 400.0;
    double score_turn_error_breach_per_rad = 250.0;
};

struct MotionTuneResult {
    std::string param_name;
    double initial_kp = 0.0;
    double initial_kd = 0.0;
    double final_kp = 0.0;
    double final_kd = 0.0;
    double initial_score = 0.0;
    double final_score = 0.0;
    std::int32_t iterations = 0;
};

// The outcome of one trial motion.
struct MotionTrialResult {
    double time_s = 0.0;
    double overshoot = 0.0;    // m or rad, >= 0
    double final_error = 0.0;  // m or rad
};

// Refuses (std::invalid_argument) the durations the trials wait on and the speed scale when they
// are not finite, as MotionTuner does before anything moves.
void checkMotionTuneConfig(const MotionTuneConfig& cfg);

// Tunes kp and kd of the distance and heading blocks of a motion-PID configuration by a
// pattern search over scored trial motions, leaving the best gains in the configuration.
// Parameters: "distance" (forward trials), "lateral" (sideways trials, same block) and
// "heading" (turn trials).
class MotionTuner {
public:
    MotionTuner(drive::Drive& drive, odometry::IOdometry& odometry, motion::UnifiedMotionPidConfig& pid_config)
        : drive_(drive), odometry_(odometry), pidConfig_(pid_config) {}

    std::map<std::string, MotionTuneResult> tune(const std::vector<std::string>& params,
                                                 const MotionTuneConfig& cfg) const;
    MotionTuneResult tuneParam(const std::string& param_name, const MotionTuneConfig& cfg) const;
    double evaluateGains(const std::string& param_name, double kp, double kd, std::int32_t trial,
                         const MotionTuneConfig& cfg) const;
    MotionTrialResult runLinearTrial(motion::LinearAxis axis, double distance_m, double speed_scale,
                                     const MotionTuneConfig& cfg) const;
    MotionTrialResult runTurnTrial(double angle_rad, double speed_scale, const MotionTuneConfig& cfg) const;
    double scoreMotionTrial(const std::string& param_name, double time_s, double overshoot, double final_error,
                            const MotionTuneConfig& cfg) const;
    double linearTargetDistance(motion::LinearAxis axis, const MotionTuneConfig& cfg) const;
    double trialTimeoutS(double distance_m, double velocity_limit, double speed_scale,
                         const MotionTuneConfig& cfg) const;

private:
    // Starts a trial from where the robot stands: a new odometry origin, a short pause, and
    // the wheels' earlier travel forgotten.
    void beginTrial() const;

    drive::Drive& drive_;
    odometry::IOdometry& odometry_;
    motion::UnifiedMotionPidConfig& pidConfig_;
};

// The pattern search that MotionTuner::tuneParam runs, over any score: starts from the gains
// in `block`, calls `evaluate(kp, kd, trial)` for the seed (trial 0) and every probe, and
// leaves the best gains found in `block` however it ends, errors of `evaluate` included.
MotionTuneResult searchGains(const std::string& param_name, foundation::PidConfig& block, const MotionTuneConfig& cfg,
                             const std::function<double(double kp, double kd, std::int32_t trial)>& evaluate);

}  // namespace norl::autotune
