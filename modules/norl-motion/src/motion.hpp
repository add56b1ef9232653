#pragma once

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
