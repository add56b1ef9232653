#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "norl-drive/src/drive.hpp"
#include "norl-odometry/IOdometry.hpp"

namespace norl::autotune {

struct EncoderCalConfig {
    double angular_velocity_rad_s = 1.0;           // sign gives the direction
    double total_angle_rad = 4.0 * 3.14159265358979;  // IMU turn at which the spin stops
    double settle_s = 0.5;                          // pause after stopping
    std::int32_t sample_hz = 100;                   // below 2 runs at 1 Hz
    double min_required_angle_rad = 3.14159;        // smallest IMU turn accepted
};

struct EncoderCalResult {
    std::array<double, 4> ticks_to_rad{};   // new scales of the first four motors, 0 when absent
    std::array<double, 4> scale_factors{};  // factor applied to each of those motors
    double imu_total_angle_rad = 0.0;
    double odom_total_angle_rad = 0.0;
    bool success = false;
    std::string failure_reason;
};

// Refuses (std::invalid_argument) settings that are not finite, a settling pause that does not
// fit in milliseconds and a spin too slow to finish, as EncoderCalibrator::calibrate does
// before anything moves.
void checkEncoderCalConfig(const EncoderCalConfig& cfg);

// Corrects the encoder scale of every drive motor with the IMU as ground truth: spins in
// place and multiplies each motor's ticks_to_rad by IMU turn / encoder turn.
class EncoderCalibrator {
public:
    EncoderCalibrator(drive::Drive& drive, odometry::IOdometry& odometry) : drive_(drive), odometry_(odometry) {}

    EncoderCalResult calibrate(const EncoderCalConfig& cfg) const;

private:
    drive::Drive& drive_;
    odometry::IOdometry& odometry_;
};

}  // namespace norl::autotune
