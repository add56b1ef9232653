#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "norl-drive/src/drive.hpp"
#include "norl-odometry/IOdometry.hpp"

namespace norl::autotune {

// What one characterised axis yields: m/s and m/s² ("forward", "lateral") or rad/s and
// rad/s² ("angular").
struct AxisResult {
    double max_velocity = 0.0;
    double acceleration = 0.0;
    double deceleration = 0.0;
};

struct CharacterizeConfig {
    std::int32_t power_percent = 100;  // raw power of the run-up
    std::int32_t trials = 3;           // trials per axis; the medians are the result
    double accel_timeout = 3.0;        // longest run-up sampling, s
    double decel_timeout = 3.0;        // length of the run-down sampling, s
    std::int32_t sample_hz = 500;      // sampling rate, Hz
};

// Refuses (std::invalid_argument) a trial count that is negative or whose results cannot be
// recorded, and a run-up or run-down time that cannot be sampled at sample_hz, as
// DriveCharacterizer does before anything moves.
void checkCharacterizeConfig(const CharacterizeConfig& cfg);

// Measures the top speed, acceleration and deceleration of each chassis axis under
// open-loop raw motor power: full power until the speed settles, then brake and record the
// run-down. Blocks the calling thread for the whole measurement.
class DriveCharacterizer {
public:
    DriveCharacterizer(drive::Drive& drive, odometry::IOdometry& odometry) : drive_(drive), odometry_(odometry) {}

    // "forward", "lateral" or "angular"; any other name is skipped with a zero result.
    AxisResult characterizeAxis(const std::string& axis, const CharacterizeConfig& cfg) const;
    // Each axis in list order; the results keyed by axis name.
    std::map<std::string, AxisResult> characterize(const std::vector<std::string>& axes,
                                                   const CharacterizeConfig& cfg) const;
    // Brakes every motor of the drive's kinematics.
    void brakeMotors() const;

private:
    drive::Drive& drive_;
    odometry::IOdometry& odometry_;
};

}  // namespace norl::autotune
