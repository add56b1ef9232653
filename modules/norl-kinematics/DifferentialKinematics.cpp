/*
 * Turns chassis velocities into left and right wheel speeds and back for a two-wheel drive built
 * on two motor adapters. applyCommand mixes vx and wz into wheel rad/s and scales both down
 * together past the wheel-speed limit. It then either hands the speeds to the adapters' velocity
 * control or, while the global speed mode is on, sends raw percent power. estimateState reverses
 * the mixing from the adapters' measured velocities, getStmOdometryConfig writes both mixings as
 * port-indexed matrices, and applyPowerCommand drives open loop with the same ratios; vy is
 * ignored throughout.
 */
#include "norl-kinematics/DifferentialKinematics.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "foundation/logging.hpp"
#include "foundation/speed_mode.hpp"
#include "norl-util/saturate.hpp"

namespace norl::kinematics::differential {
namespace {

constexpr const char* kSource = "modules/norl-kinematics/DifferentialKinematics";
constexpr double kTiny = 1e-9;
constexpr int kOdometryPorts = 4;

// Because the first test is !(value > 0), a NaN fails it and gets the "positive" message; only an
// infinity reaches the finite check.
void checkLength(double value, const char* mustBePositive, const char* mustBeFinite) {
    if (!(value > 0.0)) {
        throw std::invalid_argument(mustBePositive);
    }
    if (!std::isfinite(value)) {
        throw std::invalid_argument(mustBeFinite);
    }
}

// Rounds to the nearest percent (halves away from zero); NaN gives 0.
std::int32_t toPercent(double value) { return util::saturatingCast<std::int32_t>(value, /*round=*/true); }

}  // namespace

// Members are initialised before this body runs, so both adapters are built from the pointers,
// even null ones, before any check throws; the checks run in parameter order, so the first bad
// argument names the error.
DifferentialKinematics::DifferentialKinematics(hal::motor::IMotor* left_motor, hal::motor::IMotor* right_motor,
                                               double wheelbase, double wheelRadius)
    : wheelbase_(wheelbase), wheelRadius_(wheelRadius), left_(left_motor), right_(right_motor) {
    if (left_motor == nullptr) {
        throw std::invalid_argument("left_motor cannot be null");
    }
    if (right_motor == nullptr) {
        throw std::invalid_argument("right_motor cannot be null");
    }
    checkLength(wheelbase, "wheelbase must be positive", "wheelbase must be finite");
    checkLength(wheelRadius, "wheelRadius must be positive", "wheelRadius must be finite");
}

MotorCommands DifferentialKinematics::applyCommand(const foundation::ChassisVelocity& cmd, double dt) {
    // half is each wheel's rim speed due to turning: vx 0.5, wz 1, wheelbase 0.2 and radius 0.05
    // give half 0.1, left 0.4 / 0.05 = 8 rad/s and right 12 rad/s.
    const double half = (cmd.wz * wheelbase_) * 0.5;
    double left = (cmd.vx - half) / wheelRadius_;
    double right = (cmd.vx + half) / wheelRadius_;

    const double m = std::max(std::abs(left), std::abs(right));
    // Strict comparison: a limit of 12 leaves 8 and 12 untouched, while 5 scales both by 5/12 to
    // about 3.33 and 5, keeping their ratio; a NaN speed fails the test and passes unscaled.
    bool saturated = maxWheelSpeed_ > 0.0 && maxWheelSpeed_ < m;
    if (saturated) {
        const double scale = maxWheelSpeed_ / m;
        left *= scale;
        right *= scale;
    }

    if (foundation::SpeedModeContext::instance().isSpeedModeEnabled()) {
        // Raw power: the faster wheel always gets full power, the other its share.
        std::int32_t leftPower = 0;
        std::int32_t rightPower = 0;
        const double m2 = std::max(std::abs(left), std::abs(right));
        // An all-NaN command fails this test and sends 0 power; an infinite one gives k 0 and NaN
        // products, which also end as 0. For 8 and 12 rad/s, k is 100/12, giving 67 and 100.
        if (m2 >= kTiny) {
            const double k = 100.0 / m2;
            leftPower = toPercent(std::clamp(left * k, -100.0, 100.0));
            rightPower = toPercent(std::clamp(right * k, -100.0, 100.0));
        }
        left_.motor()->setSpeed(leftPower);
        right_.motor()->setSpeed(rightPower);
        // This branch skips setVelocity, and with it the estimator update, and reports no
        // saturation although the returned speeds are the scaled ones.
        saturated = false;
    } else {
        left_.setVelocity(left, dt);
        right_.setVelocity(right, dt);
    }
    return MotorCommands{{left, right}, saturated, 0};
}

foundation::ChassisVelocity DifferentialKinematics::estimateState() const {
    const double vl = left_.getVelocity();
    const double vr = right_.getVelocity();
    // Inverse of the mixing: 8 and 12 rad/s give vx (20 x 0.05) / 2 = 0.5 and wz (4 x 0.05) / 0.2
    // = 1.
    return foundation::ChassisVelocity{(vl + vr) * wheelRadius_ * 0.5, 0.0, (vr - vl) * wheelRadius_ / wheelbase_};
}

void DifferentialKinematics::hardStop() {
    left_.brake();
    right_.brake();
}

void DifferentialKinematics::resetEncoders() {
    left_.resetEncoderTracking();
    right_.resetEncoderTracking();
}

std::vector<hal::motor::IMotor*> DifferentialKinematics::getMotors() { return {left_.motor(), right_.motor()}; }

StmOdometryConfig DifferentialKinematics::getStmOdometryConfig() {
    StmOdometryConfig config;
    const double r = wheelRadius_;
    const double L = wheelbase_;
    const std::vector<hal::motor::IMotor*> motors = getMotors();
    for (std::size_t i = 0; i < motors.size(); ++i) {
        hal::motor::IMotor* motor = motors[i];
        if (motor == nullptr) {
            continue;
        }
        const int p = motor->getPort();
        if (p < 0 || p >= kOdometryPorts) {
            logging::warn(kSource, "getStmOdometryConfig: motor port {} has no odometry column; wheel skipped", p);
            continue;
        }
        // Index 0 of getMotors is the left wheel, whose turn term is negative: with radius 0.05
        // and wheelbase 0.2 its column is 0.025, 0, -0.25 and its inverse row 20, 0, -2. Two
        // wheels on one port leave the right wheel's values, written last.
        const double side = i == 0 ? -1.0 : 1.0;
        config.forward[0][p] = static_cast<float>(0.5 * r);
        config.forward[1][p] = 0.0F;
        config.forward[2][p] = static_cast<float>(side * r / L);
        config.inverse[p][0] = static_cast<float>(1.0 / r);
        config.inverse[p][1] = 0.0F;
        config.inverse[p][2] = static_cast<float>(side * L / (2.0 * r));
        const double t = motor->getCalibration().ticks_to_rad;
        config.ticksToRad[p] = static_cast<float>(motor->isInverted() ? -t : t);
    }
    return config;
}

void DifferentialKinematics::applyPowerCommand(const foundation::ChassisVelocity& direction,
                                               std::int32_t power_percent) {
    const double half = (direction.wz * wheelbase_) * 0.5;
    const double left = direction.vx - half;
    const double right = direction.vx + half;
    const double m = std::max(std::abs(left), std::abs(right));
    // A zero direction commands nothing; a NaN direction passes this test and ends as 0 power on
    // both wheels.
    if (m < kTiny) {
        return;
    }
    // The faster wheel gets exactly power_percent: direction vx 1, wz 1 at 50% gives wheel terms
    // 0.9 and 1.1, so k is 50 / 1.1 and the powers are 41 and 50.
    const double k = static_cast<double>(power_percent) / m;
    const std::int32_t leftPower = toPercent(left * k);
    const std::int32_t rightPower = toPercent(right * k);
    // Both wheels are checked before either is commanded, so a refused power never
    // leaves one wheel driving alone.
    for (const std::int32_t power : {leftPower, rightPower}) {
        if (power < -100 || power > 100) {
            throw std::out_of_range("speed -100 - 100");
        }
    }
    left_.motor()->setSpeed(leftPower);
    right_.motor()->setSpeed(rightPower);
}

}  // namespace norl::kinematics::differential
