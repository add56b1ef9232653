/*
 * Provides an IMotor test double that keeps every motion command as text, in its own calls list
 * and optionally in a journal shared by several motors with the port as prefix. Encoder reads
 * return the public position field, count each read, and can be made to throw. Calibration values
 * come from the constructor, so tests can set ticks per radian, velocity filter alpha, port and
 * inversion.
 */
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "norl-hal/src/IMotor.hpp"

namespace testing_support {

// An IMotor that records every command and reads back a settable encoder position.
class FakeMotor : public norl::hal::motor::IMotor {
public:
    explicit FakeMotor(int port = 0, bool inverted = false, double ticksToRad = 0.01, double alpha = 0.5)
        : port_(port), inverted_(inverted) {
        // Only these two calibration fields are set; the rest keep MotorCalibration's defaults.
        calibration_.ticks_to_rad = ticksToRad;
        calibration_.vel_lpf_alpha = alpha;
    }

    void setSpeed(int percent) override {
        record("speed " + std::to_string(percent));
        speed = percent;
    }
    void setVelocity(int velocity) override {
        record("velocity " + std::to_string(velocity));
        velocityTarget = velocity;
    }
    void moveToPosition(int, int) override {}
    void moveRelative(int, int) override {}
    int getPosition() const override {
        // Counted even when the read throws, so tests can see an attempt that failed.
        ++positionReads;
        if (failPosition) {
            throw std::runtime_error("position unavailable");
        }
        return position;
    }
    int getBemf() const override { return 0; }
    bool isDone() const override { return true; }
    // brake and off are journaled but change no stored state.
    void brake() override { record("brake"); }
    void off() override { record("off"); }
    void resetPositionCounter() override {}
    const norl::foundation::MotorCalibration& getCalibration() const override { return calibration_; }
    void setCalibration(const norl::foundation::MotorCalibration& c) override { calibration_ = c; }
    int getPort() const override { return port_; }
    bool isInverted() const override { return inverted_; }
    void setFirmwarePidGains(float, float, float) override {}
    void getLastFirmwarePidGains(float& kp, float& ki, float& kd) const override { kp = ki = kd = 0.0F; }

    int position = 0;
    bool failPosition = false;
    // Mutable because getPosition is const yet has to count.
    mutable int positionReads = 0;
    int speed = 0;
    int velocityTarget = 0;
    std::vector<std::string> calls;
    // When set, commands of several motors are also recorded here in call order,
    // prefixed with the port ("1: speed 50").
    std::vector<std::string>* journal = nullptr;

private:
    // The local list always gets the call; the journal gets it only when one is attached, with the
    // port in front.
    void record(const std::string& call) {
        calls.push_back(call);
        if (journal != nullptr) {
            journal->push_back(std::to_string(port_) + ": " + call);
        }
    }

    int port_;
    bool inverted_;
    norl::foundation::MotorCalibration calibration_;
};

}  // namespace testing_support
