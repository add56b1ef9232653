/*
 * Checks PortRegistry's acquire and release directly. Through Motor's static registration helpers,
 * it checks that only a second registration of a taken port warns.
 */
#include <gtest/gtest.h>

#include "foundation/logging.hpp"
#include "norl-hal/src/Motor.hpp"
#include "norl-hal/src/PortRegistry.hpp"

using norl::hal::PortRegistry;
using norl::hal::motor::Motor;

TEST(PortRegistry, AcquireReportsWhetherThePortWasFree) {
    PortRegistry registry;
    EXPECT_TRUE(registry.acquire(1));
    EXPECT_FALSE(registry.acquire(1));
    EXPECT_TRUE(registry.contains(1));
    registry.release(1);
    EXPECT_FALSE(registry.contains(1));
    registry.release(1);  // absent: ignored
    EXPECT_TRUE(registry.acquire(1));
}

TEST(PortRegistry, MotorRegistrationWarnsOnlyForATakenPort) {
    logging::ScopedCapture capture;
    // Port 7 is outside the range Motor's constructor accepts, yet the static helper registers it
    // without complaint.
    Motor::registerMotorPort(7);
    Motor::registerMotorPort(7);
    Motor::unregisterMotorPort(7);
    Motor::registerMotorPort(7);
    // The final release leaves port 7 free again.
    Motor::unregisterMotorPort(7);
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 1U);
    EXPECT_EQ(records[0].level, logging::Level::warn);
    EXPECT_EQ(records[0].source, "modules/norl-hal/src/Motor");
    EXPECT_EQ(records[0].text, "Motor port 7 is already in use!");
}
