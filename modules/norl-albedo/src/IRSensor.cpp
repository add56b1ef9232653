/*
 * Classifies analog IR readings as black or white against two public thresholds. The thresholds
 * are set directly by setCalibration, or by calibrate from a batch of readings split into two
 * centres, and calibrate writes them only on success. Each classification call takes its own fresh
 * read(). Every calibrate path hands exactly one message to logText. The static statistics helpers
 * use no sensor state.
 */
#include "norl-albedo/src/IRSensor.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "foundation/logging.hpp"
#include "norl-kmeans/KMeans.hpp"

namespace norl::sensors::ir {
namespace {

constexpr const char* kSource = "modules/norl-albedo/src/IRSensor";
// A batch must span at least 500, and its centres must lie at least 700 and at least a quarter of
// the range apart. For a range of 1000 the quarter is 250, so 700 governs; for 7000 the quarter,
// 1750, governs.
constexpr float kMinimumRange = 500.0F;
constexpr float kMinimumSeparation = 700.0F;
constexpr float kMinimumSeparationShare = 0.25F;
constexpr int kKMeansIterations = 10;

void logText(logging::Level level, const std::string& text) {
    if (logging::is_enabled_for(level, kSource)) {
        logging::log(level, kSource, text);
    }
}

}  // namespace

IRSensor::IRSensor(const int& port) : AnalogSensor(port) {}

void IRSensor::setCalibration(float black, float white) {
    blackThreshold = black;
    whiteThreshold = white;
}

// The test is strictly above, so a reading equal to blackThreshold is not black. With both
// thresholds at their default 0, any positive reading is black.
bool IRSensor::isOnBlack() { return static_cast<float>(read()) > blackThreshold; }

bool IRSensor::isOnWhite() const { return static_cast<float>(read()) < whiteThreshold; }

// The check order keeps a zero or negative denominator out of the division. With equal thresholds
// one of the first two checks returns, and with white above black the formula is unreachable.
// Example: white 100, black 900 and reading 300 give 200 / 800 = 0.25.
float IRSensor::rampOfBlack(float reading) const {
    if (whiteThreshold >= reading) {
        return 0.0F;
    }
    if (reading >= blackThreshold) {
        return 1.0F;
    }
    return (reading - whiteThreshold) / (blackThreshold - whiteThreshold);
}

float IRSensor::probabilityOfBlack() const { return rampOfBlack(static_cast<float>(read())); }

// This reads again rather than reusing a reading, so the two probabilities taken in turn need not
// add up to 1.
float IRSensor::probabilityOfWhite() const { return 1.0F - rampOfBlack(static_cast<float>(read())); }

bool IRSensor::calibrate(const std::vector<float>& values) {
    if (values.empty()) {
        logText(logging::Level::warn, "Calibration aborted: no values provided.");
        return false;
    }
    // This relies on the empty check above, because on an empty range both iterators would be
    // end().
    const auto [minIt, maxIt] = std::minmax_element(values.begin(), values.end());
    const float range = *maxIt - *minIt;
    if (range < kMinimumRange) {
        logText(logging::Level::warn, "Calibration aborted: insufficient sensor range (" + std::to_string(range) + ").");
        return false;
    }

    const std::vector<double> samples(values.begin(), values.end());
    const auto [low, high] = kmeans::KMeans{kKMeansIterations}.fit(samples);
    // fit's pair is reordered so the lower centre becomes white, whichever order it comes back in.
    const float white = std::min(static_cast<float>(low), static_cast<float>(high));
    const float black = std::max(static_cast<float>(low), static_cast<float>(high));
    const float separation = black - white;

    // Both limits use >=, so a separation of exactly 700 passes.
    if (separation >= kMinimumSeparationShare * range && separation >= kMinimumSeparation) {
        whiteThreshold = white;
        blackThreshold = black;
        logText(logging::Level::info, "Calibration successful (port " + std::to_string(port) +
                                          "): whiteThreshold=" + std::to_string(white) +
                                          ", blackThreshold=" + std::to_string(black) +
                                          ", separation=" + std::to_string(separation) +
                                          ", range=" + std::to_string(range));
        return true;
    }
    logText(logging::Level::warn, "Calibration aborted: centroids too close (white=" + std::to_string(white) +
                                      ", black=" + std::to_string(black) +
                                      ", separation=" + std::to_string(separation) +
                                      ", range=" + std::to_string(range) + ").");
    return false;
}

float IRSensor::mean(const std::vector<float>& values) {
    if (values.empty()) {
        return 0.0F;
    }
    float sum = 0.0F;
    for (float v : values) {
        sum += v;
    }
    return sum / static_cast<float>(values.size());
}

// Population variance, dividing by n rather than n - 1, about the given centre, which need not be
// the mean. For 2, 4, 4, 4, 5, 5, 7, 9 it is 32 / 8 = 4 about 5, and 40 / 8 = 5 about 4.
float IRSensor::variance(const std::vector<float>& values, float mean) {
    if (values.empty()) {
        return 0.0F;
    }
    float sum = 0.0F;
    for (float v : values) {
        const float d = v - mean;
        sum += d * d;
    }
    return sum / static_cast<float>(values.size());
}

float IRSensor::stddev(const std::vector<float>& values) {
    if (values.empty()) {
        return 0.0F;
    }
    return std::sqrt(variance(values, mean(values)));
}

}  // namespace norl::sensors::ir
