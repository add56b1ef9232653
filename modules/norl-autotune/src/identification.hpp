#pragma once

#include <optional>
#include <string>
#include <vector>

#include "foundation/records.hpp"

// Step responses and first-order-plus-dead-time identification, shared by the chassis
// velocity tuner and the firmware PID tuner.
namespace norl::autotune {

// One recorded step response: three lists of equal length, one entry per sample.
struct StepResponseData {
    std::vector<double> times;      // seconds since the start of the recording
    std::vector<double> commanded;  // commanded value at that sample
    std::vector<double> measured;   // measured value at that sample, same unit
};

// An identified first-order-plus-dead-time plant.
struct PlantParams {
    double Ks = 0.0;  // static gain
    double Tu = 0.0;  // dead time, s
    double Tg = 0.0;  // lag, s
    std::string method;  // "inflection", "rise_time" or "insufficient_response" (+ suffixes)
};

// Plant from the steepest inflection of the response; empty when there is none usable.
std::optional<PlantParams> identifyPlantInflection(const StepResponseData& data, double command);
// Plant from the 10 % and 63 % crossings of the response; always filled.
PlantParams identifyPlantRiseTime(const StepResponseData& data, double command);
// CHR gains with the given factors; all zero for a plant that cannot be tuned.
foundation::PidGains computeChrGains(const PlantParams& plant, double kpScale, double kiScale, double kdScale);

// Integral of the squared tracking error (trapezoid rule).
double computeIse(const StepResponseData& data);
// Mean absolute measurement over the last fifth of the record.
double tailMeanAbs(const StepResponseData& data);
// Largest absolute measurement.
double peakAbs(const StepResponseData& data);

}  // namespace norl::autotune
