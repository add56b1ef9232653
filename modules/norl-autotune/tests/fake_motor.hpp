/*
 * FakeMotor stands in for IMotor in the tuner tests. Every command passes through setCommand,
 * which sets the mode and value, stamps the engine-clock time and zeroes the read counter. A
 * test's bemf function can therefore shape a response from secondsSinceCommand, readsSinceCommand
 * and the recorded speeds. Position calls do nothing, while calibration and firmware PID gains are
 * stored and handed back as set.
 */
#pragma once

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "norl-autotune/src/engine_clock.hpp"
#include "norl-hal/src/IMotor.hpp"

namespace norl::autotune::testing {

// A motor for the tuner tests: records every command in order and answers back-EMF
// readings from a test-supplied function. Powers beyond +-100 % are refused as the real
// motor refuses them.
class FakeMotor : public hal::motor::IMotor {
public:
    enum class Mode { Off, Power, Velocity };

    explicit FakeMotor(int port) : port_(port) {}

    // Reading source; gets the motor (for its current command) and returns the back-EMF.
    std::function<int(const FakeMotor&)> bemf = [](const FakeMotor&) { return 0; };

    std::vector<std::string> events;  // "speed 7", "velocity 40", "brake", "gains ..."
    std::vector<int> speeds;          // every setSpeed argument in order
    Mode mode = Mode::Off;
    int command = 0;                  // current power or velocity target
    // Taken from the engine clock, so under a SimulatedClock this is virtual time.
    EngineClock::time_point commandedAt{};
    // getBemf raises this before calling bemf, so the function sees a count that includes the read
    // in progress. Tests use it to fail after a given number of reads.
    int readsSinceCommand = 0;
    int brakes = 0;
    float kp = 0.0F;
    float ki = 0.0F;
    float kd = 0.0F;
    foundation::MotorCalibration calibration;

    bool lastEventIs(const std::string& e) const { return !events.empty() && events.back() == e; }
    double secondsSinceCommand() const { return secondsBetween(commandedAt, engineClock().now()); }

    // An out-of-range power throws before anything is recorded. A power of zero counts as Off
    // mode; any other power counts as Power mode.
    void setSpeed(int percent) override {
        if (percent < -100 || percent > 100) {
            throw std::out_of_range("speed -100 - 100");
        }
        speeds.push_back(percent);
        events.push_back("speed " + std::to_string(percent));
        setCommand(percent == 0 ? Mode::Off : Mode::Power, percent);
    }
    void setVelocity(int velocity) override {
        events.push_back("velocity " + std::to_string(velocity));
        setCommand(Mode::Velocity, velocity);
    }
    void moveToPosition(int, int) override {}
    void moveRelative(int, int) override {}
    int getPosition() const override { return 0; }
    // getBemf is const in the interface, hence the const_cast to bump the counter.
    int getBemf() const override {
        ++const_cast<FakeMotor*>(this)->readsSinceCommand;
        return bemf(*this);
    }
    bool isDone() const override { return true; }
    void brake() override {
        ++brakes;
        events.push_back("brake");
        setCommand(Mode::Off, 0);
    }
    // off is recorded as a brake, so it adds to brakes and ends with a brake event.
    void off() override { brake(); }
    void resetPositionCounter() override { events.push_back("reset"); }
    const foundation::MotorCalibration& getCalibration() const override { return calibration; }
    void setCalibration(const foundation::MotorCalibration& c) override {
        events.push_back("calibration");
        calibration = c;
    }
    int getPort() const override { return port_; }
    bool isInverted() const override { return false; }
    void setFirmwarePidGains(float p, float i, float d) override {
        events.push_back("gains");
        kp = p;
        ki = i;
        kd = d;
    }
    void getLastFirmwarePidGains(float& p, float& i, float& d) const override {
        p = kp;
        i = ki;
        d = kd;
    }

private:
    void setCommand(Mode m, int value) {
        mode = m;
        command = value;
        commandedAt = engineClock().now();
        readsSinceCommand = 0;
    }

    int port_;
};

}  // namespace norl::autotune::testing
