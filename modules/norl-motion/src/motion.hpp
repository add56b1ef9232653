#pragma once

#include "foundation/speed_mode.hpp"
#include "norl-drive/src/drive.hpp"
#include "norl-motion/src/unified_motion_pid_config.hpp"
#include "norl-odometry/IOdometry.hpp"

namespace norl::motion {

// A chassis motion advanced one control step per update.
class Motion {
public:
    virtual ~Motion() = default;
    virtual void start() = 0;
    virtual void update(double dt) = 0;
    virtual bool isFinished() const = 0;
};

// What a motion drives, measures with and reads its settings from. Nothing is owned;
// all three must outlive the motion.
struct MotionContext {
    drive::Drive* drive = nullptr;
    odometry::IOdometry* odometry = nullptr;
    UnifiedMotionPidConfig* pid_config = nullptr;
};

// Checks that back-EMF readings are available when the motion has a target to reach.
inline void assertBemfFor(bool hasTarget, const char* tag) {
    if (hasTarget) {
        foundation::SpeedModeContext::instance().assertBemfAvailable(tag);
    }
}

// What a finished motion does on every further update: command zero velocity.
inline void holdStopped(drive::Drive& drive, double dt) {
    drive.setVelocity({});
    if (dt > 0.0) {
        drive.update(dt);
    }
}

// Runs one control step; when an error escapes it, the drive is hard-stopped before the
// error is passed on, so a failing motion never leaves the chassis commanded.
template <typename Fn>
void stopDriveOnError(drive::Drive& drive, Fn&& fn) {
    try {
        fn();
    } catch (...) {
        try {
            drive.hardStop();
        } catch (...) {
        }
        throw;
    }
}

}  // namespace norl::motion
