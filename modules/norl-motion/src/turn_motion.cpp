/*
 * Runs an in-place turn. Each update reads the odometry heading, adds its wrapped change to a
 * turned angle counted from the start, and filters a turn rate from it. The turn then either
 * finishes, once the angle is within tolerance and the rate has settled, or sends a profiled,
 * clamped angular velocity to the drive. start or startWarm resets the counters, profile and PID;
 * update starts lazily and hard-stops the drive if a step throws.
 */
#include "norl-motion/src/turn_motion.hpp"

#include <algorithm>
#include <cmath>


namespace norl::motion {
namespace {

// Weight of the newest rate sample in the exponential rate filter.
constexpr double kFilterGain = 0.3;
constexpr double kSettledRate = 0.05;  // rad/s

double limitedRate(const UnifiedMotionPidConfig& cfg, const TurnConfig& config) {
    // The scale is kept within [0.01, 1], so with the default 2.0 rad/s limit a zero scale still
    // turns at 0.02 rad/s.
    return std::clamp(config.speed_scale, 0.01, 1.0) * cfg.angular_limits.max_velocity;
}

}  // namespace

TurnMotion::TurnMotion(MotionContext context, TurnConfig config)
    : context_(context),
      config_(config),
      maxRate_(limitedRate(*context.pid_config, config)),
      profiled_(context.pid_config->heading_pid, context.pid_config->velocity_ff,
                {maxRate_, context.pid_config->angular_limits.max_acceleration,
                 context.pid_config->angular_limits.max_deceleration}) {}

void TurnMotion::start() {
    // Repeated start calls do nothing; startWarm restarts unconditionally.
    if (started_) {
        return;
    }
    assertBemfFor(config_.has_angle_target, "TurnMotion with angle target");
    begin(false, 0.0);
}

void TurnMotion::startWarm(double /*unused*/, double rate) {
    assertBemfFor(config_.has_angle_target, "TurnMotion warm-start with angle target");
    begin(true, rate);
}

void TurnMotion::begin(bool warm, double rate) {
    started_ = true;
    finished_ = false;
    prevHeading_ = context_.odometry->getHeading();
    totalAngle_ = 0.0;
    rateAngle_ = 0.0;
    rateWindow_.restart();
    filteredRate_ = warm ? rate : 0.0;
    if (!warm) {
        context_.drive->resetVelocityControllers();
    }
    // The profile counts from zero at the start heading, so goal and setpoint are relative angles;
    // a warm start seeds only the velocity.
    profiled_.setSetpoint({0.0, warm ? rate : 0.0});
    profiled_.pid().reset();
    profiled_.setGoal({config_.angle_rad, 0.0});
}

void TurnMotion::complete() {
    finished_ = true;
    if (!suppressHardStop_) {
        context_.drive->hardStop();
    }
}

bool TurnMotion::hasReachedAngle() const {
    foundation::SpeedModeContext::instance().assertBemfAvailable("TurnMotion::hasReachedAngle");
    if (finished_) {
        return true;
    }
    if (!started_) {
        return false;
    }
    return std::fabs(config_.angle_rad - totalAngle_) <= context_.pid_config->heading_tolerance_rad;
}

void TurnMotion::update(double dt) {
    stopDriveOnError(*context_.drive, [&] {
        if (!started_) {
            start();
        }
        step(dt);
    });
}

void TurnMotion::step(double dt) {
    drive::Drive& drive = *context_.drive;
    const UnifiedMotionPidConfig& cfg = *context_.pid_config;
    if (finished_) {
        holdStopped(drive, dt);
        return;
    }
    if (!(dt > 0.0)) {
        return;
    }
    context_.odometry->update(dt);
    const double heading = context_.odometry->getHeading();
    // The heading change the short way round, in [-pi, pi).
    const double delta = odometry::wrapAngle(heading - prevHeading_);
    totalAngle_ += delta;
    prevHeading_ = heading;
    // A step shorter than half the one before is measured together with the next.
    if (const double window = rateWindow_.add(dt); window > 0.0) {
        // Example: 0.02 rad turned over a 0.02 s window is 1 rad/s, so the new rate is 0.3·1 +
        // 0.7·previous.
        filteredRate_ = kFilterGain * (totalAngle_ - rateAngle_) / window + (1.0 - kFilterGain) * filteredRate_;
        rateAngle_ = totalAngle_;
    }
    const double error = config_.angle_rad - totalAngle_;

    const double tolerance = cfg.heading_tolerance_rad;
    // Without an angle target this never fires, and such a turn ends only through complete().
    if (config_.has_angle_target && std::fabs(error) <= tolerance && std::fabs(filteredRate_) < kSettledRate) {
        complete();
        drive.setVelocity({});
        drive.update(dt);
        return;
    }

    double w = profiled_.calculate(totalAngle_, dt);
    // The approach term is scaled by the tolerance, so it needs a positive one.
    if (config_.approach_gain > 0.0 && tolerance > 0.0) {
        // The term saturates at ±approach_gain once the error reaches the tolerance; gain 0.5,
        // tolerance 0.1 and error 1.0 add 0.5 rad/s.
        w += config_.approach_gain * std::clamp(error / tolerance, -1.0, 1.0);
    }
    w = std::clamp(w, -maxRate_, maxRate_);
    drive.setVelocity({0.0, 0.0, w});
    drive.update(dt);
}

}  // namespace norl::motion
