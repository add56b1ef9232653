#pragma once

#include "norl-motion/src/motion.hpp"
#include "norl-motion/src/profiled_pid_controller.hpp"
#include "norl-util/measuring_window.hpp"

namespace norl::motion {

struct TurnConfig {
    double angle_rad = 0.0;  // signed
    double speed_scale = 1.0;
    double approach_gain = 0.0;  // rad/s; <= 0 switches the approach term off
    bool has_angle_target = true;
};

// Turns in place by an angle along a trapezoidal profile, counting the turn across the
// +-pi wrap of the odometry heading.
class TurnMotion : public Motion {
public:
    TurnMotion(MotionContext context, TurnConfig config);

    void start() override;
    // Restarts with a starting turn rate (rad/s); the first argument is not used. The
    // drive's velocity loops keep their state.
    void startWarm(double unused, double rate);
    void update(double dt) override;
    bool isFinished() const override { return finished_; }
    void complete();

    bool hasReachedAngle() const;
    double totalAngle() const { return totalAngle_; }

private:
    void begin(bool warm, double rate);
    void step(double dt);

    MotionContext context_;
    bool started_ = false;
    TurnConfig config_;
    double maxRate_;
    bool finished_ = false;
    bool suppressHardStop_ = false;
    ProfiledPidController profiled_;
    double prevHeading_ = 0.0;
    double totalAngle_ = 0.0;
    // The turned angle at the last rate measurement, and the time gathered since it.
    double rateAngle_ = 0.0;
    util::MeasuringWindow rateWindow_;
    double filteredRate_ = 0.0;
};

}  // namespace norl::motion
