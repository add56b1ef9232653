#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "norl-albedo/src/IRSensor.hpp"

// An IR sensor whose readings cycle through a fixed script instead of the platform.
class ScriptedSensor : public norl::sensors::ir::IRSensor {
public:
    ScriptedSensor(int port, std::vector<int> readings) : IRSensor(port), readings_(std::move(readings)) {}

    int read() const override {
        const int value = readings_[next_ % readings_.size()];
        ++next_;
        return value;
    }

    std::size_t readsTaken() const { return next_; }

private:
    std::vector<int> readings_;
    mutable std::size_t next_ = 0;
};
