/*
 * Checks the analog, digital and servo device classes against the shared mock platform. Covered
 * are port ranges and their error text, per-class registries and their warnings, sensor reads from
 * values set on the platform, and the exact slot state each servo command leaves. Tests that
 * change a platform value put it back for the tests that follow.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

#include "foundation/logging.hpp"
#include "norl-hal/src/Analog.hpp"
#include "norl-hal/src/Digital.hpp"
#include "norl-hal/src/Servo.hpp"
#include "norl-platforms/mock/core/MockPlatform.hpp"

using norl::hal::analog::AnalogSensor;
using norl::hal::digital::DigitalSensor;
using norl::hal::servo::Servo;
using platform::mock::core::MockPlatform;
using platform::mock::core::ServoMode;

namespace {

MockPlatform& mp() { return MockPlatform::instance(); }

// Reads the port's slot from the platform and tags each failed expectation with the port.
void expectSlot(int port, ServoMode mode, std::uint16_t position) {
    const auto s = mp().servoState(static_cast<std::uint8_t>(port));
    EXPECT_EQ(s.mode, mode) << "port " << port;
    EXPECT_EQ(s.position, position) << "port " << port;
}

// lastGood is the highest valid port. Ports 0 and lastGood must construct; the temporary is
// destroyed at once, releasing the port. lastGood+1, -1 and INT_MIN must throw out_of_range with
// the exact message.
template <typename Device>
void expectPortRange(int lastGood) {
    for (const int port : {0, lastGood}) {
        EXPECT_NO_THROW(Device{port}) << port;
    }
    for (const int port : {lastGood + 1, -1, std::numeric_limits<int>::min()}) {
        try {
            Device device(port);
            ADD_FAILURE() << "port " << port << " accepted";
        } catch (const std::out_of_range& e) {
            EXPECT_STREQ(e.what(), "Port number out of range");
        }
        // A refused port must not be left in the registry.
        EXPECT_FALSE(Device::registry_.contains(port)) << port;
    }
}

TEST(Devices, PortRangesAndTheirErrors) {
    expectPortRange<AnalogSensor>(5);
    expectPortRange<DigitalSensor>(15);
    expectPortRange<Servo>(4);
}

TEST(Devices, RegistriesWarnPerClassAndReleaseOnDestruction) {
    logging::ScopedCapture capture;
    {
        AnalogSensor a(2);
        DigitalSensor d(2);  // separate registries: no warning
        Servo s(2);
        // Each second device of a class on port 2 logs one warning under that class's source,
        // giving three records in construction order.
        AnalogSensor a2(2);
        DigitalSensor d2(2);
        Servo s2(2);
        EXPECT_TRUE(AnalogSensor::registry_.contains(2));
    }
    // The destructors released port 2 in each of the three registries.
    EXPECT_FALSE(AnalogSensor::registry_.contains(2));
    EXPECT_FALSE(DigitalSensor::registry_.contains(2));
    EXPECT_FALSE(Servo::registry_.contains(2));
    {
        AnalogSensor again(2);  // released: no warning
    }
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 3U);
    EXPECT_EQ(records[0].source, "modules/norl-hal/src/Analog");
    EXPECT_EQ(records[0].text, "Analog port 2 is already in use!");
    EXPECT_EQ(records[1].source, "modules/norl-hal/src/Digital");
    EXPECT_EQ(records[1].text, "Digital port 2 is already in use!");
    EXPECT_EQ(records[2].source, "modules/norl-hal/src/Servo");
    EXPECT_EQ(records[2].text, "Servo port 2 is already in use!");
    for (const auto& r : records) {
        EXPECT_EQ(r.level, logging::Level::warn);
    }
}

TEST(Devices, AnalogReadsTheStoredValueWithNoise) {
    AnalogSensor sensor(3);
    const int fresh = sensor.read();
    // A fresh reading lies at 511 or 512, the platform's default stored value of 512 with noise.
    EXPECT_TRUE(fresh == 511 || fresh == 512) << fresh;
    mp().setAnalogValue(3, 1023);
    // With 1023 stored, each read stays within two counts below it and never above it.
    EXPECT_GE(sensor.read(), 1021);
    EXPECT_LE(sensor.read(), 1023);
    mp().setAnalogValue(3, 0);
    EXPECT_LE(sensor.read(), 2);
    // Puts back the default value so later tests see 512 again.
    mp().setAnalogValue(3, 512);
}

// A derived sensor keeps the base's port handling and overrides read().
TEST(Devices, AnalogReadIsVirtual) {
    struct Fixed : AnalogSensor {
        using AnalogSensor::AnalogSensor;
        int read() const override { return 7; }
    };
    Fixed fixed(1);
    const AnalogSensor& base = fixed;
    EXPECT_EQ(base.read(), 7);
    EXPECT_EQ(base.getPort(), 1);
}

TEST(Devices, DigitalReadsItsBitOfTheWord) {
    // Port 15 is the word's top bit and port 0 its lowest, so setting one must not change the
    // other.
    DigitalSensor top(15);
    DigitalSensor low(0);
    EXPECT_FALSE(top.read());
    mp().setDigitalValue(15, true);
    EXPECT_TRUE(top.read());
    EXPECT_FALSE(low.read());
    mp().setDigitalValue(15, false);
    EXPECT_FALSE(top.read());
}

TEST(Servo, CommandsStoreModeAndTruncatedPosition) {
    Servo servo(1);
    expectSlot(1, ServoMode::Disabled, 1500);  // nothing sent before the first command
    servo.enable();
    // Enabling before any setPosition sends the default position 0.
    expectSlot(1, ServoMode::Enabled, 0);
    servo.setPosition(90.7F);
    // The slot keeps the truncated 90, while getPosition still returns 90.7.
    expectSlot(1, ServoMode::Enabled, 90);
    EXPECT_FLOAT_EQ(servo.getPosition(), 90.7F);
    servo.setPosition(45.0F);
    servo.disable();
    // disable keeps the last position in the slot and changes only the mode.
    expectSlot(1, ServoMode::Disabled, 45);
    servo.enable();
    expectSlot(1, ServoMode::Enabled, 45);
    // Speed and easing are ignored, so the slot goes straight to 30.
    servo.setSmoothPosition(30.0F, 10.0F, 3);
    expectSlot(1, ServoMode::Enabled, 30);
    EXPECT_FLOAT_EQ(servo.getPosition(), 30.0F);
}

TEST(Servo, FullyDisableAllClearsPortsZeroToThreeButKeepsPositions) {
    Servo servo(3);
    servo.setPosition(120.0F);
    Servo::fullyDisableAll();
    // Slots 0 to 3 are all cleared, not only the one this servo uses.
    for (int p = 0; p < 4; ++p) {
        expectSlot(p, ServoMode::FullyDisabled, 0);
    }
    EXPECT_FLOAT_EQ(servo.getPosition(), 120.0F);
    servo.enable();
    expectSlot(3, ServoMode::Enabled, 120);
}

TEST(Servo, PositionsOutsideTheSlotSaturateThenWrap) {
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        float position;
        std::uint16_t slot;
    };
    // Positions up to 65535 keep their truncated value; 70000 wraps to 4464. inf saturates to
    // INT_MAX, whose low 16 bits are 0xFFFF, and -inf saturates to INT_MIN, whose low 16 bits are
    // 0.
    const Case cases[] = {
        {65535.9F, 65535},
        {70000.5F, 70000 - 65536},
        {-1.5F, 65535},  // truncated to -1, low 16 bits
        {std::nanf(""), 0},
        {inf, 0xFFFF},   // saturates at INT_MAX
        {-inf, 0},       // saturates at INT_MIN
        {1e20F, 0xFFFF},
        {-1e20F, 0},
    };
    Servo servo(0);
    for (const auto& c : cases) {
        servo.setPosition(c.position);
        expectSlot(0, ServoMode::Enabled, c.slot);
    }
}

TEST(Servo, PortFourIsCreatedButChangesNothing) {
    // Port 4 passes the range check and is registered; only the stored position and the registry
    // entry are checked.
    Servo servo(4);
    servo.setPosition(10.0F);
    EXPECT_FLOAT_EQ(servo.getPosition(), 10.0F);
    EXPECT_TRUE(Servo::registry_.contains(4));
}

}  // namespace
