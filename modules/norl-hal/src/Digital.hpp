/*
 * A sensor holds its port in a registry shared by every instance, from construction to
 * destruction.
 */
#pragma once

#include "foundation/api.hpp"
#include "norl-hal/src/PortRegistry.hpp"

namespace norl::hal::digital {

// A digital input (button, limit switch) on ports 0 to 15.
class TAVRIN_API DigitalSensor {
public:
    explicit DigitalSensor(int port);
    ~DigitalSensor();

    // With copies deleted, each claimed port is released by one destructor only.
    DigitalSensor(const DigitalSensor&) = delete;
    DigitalSensor& operator=(const DigitalSensor&) = delete;

    bool read() const;

    int getPort() const { return port; }

    static void registerDigitalPort(int port);
    static void unregisterDigitalPort(int port);

    static PortRegistry registry_;

private:
    int port;
};

}  // namespace norl::hal::digital
