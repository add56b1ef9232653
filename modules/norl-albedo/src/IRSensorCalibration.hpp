#pragma once

#include <string>
#include <vector>

#include "norl-albedo/src/IRSensor.hpp"

namespace norl::sensors::ir {

// Calibrates a set of IR sensors together: samples them while the robot is moved over
// black and white, calibrates each from its samples, stores every sensor's thresholds
// in the calibration file under "<set_name>_port<port>" and reports progress to the
// screen. With usePre it reuses the stored thresholds instead of measuring.
class IRSensorCalibration {
public:
    // Longest sampling time accepted, in seconds.
    static constexpr float kMaxDurationSeconds = 86400.0F;

    // One list of readings per sensor, in the order of `sensors` (pointers not owned,
    // never null). A duration of 0 or less takes no readings; a non-finite duration or
    // one above kMaxDurationSeconds throws std::invalid_argument.
    static std::vector<std::vector<float>> collectValues(const std::vector<IRSensor*>& sensors, float durationSeconds);

    // True when every sensor ends with thresholds that were stored and confirmed. With
    // usePre, where the calibration file or its folder refuses writes, the stored
    // thresholds are still set and confirmed and a warning says the file was not
    // rewritten; new thresholds that cannot be stored throw.
    static bool calibrateSensors(const std::vector<IRSensor*>& sensors, float durationSeconds, bool usePre,
                                 const std::string& set_name);

    // The screen-state messages.
    static std::string readDataMessage();
    static std::string retryingMessage();
    static std::string confirmMessage(const std::vector<IRSensor*>& sensors);
};

}  // namespace norl::sensors::ir
