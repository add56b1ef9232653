/*
 * Simulates a robot on a table map. Motor commands become per-wheel target speeds, and tick()
 * moves each wheel toward its target with friction, turns wheel speeds into chassis motion and
 * clips that motion against the map's walls. Encoder ticks, back-EMF and analog readings are all
 * derived from that wheel and pose state. PoseTrail keeps the poses reached in a bounded ring that
 * setPose() restarts.
 */
#include "norl-sim/SimWorld.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "norl-sim/collision.hpp"
#include "norl-util/saturate.hpp"

namespace norl::sim {
namespace {

// Speeds at or below this magnitude count as standing still when tick() picks the friction
// direction and decides whether static friction holds.
constexpr float kRestEps = 1e-4F;

float signOf(float v) { return v < 0.0F ? -1.0F : 1.0F; }

}  // namespace

// Commands and wheel state are reset so a reconfigured world starts at rest, while pose, trail,
// map and sensors are kept.
void SimWorld::configure(const RobotConfig& robot, const SimMotorMap& motors) {
    robotConfig_ = robot;
    motorMap_ = motors;
    motorCommand_.fill(0.0F);
    wheelOmega_.fill(0.0F);
    wheelAngle_.fill(0.0F);
    yawRate_ = 0.0F;
}

void SimWorld::setMap(map::WorldMap worldMap) {
    map_ = std::move(worldMap);
    walls_ = collision::CollisionWalls::fromMap(map_);
}

void PoseTrail::restart(const Pose2D& pose) {
    poses_.assign(1, pose);
    oldest_ = 0;
}

// The trail grows until kCapacity, then overwrites the oldest slot and advances oldest_, so
// operator[] still reads oldest first: after the first overwrite, oldest_ is 1 and index 0 reads
// slot 1.
void PoseTrail::push_back(const Pose2D& pose) {
    if (poses_.size() < kCapacity) {
        poses_.push_back(pose);
        return;
    }
    poses_[oldest_] = pose;  // the oldest pose gives way
    oldest_ = (oldest_ + 1) % kCapacity;
}

void SimWorld::setPose(const Pose2D& pose) {
    // The swept motion never ends for a position or heading that is not a number.
    if (!std::isfinite(pose.x) || !std::isfinite(pose.y) || !std::isfinite(pose.theta)) {
        throw std::invalid_argument("SimWorld pose must be finite");
    }
    pose_ = pose;
    trail_.restart(pose);
}

// Ports from kMotorPorts up are ignored. The percentage is clamped to ±100 and scaled to
// maxOmegaRadS, so 50 % at the default 30 rad/s gives 15 rad/s and 150 % gives 30.
void SimWorld::setMotorCommand(std::uint8_t port, std::int32_t percent) {
    if (port >= kMotorPorts) {
        return;
    }
    const auto clamped = static_cast<float>(std::clamp<std::int32_t>(percent, -100, 100));
    motorCommand_[port] = clamped / 100.0F * motorMap_.maxOmegaRadS;
}

// This command is not clamped: ticks per second become rad/s, so 300 with the defaults gives 300 ×
// 0.004363323 × 200 ≈ 261.8 rad/s.
void SimWorld::setMotorVelocityCommand(std::uint8_t port, std::int32_t velocity) {
    if (port >= kMotorPorts) {
        return;
    }
    motorCommand_[port] = static_cast<float>(velocity) * motorMap_.radPerTick * motorMap_.bemfScale;
}

int SimWorld::activeWheelCount() const { return motorMap_.fourWheel ? 4 : 2; }

std::uint8_t SimWorld::wheelPort(int wheel) const {
    const SimMotorMap& m = motorMap_;
    if (m.fourWheel) {
        const std::uint8_t ports[4] = {m.frontLeftPort, m.frontRightPort, m.backLeftPort, m.backRightPort};
        return ports[wheel];
    }
    return wheel == 0 ? m.leftPort : m.rightPort;
}

bool SimWorld::wheelInverted(int wheel) const {
    const SimMotorMap& m = motorMap_;
    if (m.fourWheel) {
        const bool inverted[4] = {m.frontLeftInverted, m.frontRightInverted, m.backLeftInverted, m.backRightInverted};
        return inverted[wheel];
    }
    return wheel == 0 ? m.leftInverted : m.rightInverted;
}

float SimWorld::targetOmega(int wheel) const {
    const std::uint8_t port = wheelPort(wheel);
    const float command = port < kMotorPorts ? motorCommand_[port] : 0.0F;
    return wheelInverted(wheel) ? -command : command;
}

// Only active wheels are searched, so a back port in two-wheel mode gives -1, and if two wheels
// share a port the lower index wins.
int SimWorld::portToWheelIndex(std::uint8_t port) const {
    for (int w = 0; w < activeWheelCount(); ++w) {
        if (wheelPort(w) == port) {
            return w;
        }
    }
    return -1;
}

// Dividing by the factor setMotorVelocityCommand multiplies by means a wheel that has settled on a
// velocity target reads about that value back. The noise generator is seeded per world and is
// mutable because sampling advances it.
int SimWorld::motorBemf(std::uint8_t port) const {
    const int wheel = portToWheelIndex(port);
    if (wheel < 0) {
        return 0;
    }
    float reading = wheelOmega_[static_cast<std::size_t>(wheel)] /
                    std::max(motorMap_.radPerTick * motorMap_.bemfScale, 1e-9F);
    if (motorMap_.bemfNoiseSigma > 0.0F) {
        reading += motorMap_.bemfNoiseSigma * noiseNormal_(noiseRng_);
    }
    // Wheel speeds are unbounded (velocity targets have no limit): saturate, never wrap.
    return util::saturatingCast<int>(reading, /*round=*/true);
}

// Accumulated angle over radPerTick: one full turn with the default radPerTick is about 1440
// ticks.
int SimWorld::motorPositionTicks(std::uint8_t port) const {
    const int wheel = portToWheelIndex(port);
    if (wheel < 0) {
        return 0;
    }
    // The wheel angle accumulates without bound: saturate, never wrap.
    return util::saturatingCast<int>(wheelAngle_[static_cast<std::size_t>(wheel)] / std::max(motorMap_.radPerTick, 1e-9F),
                                     /*round=*/true);
}

void SimWorld::tick(float dt) {
    if (!(dt > 0.0F) || !std::isfinite(dt)) {
        return;
    }
    // k = (1 - a) / dt makes the drive term close (e - omega)(1 - a) of the gap in each step. With
    // dt 0.01 s and tau 0.1 s, a ≈ 0.905, so about 9.5 % of the gap closes.
    const float a = std::exp(-dt / std::max(motorMap_.motorTauS, 1e-4F));
    const float k = (1.0F - a) / std::max(dt, 1e-6F);
    const float coulomb = motorMap_.coulombFriction;

    const int wheels = activeWheelCount();
    for (int w = 0; w < wheels; ++w) {
        const auto i = static_cast<std::size_t>(w);
        const float e = targetOmega(w);
        const float omega = wheelOmega_[i];
        // Friction opposes the current motion, or for a wheel at rest the commanded direction;
        // with both at rest sigma stays 0.
        float sigma = 0.0F;
        if (std::fabs(omega) > kRestEps) {
            sigma = signOf(omega);
        } else if (std::fabs(e) > kRestEps) {
            sigma = signOf(e);
        }
        const float drive = (e - omega) * k;
        float next = 0.0F;
        // A resting wheel stays at 0 while the drive does not exceed Coulomb friction, and the
        // 1e-6 margin also holds it against a negligible drive.
        if (std::fabs(omega) <= kRestEps && std::fabs(sigma * coulomb) + 1e-6F >= std::fabs(drive)) {
            next = 0.0F;  // static friction holds the wheel
        } else {
            next = omega + (drive - omega * motorMap_.viscousFriction - sigma * coulomb) * dt;
            if (std::fabs(e) <= kRestEps && omega * next < 0.0F) {
                next = 0.0F;  // a coasting wheel stops instead of reversing
            }
        }
        wheelOmega_[i] = next;
        wheelAngle_[i] += next * dt;
    }

    // With two wheels, wz is the speed difference over the track: r 0.03 m, wheels -30 and +30
    // rad/s and track 0.15 m give 0.03·60/0.15 = 12 rad/s. Four wheels add a sideways speed u.
    const float r = robotConfig_.wheelRadiusM;
    const float track = std::max(robotConfig_.trackWidthM, 1e-4F);
    const float base = std::max(robotConfig_.wheelBaseM, 1e-4F);
    float v = 0.0F;
    float u = 0.0F;
    float wz = 0.0F;
    if (motorMap_.fourWheel) {
        const float fl = wheelOmega_[0];
        const float fr = wheelOmega_[1];
        const float bl = wheelOmega_[2];
        const float br = wheelOmega_[3];
        v = r * (fl + fr + bl + br) / 4.0F;
        u = r * (fl - fr - bl + br) / 4.0F;
        wz = r * (-fl + fr - bl + br) / (2.0F * (track + base));
    } else {
        v = r * (wheelOmega_[0] + wheelOmega_[1]) / 2.0F;
        wz = r * (wheelOmega_[1] - wheelOmega_[0]) / track;
    }
    yawRate_ = wz;

    const float c = std::cos(pose_.theta);
    const float s = std::sin(pose_.theta);
    // Speeds come from a radius in metres while the pose is in centimetres, hence the factor 100;
    // a positive u moves the robot to the left of its heading.
    const float fwd = v * 100.0F * dt;
    const float side = u * 100.0F * dt;
    const Pose2D target{pose_.x + fwd * c - side * s, pose_.y + fwd * s + side * c,
                        collision::wrapToPi(pose_.theta + wz * dt)};

    // If collision returns nothing, the pose stays, but a trail entry is still added, so each
    // accepted step adds exactly one.
    if (walls_.empty()) {
        pose_ = target;
    } else if (const auto reached = collision::simulateSegmentEnd(pose_, target, robotConfig_, walls_)) {
        pose_ = *reached;
    }
    trail_.push_back(pose_);
}

void SimWorld::attachLineSensor(std::uint8_t port, float forwardCm, float lateralCm, std::string name) {
    sensors_[port] = SensorEntry{SensorKind::LineSensor, SensorMount{std::move(name), forwardCm, lateralCm, port, 0.0F},
                                 0.0F, 100.0F};
}

void SimWorld::attachDistanceSensor(std::uint8_t port, float forwardCm, float lateralCm, float angleRad,
                                    float maxRangeCm, std::string name) {
    sensors_[port] = SensorEntry{SensorKind::DistanceSensor,
                                 SensorMount{std::move(name), forwardCm, lateralCm, port, 0.0F}, angleRad, maxRangeCm};
}

void SimWorld::detachSensor(std::uint8_t port) { sensors_.erase(port); }

// Mount offsets are measured from the rotation centre and rotated by the heading, so at heading
// pi/2 a sensor 10 cm forward sits 10 cm further along y.
Vec2 SimWorld::sensorWorldPosition(const SensorMount& mount) const {
    const float f = mount.forwardCm - robotConfig_.rotationCenterForwardCm;
    const float l = mount.lateralCm - robotConfig_.rotationCenterLateralCm;
    const float c = std::cos(pose_.theta);
    const float s = std::sin(pose_.theta);
    return Vec2{pose_.x + f * c - l * s, pose_.y + f * s + l * c};
}

bool SimWorld::isSensorOnBlackLine(const SensorMount& mount) const {
    const Vec2 p = sensorWorldPosition(mount);
    return map_.isOnBlackLine(p.x, p.y);
}

std::uint16_t SimWorld::sampleLineSensor(const SensorEntry& sensor) const {
    return isSensorOnBlackLine(sensor.mount) ? 0 : 1023;
}

// The ray runs along heading plus angleRad. Full range gives 275, 45 cm and beyond gives 188, up
// to 3 cm ramps from 0, 3 to 10 cm holds 727.5, and anything else uses the quadratic: 20 cm gives
// q ≈ -0.334 and about 421.
std::uint16_t SimWorld::sampleDistanceSensor(const SensorEntry& sensor) const {
    const Vec2 p = sensorWorldPosition(sensor.mount);
    const float d = collision::raycastDistanceCm(p.x, p.y, pose_.theta + sensor.angleRad, sensor.maxRangeCm,
                                                 walls_.segments());
    float raw = 0.0F;
    if (d >= sensor.maxRangeCm) {
        raw = 275.0F;
    } else if (d >= 45.0F) {
        raw = 188.0F;
    } else if (d <= 3.0F) {
        raw = 242.5F * d;
    } else if (d <= 10.0F) {
        raw = 727.5F;
    } else {
        const float q = 0.0444F * d - 1.2222F;
        raw = 180.9F * q * q - 279.3F * q + 307.75F;
    }
    return util::saturatingCast<std::uint16_t>(std::clamp(raw, 0.0F, 1023.0F));
}

// nullopt marks a port with no attached sensor, so a caller can fall back to its own stored value.
std::optional<std::uint16_t> SimWorld::readAnalog(std::uint8_t port) const {
    const auto it = sensors_.find(port);
    if (it == sensors_.end()) {
        return std::nullopt;
    }
    if (it->second.kind == SensorKind::DistanceSensor) {
        return sampleDistanceSensor(it->second);
    }
    return sampleLineSensor(it->second);
}

}  // namespace norl::sim
