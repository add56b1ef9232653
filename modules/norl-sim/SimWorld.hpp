#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "foundation/api.hpp"
#include "norl-map/WorldMap.hpp"
#include "norl-sim/collision.hpp"
#include "norl-sim/types.hpp"

namespace norl::sim {

// Which motor port drives which wheel, and the motor model's constants.
struct SimMotorMap {
    bool fourWheel = false;
    std::uint8_t leftPort = 0;
    std::uint8_t rightPort = 1;
    bool leftInverted = false;
    bool rightInverted = false;
    std::uint8_t frontLeftPort = 0;
    std::uint8_t frontRightPort = 1;
    std::uint8_t backLeftPort = 2;
    std::uint8_t backRightPort = 3;
    bool frontLeftInverted = false;
    bool frontRightInverted = false;
    bool backLeftInverted = false;
    bool backRightInverted = false;
    float maxOmegaRadS = 30.0F;        // wheel speed at 100 % power
    float motorTauS = 0.1F;            // motor time constant
    float radPerTick = 0.004363323F;   // 2*pi / 1440
    float bemfScale = 200.0F;          // encoder ticks per second per back-EMF unit
    float viscousFriction = 0.0F;      // 1/s
    float coulombFriction = 0.0F;      // rad/s^2
    float bemfNoiseSigma = 0.0F;       // back-EMF units
};

// The most recent poses of the robot, oldest first, kept in a ring of fixed capacity so
// that a long-running program's trail never grows without bound.
class TAVRIN_API PoseTrail {
public:
    static constexpr std::size_t kCapacity = 100000;

    std::size_t size() const { return poses_.size(); }
    bool empty() const { return poses_.empty(); }
    // i = 0 is the oldest pose kept.
    const Pose2D& operator[](std::size_t i) const { return poses_[(oldest_ + i) % poses_.size()]; }
    const Pose2D& front() const { return (*this)[0]; }
    const Pose2D& back() const { return (*this)[poses_.size() - 1]; }

    void restart(const Pose2D& pose);
    void push_back(const Pose2D& pose);

private:
    std::vector<Pose2D> poses_;
    std::size_t oldest_ = 0;  // where the oldest pose sits once the ring is full
};

// The table simulator: a two- or four-wheeled robot on a table map. Wheels follow their
// motor commands through a first-order model with friction, the chassis moves by the
// drivetrain's kinematics and stops at or slides along walls. Takes no lock and keeps
// no clock: its owner serialises the calls and advances it with tick().
class TAVRIN_API SimWorld {
public:
    enum class SensorKind : std::uint8_t { LineSensor = 0, DistanceSensor = 1 };

    struct SensorEntry {
        SensorKind kind = SensorKind::LineSensor;
        SensorMount mount;
        float angleRad = 0.0F;      // ray direction relative to the heading (distance sensors)
        float maxRangeCm = 100.0F;  // ray length (distance sensors)
    };

    static constexpr std::size_t kMotorPorts = 4;

    void configure(const RobotConfig& robot, const SimMotorMap& motors);
    void setMap(map::WorldMap worldMap);
    // Throws std::invalid_argument for a pose that is not finite.
    void setPose(const Pose2D& pose);

    void setMotorCommand(std::uint8_t port, std::int32_t percent);
    void setMotorVelocityCommand(std::uint8_t port, std::int32_t velocity);

    int activeWheelCount() const;
    std::uint8_t wheelPort(int wheel) const;
    bool wheelInverted(int wheel) const;
    float targetOmega(int wheel) const;
    int portToWheelIndex(std::uint8_t port) const;

    int motorBemf(std::uint8_t port) const;
    int motorPositionTicks(std::uint8_t port) const;

    // A step that is not a finite number greater than 0 changes nothing.
    void tick(float dt);

    void attachLineSensor(std::uint8_t port, float forwardCm, float lateralCm, std::string name);
    void attachDistanceSensor(std::uint8_t port, float forwardCm, float lateralCm, float angleRad, float maxRangeCm,
                              std::string name);
    void detachSensor(std::uint8_t port);

    Vec2 sensorWorldPosition(const SensorMount& mount) const;
    bool isSensorOnBlackLine(const SensorMount& mount) const;
    std::uint16_t sampleLineSensor(const SensorEntry& sensor) const;
    std::uint16_t sampleDistanceSensor(const SensorEntry& sensor) const;
    std::optional<std::uint16_t> readAnalog(std::uint8_t port) const;

    const Pose2D& pose() const { return pose_; }
    float yawRate() const { return yawRate_; }
    const PoseTrail& trail() const { return trail_; }
    float wheelOmega(int wheel) const { return wheelOmega_.at(static_cast<std::size_t>(wheel)); }
    float wheelAngle(int wheel) const { return wheelAngle_.at(static_cast<std::size_t>(wheel)); }
    const RobotConfig& robotConfig() const { return robotConfig_; }
    const SimMotorMap& motorMap() const { return motorMap_; }
    const map::WorldMap& worldMap() const { return map_; }

private:
    RobotConfig robotConfig_{};
    SimMotorMap motorMap_{};
    map::WorldMap map_{};
    collision::CollisionWalls walls_{};  // the map's collision walls, built once per map
    Pose2D pose_{};
    std::array<float, kMotorPorts> motorCommand_{};
    std::array<float, 4> wheelOmega_{};
    std::array<float, 4> wheelAngle_{};
    float yawRate_ = 0.0F;
    PoseTrail trail_;  // the latest poses since the last setPose
    std::map<std::uint8_t, SensorEntry> sensors_;
    mutable std::mt19937 noiseRng_{42U};
    mutable std::normal_distribution<float> noiseNormal_{0.0F, 1.0F};
};

}  // namespace norl::sim
