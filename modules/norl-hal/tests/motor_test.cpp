/*
 * Covers Motor against the mock platform. It checks how power and velocity commands map to a
 * slot's direction and value, and the range and calibration checks with their messages. It also
 * checks registry bookkeeping on failed construction and on destruction, and the exact log lines
 * of lifecycle and calibration calls. The remaining tests cover readings taken back from the
 * platform, the speed-mode guard on getPosition, the simulated back-EMF response and the bulk
 * disableAll.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cmath>
#include <stdexcept>
#include <thread>

#include "foundation/logging.hpp"
#include "foundation/speed_mode.hpp"
#include "norl-hal/src/Motor.hpp"
#include "norl-platforms/mock/core/MockPlatform.hpp"

using norl::foundation::MotorCalibration;
using norl::foundation::PidGains;
using norl::foundation::SpeedModeContext;
using norl::hal::motor::Motor;
using platform::mock::core::MockPlatform;
using platform::mock::core::MotorDir;

namespace {

// Returns the platform's state for the port's slot at the moment of the call.
MockPlatform::MotorState slot(int port) { return MockPlatform::instance().motorState(static_cast<std::uint8_t>(port)); }

// Keeps only the text of the captured records, in order, so whole log sequences compare at once.
std::vector<std::string> texts(const logging::ScopedCapture& capture) {
    std::vector<std::string> out;
    for (const auto& r : capture.records()) {
        out.push_back(r.text);
    }
    return out;
}

TEST(Motor, PowerCommandsSetDirectionAndQuarterPercentUnits) {
    struct Case {
        bool inverted;
        int percent;
        MotorDir dir;
        std::uint32_t value;
    };
    // Percent is scaled by 4: 100 gives 400, -50 gives 200. Inversion flips only the direction, so
    // -37 on an inverted motor is Forward 148. Zero gives Off either way.
    const Case cases[] = {{false, 100, MotorDir::Forward, 400}, {false, -50, MotorDir::Reverse, 200},
                          {true, -37, MotorDir::Forward, 148},  {true, 37, MotorDir::Reverse, 148},
                          {false, 0, MotorDir::Off, 0},         {true, 0, MotorDir::Off, 0}};
    for (const auto& c : cases) {
        Motor motor(2, c.inverted, MotorCalibration{});
        motor.setSpeed(c.percent);
        EXPECT_EQ(slot(2).dir, c.dir) << c.percent;
        EXPECT_EQ(slot(2).value, c.value) << c.percent;
    }
}

TEST(Motor, PowerOutOfRangeThrowsAndKeepsTheCommand) {
    Motor motor(2, false, MotorCalibration{});
    motor.setSpeed(60);
    // Both ends of the int range are included, so the check must not overflow on the way to
    // rejecting them.
    for (int bad : {101, -101, INT_MIN, INT_MAX}) {
        try {
            motor.setSpeed(bad);
            FAIL() << bad;
        } catch (const std::out_of_range& e) {
            EXPECT_STREQ(e.what(), "speed -100 - 100");
        }
    }
    // The earlier 60 percent (240) survives, so none of the refused values reached the slot.
    EXPECT_EQ(slot(2).value, 240U);
}

TEST(Motor, VelocityIsNegatedForAnInvertedMotorWithoutOverflow) {
    Motor motor(3, true, MotorCalibration{});
    // An inverted motor sends 120 as Reverse with magnitude 120.
    motor.setVelocity(120);
    EXPECT_EQ(slot(3).dir, MotorDir::Reverse);
    EXPECT_EQ(slot(3).value, 120U);
    motor.setVelocity(INT_MIN);  // saturates to INT_MAX forward
    EXPECT_EQ(slot(3).dir, MotorDir::Forward);
    EXPECT_EQ(slot(3).value, static_cast<std::uint32_t>(INT_MAX));
    Motor plain(1, false, MotorCalibration{});
    // Not inverted, INT_MIN keeps its sign; its magnitude 2147483648 still fits the uint32 value.
    plain.setVelocity(INT_MIN);
    EXPECT_EQ(slot(1).dir, MotorDir::Reverse);
    EXPECT_EQ(slot(1).value, 2147483648U);
}

TEST(Motor, CalibrationChecksInOrder) {
    struct Case {
        MotorCalibration calibration;
        const char* error;  // nullptr: valid
    };
    const double inf = INFINITY;
    // The checks run in order: ticks_to_rad, then vel_lpf_alpha, then the PID gains. NaN fails
    // each comparison. An alpha of exactly 0 or exactly 1 is accepted.
    const Case cases[] = {
        {{0.0, 2.0, std::nullopt}, "MotorCalibration: ticks_to_rad must be > 0"},
        {{NAN, 0.5, std::nullopt}, "MotorCalibration: ticks_to_rad must be > 0"},
        {{0.01, -0.1, std::nullopt}, "MotorCalibration: vel_lpf_alpha must be in [0, 1]"},
        {{0.01, NAN, std::nullopt}, "MotorCalibration: vel_lpf_alpha must be in [0, 1]"},
        {{0.01, 0.0, std::nullopt}, nullptr},
        {{0.01, 1.0, std::nullopt}, nullptr},
        {{0.01, 0.5, PidGains{1.0, inf, 0.0}}, "MotorCalibration: pid gains must be finite"},
        {{0.01, 0.5, PidGains{1.0, 0.0, NAN}}, "MotorCalibration: pid gains must be finite"},
    };
    for (const auto& c : cases) {
        if (c.error == nullptr) {
            EXPECT_NO_THROW(Motor::validateCalibration(c.calibration));
            continue;
        }
        try {
            Motor::validateCalibration(c.calibration);
            FAIL() << c.error;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), c.error);
        }
    }
}

TEST(Motor, RefusedConstructionRegistersNothing) {
    // Port 9 is also out of range, yet invalid_argument comes out, so the calibration is checked
    // before the port.
    EXPECT_THROW(Motor(9, false, MotorCalibration{0.0, 0.5, std::nullopt}), std::invalid_argument);
    EXPECT_FALSE(Motor::registry_.contains(9));
    // Ports 5 and -1 fail the range check and must leave the registry empty.
    for (int port : {5, -1}) {
        try {
            Motor m(port, false, MotorCalibration{});
            FAIL() << port;
        } catch (const std::out_of_range& e) {
            EXPECT_STREQ(e.what(), "Port number out of range");
        }
        EXPECT_FALSE(Motor::registry_.contains(port));
    }
}

TEST(Motor, LifecycleLogsAndReleasesThePort) {
    logging::ScopedCapture capture;
    {
        Motor motor(1, false, MotorCalibration{0.01, 0.5, PidGains{1.5, 0.25, 0.0}});
        EXPECT_TRUE(Motor::registry_.contains(1));
        float kp = 0, ki = 0, kd = 0;
        // The PID gains in the calibration reach the firmware at construction and can be read
        // back.
        motor.getLastFirmwarePidGains(kp, ki, kd);
        EXPECT_EQ(kp, 1.5F);
        EXPECT_EQ(ki, 0.25F);
        EXPECT_EQ(kd, 0.0F);
        motor.setSpeed(40);
    }
    EXPECT_FALSE(Motor::registry_.contains(1));
    // Destruction released port 1 and left its slot Off; the log shows a brake.
    EXPECT_EQ(slot(1).dir, MotorDir::Off);
    // Construction logs the ctor line first and then the gains; destruction adds the brake line.
    const std::vector<std::string> expected = {"Mock Motor ctor port=1 inverted=false",
                                               "Mock Motor port=1 setFirmwarePidGains kp=1.5 ki=0.25 kd=0",
                                               "Mock Motor port=1 brake"};
    EXPECT_EQ(texts(capture), expected);
}

TEST(Motor, SetCalibrationValidatesBeforeStoring) {
    Motor motor(0, false, MotorCalibration{});
    EXPECT_THROW(motor.setCalibration(MotorCalibration{-1.0, 0.5, std::nullopt}), std::invalid_argument);
    // The refused calibration left the default ticks_to_rad of 2π/1440 in place.
    EXPECT_DOUBLE_EQ(motor.getCalibration().ticks_to_rad, 2.0 * M_PI / 1440.0);
    logging::ScopedCapture capture;
    motor.setCalibration(MotorCalibration{0.125, 0.25, PidGains{2.0, 0.0, 0.5}});
    EXPECT_DOUBLE_EQ(motor.getCalibration().ticks_to_rad, 0.125);
    // The gains are pushed before the calibration line is logged.
    const std::vector<std::string> expected = {"Mock Motor port=0 setFirmwarePidGains kp=2 ki=0 kd=0.5",
                                               "Mock Motor port=0 setCalibration ticks_to_rad=0.125"};
    EXPECT_EQ(texts(capture), expected);
}

TEST(Motor, ReadingsComeFromThePlatformUninverted) {
    Motor motor(0, true, MotorCalibration{});
    motor.setSpeed(-100);  // inverted: forward on the platform
    const int start = motor.getPosition();
    for (int i = 0; i < 20; ++i) {
        MockPlatform::instance().update();
    }
    // Twenty platform updates at full power move the reading by exactly 2. The count is positive
    // because the command was uninverted.
    EXPECT_EQ(motor.getPosition() - start, 2);
    EXPECT_NEAR(motor.getBemf(), 12, 1);
}

TEST(Motor, PositionNeedsBackEmfOutsideSpeedMode) {
    Motor motor(0, false, MotorCalibration{});
    // With speed mode on, getPosition throws a runtime_error naming Motor::getPosition, while
    // getBemf still works. The mode is switched off again below so later tests are unaffected.
    SpeedModeContext::instance().setSpeedModeEnabled(true);
    try {
        motor.getPosition();
        ADD_FAILURE() << "expected a speed-mode error";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("Motor::getPosition"), std::string::npos);
    }
    EXPECT_NO_THROW(motor.getBemf());
    SpeedModeContext::instance().setSpeedModeEnabled(false);
    EXPECT_NO_THROW(motor.getPosition());
}

TEST(Motor, SimulatedBemfFollowsAFirstOrderResponse) {
    Motor motor(0, false, MotorCalibration{});
    // Target 100 with a 0.05 s time constant: after 50 ms the reading should be about 63. The 60
    // to 90 window allows timing slack, and 350 ms (seven time constants) reaches 100.
    motor.setSimulatedBemfResponse(100, 0.05);
    motor.setVelocity(300);
    EXPECT_LE(motor.getBemf(), 5);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const int oneTau = motor.getBemf();
    EXPECT_GE(oneTau, 60);
    EXPECT_LE(oneTau, 90);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(motor.getBemf(), 100);

    motor.setSimulatedBemfResponse(-40, 0.0);  // stored as 1e-6: jumps to the steady state
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(motor.getBemf(), -40);
    motor.clearSimulatedBemfResponse();
    // Once cleared, getBemf follows the platform's own reading for port 0 again.
    EXPECT_EQ(motor.getBemf(), static_cast<int>(MockPlatform::instance().getBemf(0)));
}

TEST(Motor, PortFourIsAcceptedButDrivesNothing) {
    Motor motor(4, false, MotorCalibration{});
    motor.setSpeed(100);
    MockPlatform::instance().update();
    // Port 4 drives no slot: position and back-EMF stay 0, and the motor reports done.
    EXPECT_EQ(motor.getPosition(), 0);
    EXPECT_EQ(motor.getBemf(), 0);
    EXPECT_TRUE(motor.isDone());
}

TEST(Motor, DisableAllStopsPortsZeroToThree) {
    Motor a(0, false, MotorCalibration{});
    Motor b(3, false, MotorCalibration{});
    a.setSpeed(50);
    b.setVelocity(-200);
    logging::ScopedCapture capture;
    Motor::disableAll();
    EXPECT_EQ(slot(0).dir, MotorDir::Off);
    EXPECT_EQ(slot(3).dir, MotorDir::Off);
    // Stopping every slot logs a single line.
    EXPECT_EQ(texts(capture), std::vector<std::string>{"Mock Motor disableAll executed"});
}

}  // namespace
