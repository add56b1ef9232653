/*
 * Gives the mock platform an odometry that reads the simulated robot's pose, relative to the
 * platform's origin, instead of integrating wheel motion. Positions arrive in centimetres and are
 * scaled to metres. Each pose or heading read first asks the platform to auto-tick, so reading the
 * odometry advances the world to the platform clock. Path length grows only in update, as the
 * straight step between successive relative positions. With no world attached, readings are zero
 * and update does nothing.
 */
#include "norl-platforms/mock/core/MockOdometry.hpp"

#include <cmath>
#include <utility>

#include "foundation/speed_mode.hpp"
#include "norl-platforms/mock/core/MockPlatform.hpp"

namespace platform::mock::core {
namespace {

using norl::foundation::Pose;
using norl::foundation::SpeedModeContext;
using norl::odometry::DistanceFromOrigin;
using norl::odometry::wrapAngle;

// The simulated world's positions are in centimetres.
constexpr float kCmToM = 0.01F;

MockPlatform& mp() { return MockPlatform::instance(); }

// Reads the world through the mock platform. The origin belongs to the platform, so a
// reset here moves the origin that every mock odometry of the process reads.
class MockOdometry final : public norl::odometry::IOdometry {
public:
    explicit MockOdometry(std::shared_ptr<norl::kinematics::IKinematics> kinematics)
        : kinematics_(std::move(kinematics)) {}

    // dt is not used; the world's own ticks set how far the robot moved between calls.
    void update(double /*dt*/) override {
        if (!mp().hasSim()) {
            return;
        }
        mp().autoTickIfEnabled();
        const norl::sim::Pose2D rel = mp().simRelativePose();
        const float x = rel.x * kCmToM;
        const float y = rel.y * kCmToM;
        // The first sample after creation or a reset only sets the reference, so no jump is
        // counted.
        if (hasLast_) {
            // Straight-line segments between samples: a move from (0.10, 0) to (0.13, 0.04) adds
            // 0.05 m.
            pathLength_ += static_cast<double>(std::hypot(x - lastX_, y - lastY_));
        }
        lastX_ = x;
        lastY_ = y;
        hasLast_ = true;
    }

    Pose getPose() override {
        // Pose readings require back-EMF in the current speed mode; without it the context raises
        // and nothing is read.
        SpeedModeContext::instance().assertBemfAvailable("IOdometry::getPose");
        if (!mp().hasSim()) {
            return Pose{};
        }
        mp().autoTickIfEnabled();
        const norl::sim::Pose2D rel = mp().simRelativePose();
        // The third field is always zero here; the heading comes from the world's relative
        // heading.
        return Pose{rel.x * kCmToM, rel.y * kCmToM, 0.0F, rel.theta};
    }

    DistanceFromOrigin getDistanceFromOrigin() override {
        SpeedModeContext::instance().assertBemfAvailable("IOdometry::getDistanceFromOrigin");
        // getPose repeats the speed-mode check and supplies the metres used for the distances.
        const Pose p = getPose();
        return DistanceFromOrigin{p.x, p.y, static_cast<double>(std::sqrt(p.x * p.x + p.y * p.y))};
    }

    double getHeading() override {
        if (!mp().hasSim()) {
            return 0.0;
        }
        mp().autoTickIfEnabled();
        return wrapAngle(static_cast<double>(mp().simRelativePose().theta));
    }

    // Example: target 3, heading -3 gives 6, which wraps to 6 − 2π ≈ −0.283, a short clockwise
    // turn.
    double getHeadingError(double targetHeadingRad) override { return wrapAngle(targetHeadingRad - getHeading()); }

    double getAbsoluteHeading() override {
        if (!mp().hasSim()) {
            return 0.0;
        }
        mp().autoTickIfEnabled();
        // Uses the world pose, not the relative one, so resetSimOrigin does not move it.
        return wrapAngle(static_cast<double>(mp().simPose().theta));
    }

    double getPathLength() override {
        SpeedModeContext::instance().assertBemfAvailable("IOdometry::getPathLength");
        return pathLength_;
    }

    // The path length counts from creation, across resets.
    void reset() override {
        lastX_ = 0.0F;
        lastY_ = 0.0F;
        // Clearing hasLast_ keeps the first update after the origin moves from counting the jump
        // between frames.
        hasLast_ = false;
        // Moves the shared platform origin, so other mock odometries see the new origin too.
        mp().resetSimOrigin();
    }

private:
    std::shared_ptr<norl::kinematics::IKinematics> kinematics_;
    double pathLength_ = 0.0;
    float lastX_ = 0.0F;
    float lastY_ = 0.0F;
    bool hasLast_ = false;
};

}  // namespace

std::shared_ptr<norl::odometry::IOdometry> createMockOdometry(std::shared_ptr<norl::kinematics::IKinematics> kinematics) {
    return std::make_shared<MockOdometry>(std::move(kinematics));
}

}  // namespace platform::mock::core
