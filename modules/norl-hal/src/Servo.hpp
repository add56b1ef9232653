#pragma once

#include "foundation/api.hpp"
#include "norl-hal/src/PortRegistry.hpp"

namespace norl::hal::servo {

// A servo output on ports 0 to 4 (the mock platform acts on 0 to 3); positions in degrees.
class TAVRIN_API Servo {
public:
    explicit Servo(int port);
    ~Servo();

    Servo(const Servo&) = delete;
    Servo& operator=(const Servo&) = delete;

    void setPosition(float position);
    float getPosition() const;
    void enable() const;
    void disable() const;
    // Immediate in this build: speed and easing are not used.
    void setSmoothPosition(float targetDeg, float speedDegPerSec, int easing);

    int getPort() const { return port; }

    static void fullyDisableAll();

    static void registerServoPort(int port);
    static void unregisterServoPort(int port);

    static PortRegistry registry_;

private:
    float position_ = 0.0F;
    int port;
};

}  // namespace norl::hal::servo
