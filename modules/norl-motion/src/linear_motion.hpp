#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "foundation/pid_controller.hpp"
#include "norl-motion/src/motion.hpp"
#include "norl-motion/src/profiled_pid_controller.hpp"
#include "norl-util/measuring_window.hpp"

namespace norl::motion {

enum class LinearAxis : int { Forward = 0, Lateral = 1 };

struct LinearMotionConfig {
    LinearAxis axis = LinearAxis::Forward;
    double distance_m = 0.0;          // signed
    double speed_scale = 1.0;         // fraction of the axis' velocity limit
    double target_heading_rad = 0.0;  // heading to hold, odometry frame
    bool has_distance_target = true;  // false: runs until complete()
};

// One control step of a linear motion.
struct LinearMotionTelemetry {
    double time_s = 0.0;  // since start, including this step
    double dt_s = 0.0;
    double distance_m = 0.0;
    double progress_m = 0.0;
    double profile_position_m = 0.0;  // setpoint after this step
    double cross_track_m = 0.0;       // displacement across the axis
    double remaining_m = 0.0;
    double error_m = 0.0;  // the remaining distance again
    double heading_error_rad = 0.0;
    double filtered_velocity = 0.0;
    double cmd_vx = 0.0;
    double cmd_vy = 0.0;
    double cmd_wz = 0.0;
    double profiled_output = 0.0;  // before the speed limit
    double reserved = 0.0;         // always 0
    double heading_cmd = 0.0;      // before the heading scale
    double setpoint_position = 0.0;
    double setpoint_velocity = 0.0;
    double heading_rad = 0.0;
    double linear_scale = 1.0;
    double heading_scale = 1.0;
    bool saturated = false;
};

// Drives straight ahead or sideways for a distance along a trapezoidal profile while
// holding a heading; derates while the wheels saturate with a large heading error.
class LinearMotion : public Motion {
public:
    static constexpr std::size_t kMaxTelemetry = 3000;
    static constexpr std::size_t kTelemetryKeep = 1500;

    LinearMotion(MotionContext context, LinearMotionConfig config);

    void start() override;
    // Restarts with a starting velocity (m/s); the first argument is not used. The drive's
    // velocity loops keep their state.
    void startWarm(double unused, double velocity);
    void update(double dt) override;
    bool isFinished() const override { return finished_; }
    // Finishes now, hard-stopping the drive.
    void complete();

    bool hasReachedDistance() const;
    void captureInitialPose();
    // (forward, lateral) displacement from the start pose, in the start heading's frame.
    std::pair<double, double> projectBodyFrame() const;
    const std::vector<LinearMotionTelemetry>& getTelemetry() const { return telemetry_; }

    double linearScale() const { return linearScale_; }
    double headingScale() const { return headingScale_; }

private:
    void begin(bool warm, double velocity);
    void step(double dt);
    double progressOf(const std::pair<double, double>& body) const;

    MotionContext context_;
    bool started_ = false;
    LinearMotionConfig config_;
    double maxSpeed_;
    std::unique_ptr<foundation::PidController> headingPid_;
    ProfiledPidController profiled_;
    double startX_ = 0.0;
    double startY_ = 0.0;
    double startHeading_ = 0.0;
    bool finished_ = false;
    bool suppressHardStop_ = false;
    double positionOffset_ = 0.0;
    double linearScale_ = 1.0;
    double headingScale_ = 1.0;
    std::int32_t recoverCount_ = 0;
    // Progress at the last speed measurement, and the time gathered since it.
    double prevPosition_ = 0.0;
    util::MeasuringWindow speedWindow_;
    double filteredVelocity_ = 0.0;
    std::optional<double> headingOverride_;
    double elapsed_ = 0.0;
    std::vector<LinearMotionTelemetry> telemetry_;
};

}  // namespace norl::motion
