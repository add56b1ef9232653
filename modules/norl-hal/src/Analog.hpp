#pragma once

#include "foundation/api.hpp"
#include "norl-hal/src/PortRegistry.hpp"

namespace norl::hal::analog {

// An analog input on ports 0 to 5, readings 0 to 1023. Polymorphic: the IR line
// sensor derives from it and keeps its read().
class TAVRIN_API AnalogSensor {
public:
    explicit AnalogSensor(int port);
    virtual ~AnalogSensor();

    AnalogSensor(const AnalogSensor&) = delete;
    AnalogSensor& operator=(const AnalogSensor&) = delete;

    virtual int read() const;

    int getPort() const { return port; }

    static void registerAnalogPort(int port);
    static void unregisterAnalogPort(int port);

    static PortRegistry registry_;

protected:
    int port;
};

}  // namespace norl::hal::analog
