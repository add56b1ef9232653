#pragma once

#include <cmath>

#include "foundation/api.hpp"
#include "foundation/records.hpp"

namespace norl::odometry {

// Displacement from the odometry origin in metres: along the origin heading, to its
// left, and the straight distance (never negative).
struct DistanceFromOrigin {
    double forward = 0.0;
    double lateral = 0.0;
    double straight_line = 0.0;
};

// Wraps an angle into [-pi, pi): +pi comes back as -pi. Every heading that an odometry
// returns goes through this one rule.
inline double wrapAngle(double angle) {
    constexpr double kPi = 3.14159265358979323846;
    double r = std::fmod(angle + kPi, 2.0 * kPi);
    if (r < 0.0) {
        r += 2.0 * kPi;
    }
    return r - kPi;
}

// Where the robot stands relative to a chosen origin (the pose at creation or at the
// last reset): x along the origin heading, y to its left, headings counter-clockwise in
// radians. Held by shared ownership; callers use only these virtual operations, so
// their order is part of the interface. Readings derived from back-EMF and encoders ask
// the speed-mode context first and pass on whatever it raises.
class TAVRIN_API IOdometry {
public:
    virtual ~IOdometry() = default;

    // Advances the estimate; `dt` is the time in seconds since the previous update.
    virtual void update(double dt) = 0;
    virtual foundation::Pose getPose() = 0;
    virtual DistanceFromOrigin getDistanceFromOrigin() = 0;
    // Heading relative to the origin heading, wrapped.
    virtual double getHeading() = 0;
    // Target heading minus the current heading, wrapped; positive turns counter-clockwise.
    virtual double getHeadingError(double targetHeadingRad) = 0;
    // Heading in the world frame, wrapped; a reset does not change it.
    virtual double getAbsoluteHeading() = 0;
    virtual double getPathLength() = 0;
    // Makes the current pose the new origin.
    virtual void reset() = 0;
};

}  // namespace norl::odometry
