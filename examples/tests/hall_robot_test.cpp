// The main job's simulated robot: wheels whose encoders are current when read on the real
// clock, and the watch that notices a robot at a wall.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "examples/hall_robot.hpp"
#include "norl-hal/src/Motor.hpp"

namespace {

using platform::mock::core::MockPlatform;

// A clock for the platform's auto-tick that moves only when the test moves it.
double manualSeconds = 0.0;
double readManualClock() { return manualSeconds; }

class HallRobotTest : public ::testing::Test {
protected:
    void attach(float widthCm, float heightCm, const norl::sim::Pose2D& start) {
        table.loadFromDict(widthCm, heightCm, {});
        MockPlatform::instance().configureSim(norl::sim::RobotConfig{}, norl::sim::SimMotorMap{}, table, start);
    }
    void TearDown() override {
        MockPlatform& mock = MockPlatform::instance();
        mock.setAutoTickEnabled(false);
        mock.setClockSource({});
        mock.detachSim();
    }

    norl::map::WorldMap table;
};

// On the real clock the world moves when it is ticked; a wheel read between ticks must still
// show where it is now, as a real encoder does.
TEST_F(HallRobotTest, EncoderReadingsShowTheWheelsTravelUpToTheMomentOfReading) {
    attach(1000.0F, 1000.0F, {500.0F, 500.0F, 0.0F});
    MockPlatform& mock = MockPlatform::instance();
    manualSeconds = 0.0;
    mock.setClockSource(&readManualClock);
    mock.setAutoTickEnabled(true);

    hall_robot::HallWatch watch(table, norl::sim::RobotConfig{});
    norl::hal::motor::Motor motor(0, false, {});
    hall_robot::CurrentMotor wheel(motor, watch);
    wheel.setSpeed(100);

    int previous = wheel.getPosition();
    EXPECT_EQ(previous, 0);
    for (const double at : {0.01, 0.02, 0.03, 0.04}) {
        manualSeconds = at;  // the wheel turns at full power; nothing ticks the world
        const int reading = wheel.getPosition();
        EXPECT_GT(reading, previous) << "at " << at << " s";
        EXPECT_EQ(wheel.getPosition(), reading) << "a second reading at the same moment, at " << at << " s";
        previous = reading;
    }
    wheel.off();
}

TEST_F(HallRobotTest, TheWatchNoticesARobotAtAWallAndNamesThePhase) {
    // The robot's box is 18 cm square; the centre sits this far from the east wall.
    struct Case {
        float centreToWallCm;
        bool touching;
    };
    for (const Case c : std::vector<Case>{{9.5F, true}, {9.9F, true}, {10.5F, false}, {50.0F, false}}) {
        attach(200.0F, 200.0F, {200.0F - c.centreToWallCm, 100.0F, 0.0F});
        hall_robot::HallWatch watch(table, norl::sim::RobotConfig{});
        watch.startPhase("characterize:forward");
        EXPECT_EQ(watch.touch().has_value(), c.touching) << c.centreToWallCm << " cm";
        if (watch.touch()) {
            EXPECT_EQ(watch.touch()->phase, "characterize:forward");
        }
        EXPECT_NEAR(watch.closestCm(), c.centreToWallCm, 1e-3);
    }
}

}  // namespace
