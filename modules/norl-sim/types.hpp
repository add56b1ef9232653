#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace norl::sim {

// The simulated robot's pose: the rotation centre in centimetres and the heading in
// radians, counter-clockwise from the table's x axis.
struct Pose2D {
    float x = 0.0F;
    float y = 0.0F;
    float theta = 0.0F;
};

struct Vec2 {
    float x = 0.0F;
    float y = 0.0F;
};

// A sensor on the robot, placed relative to the centre of its box (cm): forward along
// the heading and to the left.
struct SensorMount {
    std::string name;
    float forwardCm = 0.0F;
    float lateralCm = 0.0F;
    std::uint8_t port = 0;
    float reserved = 0.0F;  // carried, never read
};

struct RobotConfig {
    float widthCm = 18.0F;   // box size across the heading
    float lengthCm = 18.0F;  // box size along the heading
    float rotationCenterForwardCm = 0.0F;
    float rotationCenterLateralCm = 0.0F;
    std::string drivetrain = "differential";
    float wheelRadiusM = 0.03F;
    float trackWidthM = 0.15F;
    float wheelBaseM = 0.15F;
    std::vector<SensorMount> lineSensors;      // carried, never read
    std::vector<SensorMount> distanceSensors;  // carried, never read
};

}  // namespace norl::sim
