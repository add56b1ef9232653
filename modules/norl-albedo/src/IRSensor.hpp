#pragma once

#include <vector>

#include "norl-hal/src/Analog.hpp"

namespace norl::sensors::ir {

// Analog IR reflectance sensor pointed at the table. Readings above blackThreshold
// count as black (a line), readings below whiteThreshold as white (the table).
class IRSensor : public norl::hal::analog::AnalogSensor {
public:
    explicit IRSensor(const int& port);

    // Stored unchecked.
    void setCalibration(float black, float white);

    virtual bool isOnBlack();
    bool isOnWhite() const;

    // Linear ramp from 0 at whiteThreshold to 1 at blackThreshold, from one reading.
    float probabilityOfBlack() const;
    // 1 minus the same ramp, from a reading of its own.
    float probabilityOfWhite() const;

    // Splits the readings into a white and a black cluster and takes their centres as
    // the thresholds. Returns false (thresholds unchanged) for an empty batch, a range
    // below 500 or centres closer than max(700, range / 4).
    bool calibrate(const std::vector<float>& values);

    // Single-precision statistics; each gives 0 for an empty list.
    static float mean(const std::vector<float>& values);
    static float variance(const std::vector<float>& values, float mean);
    static float stddev(const std::vector<float>& values);

    float whiteThreshold = 0.0F;
    float blackThreshold = 0.0F;

private:
    float rampOfBlack(float reading) const;
};

}  // namespace norl::sensors::ir
