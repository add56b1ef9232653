/*
 * Drives the chassis a set distance along its forward or lateral body axis while holding a target
 * heading. Progress is measured in the frame of the pose captured at start, fed to a
 * trapezoidal-profiled distance PID, and combined with a heading PID into one chassis velocity
 * command. update() starts the motion on its first call; startWarm() restarts at any time with a
 * known speed. While the drive saturates with a large heading error, the linear command and then
 * the heading command are scaled down, and they recover step by step once tracking is good again.
 */
#include "norl-motion/src/linear_motion.hpp"

#include <algorithm>
#include <cmath>

#include "foundation/logging.hpp"
#include "norl-motion/src/pid_factory.hpp"

namespace norl::motion {
namespace {

constexpr const char* kSource = "modules/norl-motion/src/linear_motion";
constexpr double kTwoPi = 2.0 * M_PI;
// Weight of each new speed sample in the exponential filter; the old filtered value keeps 0.7.
constexpr double kFilterGain = 0.3;
// Completion also requires the filtered speed below this, so passing through the tolerance band at
// speed does not end the motion.
constexpr double kSettledSpeed = 0.02;  // m/s

const TrapezoidalProfile::Constraints& axisLimits(const UnifiedMotionPidConfig& cfg, LinearAxis axis) {
    // Any axis other than Lateral uses the forward limits.
    return axis == LinearAxis::Lateral ? cfg.lateral_limits : cfg.forward_limits;
}

double limitedSpeed(const UnifiedMotionPidConfig& cfg, const LinearMotionConfig& config) {
    // The scale is clamped to [0.01, 1], so scale 0.5 with a max velocity of 1.2 m/s gives 0.6,
    // and a scale of 0 still allows 1.2 cm/s.
    return std::clamp(config.speed_scale, 0.01, 1.0) * axisLimits(cfg, config.axis).max_velocity;
}

TrapezoidalProfile::Constraints constraintsFor(const UnifiedMotionPidConfig& cfg, LinearAxis axis, double maxSpeed) {
    const auto& limits = axisLimits(cfg, axis);
    // Only the velocity cap changes with the scale; acceleration and deceleration stay the axis
    // limits.
    return {maxSpeed, limits.max_acceleration, limits.max_deceleration};
}

}  // namespace

// pid_config is dereferenced here and in every step, so it must not be null. profiled_ reads
// maxSpeed_, so maxSpeed_ must be declared before profiled_, since members are initialised in
// declaration order.
LinearMotion::LinearMotion(MotionContext context, LinearMotionConfig config)
    : context_(context),
      config_(config),
      maxSpeed_(limitedSpeed(*context.pid_config, config)),
      headingPid_(createPidController(*context.pid_config, PidType::Heading)),
      profiled_(context.pid_config->distance_pid, context.pid_config->velocity_ff,
                constraintsFor(*context.pid_config, config.axis, maxSpeed_)) {}

void LinearMotion::start() {
    // Repeated calls do nothing, so update() can call this every cycle without resetting the
    // motion.
    if (started_) {
        return;
    }
    assertBemfFor(config_.has_distance_target, "LinearMotion with distance target");
    begin(false, 0.0);
}

// Unlike start(), this always restarts, even when already running; the first argument is ignored.
void LinearMotion::startWarm(double /*unused*/, double velocity) {
    assertBemfFor(config_.has_distance_target, "LinearMotion warm-start with distance target");
    begin(true, velocity);
}

// The start pose is captured before the profile is set, because progress is measured from that
// pose and the profile therefore starts at position 0. A cold start resets the drive's velocity
// controllers; a warm one keeps them and seeds both the filter and the profile with the current
// velocity, so the command does not drop to zero.
void LinearMotion::begin(bool warm, double velocity) {
    started_ = true;
    finished_ = false;
    headingScale_ = 1.0;
    recoverCount_ = 0;
    positionOffset_ = 0.0;
    linearScale_ = 1.0;
    elapsed_ = 0.0;
    prevPosition_ = 0.0;
    speedWindow_.restart();
    filteredVelocity_ = warm ? velocity : 0.0;
    telemetry_.clear();
    captureInitialPose();
    if (!warm) {
        context_.drive->resetVelocityControllers();
    }
    headingPid_->reset();
    profiled_.setSetpoint({0.0, warm ? velocity : 0.0});
    profiled_.pid().reset();
    profiled_.setGoal({config_.distance_m, 0.0});
}

void LinearMotion::captureInitialPose() {
    const foundation::Pose pose = context_.odometry->getPose();
    startX_ = static_cast<double>(pose.x);
    startY_ = static_cast<double>(pose.y);
    startHeading_ = static_cast<double>(pose.theta);
}

// Rotates the displacement since start by the negative of the start heading: first is along that
// heading, second is to its left. With a start heading of pi/2, moving 1 m in +y gives (1, 0).
std::pair<double, double> LinearMotion::projectBodyFrame() const {
    const foundation::Pose pose = context_.odometry->getPose();
    const double dx = static_cast<double>(pose.x) - startX_;
    const double dy = static_cast<double>(pose.y) - startY_;
    const double c = std::cos(startHeading_);
    const double s = std::sin(startHeading_);
    return {dx * c + dy * s, dy * c - dx * s};
}

double LinearMotion::progressOf(const std::pair<double, double>& body) const {
    // positionOffset_ is cleared in begin() and set nowhere else in this code.
    return (config_.axis == LinearAxis::Forward ? body.first : body.second) - positionOffset_;
}

void LinearMotion::complete() {
    finished_ = true;
    if (!suppressHardStop_) {
        context_.drive->hardStop();
    }
}

// The back-EMF check runs before the finished test, so it applies on every call. Unlike the
// completion test in step(), this ignores speed and has_distance_target and only compares the
// remaining distance with the tolerance.
bool LinearMotion::hasReachedDistance() const {
    foundation::SpeedModeContext::instance().assertBemfAvailable("LinearMotion::hasReachedDistance");
    if (finished_) {
        return true;
    }
    if (!started_) {
        return false;
    }
    return std::fabs(config_.distance_m - progressOf(projectBodyFrame())) <= context_.pid_config->distance_tolerance_m;
}

void LinearMotion::update(double dt) {
    // The lazy start() runs inside the error wrapper, so a failing start is handled like a failing
    // step.
    stopDriveOnError(*context_.drive, [&] {
        if (!started_) {
            start();
        }
        step(dt);
    });
}

void LinearMotion::step(double dt) {
    drive::Drive& drive = *context_.drive;
    const UnifiedMotionPidConfig& cfg = *context_.pid_config;
    // After completion every call holds the drive stopped instead of running the controllers
    // again.
    if (finished_) {
        holdStopped(drive, dt);
        return;
    }
    // The negated test also rejects NaN; the step returns before odometry or elapsed time advance.
    if (!(dt > 0.0)) {
        logging::warn(kSource, "LinearMotion::update called with invalid dt={:.6f}s (must be > 0)", dt);
        return;
    }
    elapsed_ += dt;
    // Odometry is advanced before the pose is read, so progress reflects this step.
    context_.odometry->update(dt);

    const auto body = projectBodyFrame();
    const double progress = progressOf(body);
    const double heading = context_.odometry->getHeading();
    // remainder wraps the error into [-pi, pi]: a target of 0.1 against a heading of 2pi - 0.1
    // gives 0.2, not about -6.08.
    const double headingError = std::remainder(config_.target_heading_rad - heading, kTwoPi);

    // A step shorter than half the one before is measured together with the next.
    if (const double window = speedWindow_.add(dt); window > 0.0) {
        // Example: 0.01 m of progress over a 0.02 s window is a 0.5 m/s sample, so the filter
        // becomes 0.15 plus 0.7 times its old value.
        filteredVelocity_ = kFilterGain * (progress - prevPosition_) / window + (1.0 - kFilterGain) * filteredVelocity_;
        prevPosition_ = progress;
    }
    const double remaining = config_.distance_m - progress;

    // Motions without a distance target never complete here.
    if (config_.has_distance_target && std::fabs(remaining) <= cfg.distance_tolerance_m &&
        std::fabs(filteredVelocity_) < kSettledSpeed) {
        complete();
        // A zero command is sent and applied once after complete(), so the drive is not left on
        // the last nonzero command.
        drive.setVelocity({});
        drive.update(dt);
        return;
    }

    // An override bypasses the heading PID, which is then not updated, and the heading scale.
    const double headingCmd = headingOverride_ ? *headingOverride_ : headingPid_->update(headingError, dt);
    const double raw = profiled_.calculate(progress, dt);
    // The profile output is clamped to the axis speed cap before derating, so linearScale_ shrinks
    // speed below the cap.
    const double v = std::clamp(raw, -maxSpeed_, maxSpeed_) * linearScale_;
    const double w = headingOverride_ ? headingCmd : headingCmd * headingScale_;

    foundation::ChassisVelocity cmd;
    cmd.wz = w;
    if (config_.axis == LinearAxis::Forward) {
        cmd.vx = v;
    } else {
        cmd.vy = v;
    }
    drive.setVelocity(cmd);
    const bool saturated = drive.update(dt).saturated;

    if (telemetry_.size() >= kMaxTelemetry) {
        // When the buffer reaches kMaxTelemetry, all but the newest kTelemetryKeep records are
        // dropped, which needs kTelemetryKeep no larger than kMaxTelemetry.
        telemetry_.erase(telemetry_.begin(), telemetry_.end() - kTelemetryKeep);
    }
    LinearMotionTelemetry rec;
    rec.time_s = elapsed_;
    rec.dt_s = dt;
    rec.distance_m = config_.distance_m;
    rec.progress_m = progress;
    rec.profile_position_m = profiled_.setpoint().position;
    // The cross-track error is the body coordinate of the other axis.
    rec.cross_track_m = config_.axis == LinearAxis::Forward ? body.second : body.first;
    rec.remaining_m = remaining;
    rec.error_m = remaining;
    rec.heading_error_rad = headingError;
    rec.filtered_velocity = filteredVelocity_;
    rec.cmd_vx = cmd.vx;
    rec.cmd_vy = cmd.vy;
    rec.cmd_wz = cmd.wz;
    rec.profiled_output = raw;
    rec.heading_cmd = headingCmd;
    rec.setpoint_position = profiled_.setpoint().position;
    rec.setpoint_velocity = profiled_.setpoint().velocity;
    rec.heading_rad = heading;
    rec.linear_scale = linearScale_;
    rec.heading_scale = headingScale_;
    rec.saturated = saturated;
    telemetry_.push_back(rec);

    const double absError = std::fabs(headingError);
    // The linear scale is cut first until it reaches its minimum, then the heading scale. With
    // factor 0.8 and minimum 0.5: 1, 0.8, 0.64, 0.512, then 0.5, after which the heading scale
    // shrinks. Any derate restarts the recovery count.
    if (saturated && absError > cfg.derate_heading_error_rad) {
        recoverCount_ = 0;
        if (linearScale_ > cfg.min_linear_scale + 1e-6) {
            linearScale_ = std::max(linearScale_ * cfg.linear_derate_factor, cfg.min_linear_scale);
        } else {
            headingScale_ = std::max(headingScale_ * cfg.heading_derate_factor, cfg.min_heading_scale);
        }
    } else if (!saturated && absError < cfg.recover_heading_error_rad) {
        // The cap keeps the counter from overflowing during long runs.
        if (recoverCount_ < INT32_MAX) {
            ++recoverCount_;
        }
        // The count is not reset after a step up, so once recover_cycles is reached both scales
        // rise every good cycle, each capped at 1, while either is below recover_below_scale.
        if (recoverCount_ >= cfg.recover_cycles &&
            (linearScale_ < cfg.recover_below_scale || headingScale_ < cfg.recover_below_scale)) {
            linearScale_ = std::min(linearScale_ + cfg.linear_recover_step, 1.0);
            headingScale_ = std::min(headingScale_ + cfg.heading_recover_step, 1.0);
        }
    }
}

}  // namespace norl::motion
