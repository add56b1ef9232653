#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <algorithm>
#include <limits>
#include <random>
#include <string>
#include <stdexcept>

#include "norl-sim/SimWorld.hpp"
#include "norl-sim/collision.hpp"

using norl::map::WorldMap;
using norl::sim::Pose2D;
using norl::sim::RobotConfig;
using norl::sim::SimMotorMap;
using norl::sim::SimWorld;

namespace {

constexpr float kPi = static_cast<float>(M_PI);

// A world as the mock platform builds it: defaults, configured, mapped and placed.
SimWorld makeWorld(const SimMotorMap& motors = {}, WorldMap worldMap = {}, Pose2D start = {}) {
    SimWorld w;
    w.configure(RobotConfig{}, motors);
    w.setMap(std::move(worldMap));
    w.setPose(start);
    return w;
}

void run(SimWorld& w, int ticks, float dt = 0.01F) {
    for (int i = 0; i < ticks; ++i) {
        w.tick(dt);
    }
}

TEST(SimWorld, FreshWorldAndCommands) {
    SimWorld w = makeWorld();
    for (std::uint8_t p = 0; p < 6; ++p) {
        EXPECT_EQ(w.motorBemf(p), 0);
        EXPECT_EQ(w.motorPositionTicks(p), 0);
        EXPECT_FALSE(w.readAnalog(p).has_value());
    }
    w.setMotorCommand(1, 150);
    EXPECT_FLOAT_EQ(w.targetOmega(1), 30.0F);
    w.setMotorCommand(0, -20);
    EXPECT_FLOAT_EQ(w.targetOmega(0), -6.0F);
    w.setMotorCommand(4, 100);  // no such port: nothing changes
    EXPECT_FLOAT_EQ(w.targetOmega(0), -6.0F);
    w.setMotorVelocityCommand(0, 100);
    EXPECT_NEAR(w.targetOmega(0), 100 * 0.004363323F * 200.0F, 1e-4F);
    EXPECT_EQ(w.portToWheelIndex(1), 1);
    EXPECT_EQ(w.portToWheelIndex(2), -1);
    EXPECT_EQ(w.activeWheelCount(), 2);
}

TEST(SimWorld, StraightDriveFollowsTheFirstOrderModel) {
    SimWorld w = makeWorld();
    w.setMotorCommand(0, 50);
    w.setMotorCommand(1, 50);
    const double a = std::exp(-0.01 / 0.1);
    double omega = 0.0;
    double x = 0.0;
    double angle = 0.0;
    for (int i = 0; i < 200; ++i) {
        w.tick(0.01F);
        omega = omega + (15.0 - omega) * (1.0 - a);
        angle += omega * 0.01;
        x += 0.03 * omega * 100.0 * 0.01;
        if (i == 0) {
            EXPECT_NEAR(w.wheelOmega(0), omega, 1e-4);
        }
    }
    EXPECT_NEAR(w.wheelOmega(0), 15.0F, 1e-3F);
    EXPECT_NEAR(w.wheelOmega(1), 15.0F, 1e-3F);
    EXPECT_NEAR(w.pose().x, x, 1e-2);
    EXPECT_NEAR(w.pose().y, 0.0F, 1e-5F);
    EXPECT_EQ(w.pose().theta, 0.0F);
    EXPECT_EQ(w.yawRate(), 0.0F);
    // Settled: 45 cm per second.
    const float before = w.pose().x;
    run(w, 100);
    EXPECT_NEAR(w.pose().x - before, 45.0F, 0.05F);
    // Readings: 15 rad/s is 17.19 back-EMF units; ticks follow the wheel angle.
    EXPECT_EQ(w.motorBemf(0), 17);
    EXPECT_NEAR(w.motorPositionTicks(1), std::round(w.wheelAngle(1) / 0.004363323F), 0.5);
    EXPECT_EQ(w.trail().size(), 301U);
}

TEST(SimWorld, TurnInPlaceKeepsTheHeadingWrapped) {
    SimMotorMap motors;
    motors.rightInverted = true;
    SimWorld w = makeWorld(motors, {}, Pose2D{10, 20, 3.0F});
    w.setMotorCommand(0, -50);  // left backwards
    w.setMotorCommand(1, -50);  // right is inverted: forwards
    run(w, 50);
    EXPECT_NEAR(w.yawRate(), 0.03F * (w.wheelOmega(1) - w.wheelOmega(0)) / 0.15F, 1e-5F);
    EXPECT_GT(w.yawRate(), 5.0F);
    EXPECT_NEAR(w.pose().x, 10.0F, 1e-4F);
    EXPECT_NEAR(w.pose().y, 20.0F, 1e-4F);
    bool crossed = false;
    for (std::size_t i = 1; i < w.trail().size(); ++i) {
        EXPECT_LE(std::fabs(w.trail()[i].theta), kPi);
        crossed = crossed || (w.trail()[i - 1].theta > 2.5F && w.trail()[i].theta < -2.5F);
    }
    EXPECT_TRUE(crossed);
    EXPECT_LT(w.motorBemf(0), 0);
    EXPECT_GT(w.motorBemf(1), 0);  // the inverted wheel turns against its motor's command
}

TEST(SimWorld, FourWheelsStrafeLeft) {
    SimMotorMap motors;
    motors.fourWheel = true;
    SimWorld w = makeWorld(motors);
    w.setMotorCommand(0, 40);   // front-left
    w.setMotorCommand(1, -40);  // front-right
    w.setMotorCommand(2, -40);  // back-left
    w.setMotorCommand(3, 40);   // back-right
    run(w, 100);
    EXPECT_NEAR(w.pose().x, 0.0F, 1e-4F);
    EXPECT_GT(w.pose().y, 20.0F);
    EXPECT_EQ(w.yawRate(), 0.0F);
    EXPECT_EQ(w.activeWheelCount(), 4);
}

TEST(SimWorld, FrictionHoldsAndStopsWheels) {
    SimMotorMap sticky;
    sticky.coulombFriction = 50.0F;
    SimWorld held = makeWorld(sticky);
    held.setMotorCommand(0, 1);  // 0.3 rad/s target: the drive never beats the friction
    run(held, 100);
    EXPECT_EQ(held.wheelOmega(0), 0.0F);

    SimMotorMap coasting;
    coasting.coulombFriction = 100.0F;
    coasting.viscousFriction = 2.0F;
    SimWorld w = makeWorld(coasting);
    w.setMotorCommand(0, 100);
    run(w, 100);
    ASSERT_GT(w.wheelOmega(0), 10.0F);
    w.setMotorCommand(0, 0);
    for (int i = 0; i < 100; ++i) {
        w.tick(0.01F);
        ASSERT_GE(w.wheelOmega(0), 0.0F) << "tick " << i;
    }
    EXPECT_EQ(w.wheelOmega(0), 0.0F);
}

TEST(SimWorld, NonPositiveTicksChangeNothing) {
    SimWorld w = makeWorld();
    w.setMotorCommand(0, 100);
    for (const float dt : {0.0F, -1.0F, std::nanf("")}) {
        w.tick(dt);
    }
    EXPECT_EQ(w.wheelOmega(0), 0.0F);
    EXPECT_EQ(w.trail().size(), 1U);
    w.tick(0.01F);
    w.setPose(Pose2D{1, 2, 0});
    ASSERT_EQ(w.trail().size(), 1U);
    EXPECT_EQ(w.trail()[0].x, 1.0F);
}

TEST(SimWorld, NonFinitePosesAreRefusedAndNonFiniteTicksChangeNothing) {
    WorldMap table;
    table.loadFromDict(100, 60, {});
    const Pose2D start{50, 30, 0.5F};
    SimWorld w = makeWorld({}, table, start);
    const float nan = std::nanf("");
    const float inf = std::numeric_limits<float>::infinity();
    for (const Pose2D& bad : {Pose2D{nan, 30, 0}, Pose2D{50, inf, 0}, Pose2D{50, 30, nan}, Pose2D{50, 30, -inf}}) {
        EXPECT_THROW(w.setPose(bad), std::invalid_argument);
    }
    w.setMotorCommand(0, 100);
    w.setMotorCommand(1, 40);
    for (const float dt : {inf, -inf, nan, -1.0F}) {
        w.tick(dt);  // no hang, no change
    }
    EXPECT_EQ(w.wheelOmega(0), 0.0F);
    EXPECT_EQ(w.wheelAngle(1), 0.0F);
    EXPECT_EQ(w.trail().size(), 1U);
    EXPECT_EQ(w.pose().x, start.x);
    EXPECT_EQ(w.pose().theta, start.theta);
    run(w, 10);
    EXPECT_GT(w.pose().x, start.x);
}

TEST(SimWorld, TrailKeepsTheLatestPosesInARingOfFixedCapacity) {
    SimWorld w = makeWorld();
    w.setMotorCommand(0, 30);
    w.setMotorCommand(1, 20);
    const std::size_t capacity = norl::sim::PoseTrail::kCapacity;
    const std::size_t extra = 7;
    Pose2D oldestKept{};
    for (std::size_t i = 1; i < capacity + extra; ++i) {
        w.tick(0.01F);
        if (i == extra) {
            oldestKept = w.pose();
        }
        ASSERT_EQ(w.trail().size(), std::min(i + 1, capacity));
    }
    EXPECT_EQ(w.trail().front().x, oldestKept.x);
    EXPECT_EQ(w.trail().front().theta, oldestKept.theta);
    EXPECT_EQ(w.trail().back().x, w.pose().x);
    EXPECT_EQ(w.trail()[capacity - 1].y, w.pose().y);
    w.setPose(Pose2D{1, 2, 0});
    ASSERT_EQ(w.trail().size(), 1U);
    EXPECT_EQ(w.trail()[0].x, 1.0F);
    w.tick(0.01F);
    EXPECT_EQ(w.trail().size(), 2U);
}

TEST(SimWorld, WallsStopTheRobot) {
    WorldMap table;
    table.loadFromDict(100, 60, {});
    SimWorld w = makeWorld({}, table, Pose2D{50, 30, 0});
    w.setMotorCommand(0, 100);
    w.setMotorCommand(1, 100);
    run(w, 300);
    EXPECT_NEAR(w.pose().x, 91.0F, 1e-3F);  // front of the 18 cm box against x = 100
    EXPECT_NEAR(w.pose().y, 30.0F, 1e-3F);
}

// Random drives on the practice table, with the rotation centre at the box centre and
// 6 cm ahead of it: no tick ever ends with the box inside a wall.
TEST(SimWorld, RandomDrivesOnThePracticeTableNeverEndInsideAWall) {
    WorldMap practice;
    practice.loadFtmap(std::string(TAVRIN_SOURCE_DIR) + "/examples/practice_table.ftmap.json");
    const norl::sim::collision::CollisionWalls walls = norl::sim::collision::CollisionWalls::fromMap(practice);
    constexpr float kToleranceCm = 0.05F;
    std::mt19937 rng(2024);
    std::uniform_real_distribution<float> unit(0.0F, 1.0F);
    std::uniform_int_distribution<int> power(-100, 100);
    for (const float rotationAhead : {0.0F, 6.0F}) {
        RobotConfig robot;
        robot.rotationCenterForwardCm = rotationAhead;
        int deepTicks = 0;
        float deepest = 0.0F;
        for (int drive = 0; drive < 100; ++drive) {
            SimWorld w;
            w.configure(robot, SimMotorMap{});
            w.setMap(practice);
            Pose2D start;
            do {  // a free place to start from
                start = Pose2D{10 + 180 * unit(rng), 10 + 100 * unit(rng), (2 * unit(rng) - 1) * kPi};
            } while (norl::sim::collision::deepestOverlapCm(start, robot, walls) > 0.0F);
            w.setPose(start);
            for (int tick = 0; tick < 1000; ++tick) {
                if (tick % 50 == 0) {
                    w.setMotorCommand(0, power(rng));
                    w.setMotorCommand(1, power(rng));
                }
                w.tick(0.001F + 0.049F * unit(rng));
                const float overlap = norl::sim::collision::deepestOverlapCm(w.pose(), robot, walls);
                deepest = std::max(deepest, overlap);
                deepTicks += overlap > kToleranceCm ? 1 : 0;
            }
        }
        EXPECT_EQ(deepTicks, 0) << "rotation centre " << rotationAhead << " cm ahead; deepest " << deepest << " cm";
    }
}

TEST(SimWorld, UnboundedWheelStateSaturatesReadings) {
    SimMotorMap motors;
    motors.bemfScale = 1e-6F;  // a back-EMF unit is a tiny wheel speed
    SimWorld w = makeWorld(motors);
    w.setMotorVelocityCommand(0, INT_MAX);
    w.setMotorVelocityCommand(1, INT_MIN);
    // One enormous step: wheel angles and the heading change far beyond any int or turn.
    w.tick(1e6F);
    EXPECT_EQ(w.motorBemf(0), INT_MAX);
    EXPECT_EQ(w.motorBemf(1), INT_MIN);
    EXPECT_EQ(w.motorPositionTicks(0), INT_MAX);
    EXPECT_EQ(w.motorPositionTicks(1), INT_MIN);
    EXPECT_LE(std::fabs(w.pose().theta), kPi);
}

TEST(SimWorld, BemfNoiseIsTheSameInEveryWorld) {
    SimMotorMap motors;
    motors.bemfNoiseSigma = 3.0F;
    SimWorld a = makeWorld(motors);
    SimWorld b = makeWorld(motors);
    bool varied = false;
    int first = 0;
    for (int i = 0; i < 20; ++i) {
        const int ra = a.motorBemf(0);
        first = i == 0 ? ra : first;
        EXPECT_EQ(ra, b.motorBemf(0)) << i;
        varied = varied || ra != first;
    }
    EXPECT_TRUE(varied);
}

TEST(SimWorld, LineAndDistanceSensors) {
    WorldMap m;
    m.loadFromDict(300, 100, {{"line", 0, 50, 300, 50, 1}});  // a line along y = 50
    SimWorld w = makeWorld({}, m, Pose2D{100, 45, kPi / 2});
    w.attachLineSensor(0, 5.0F, 0.0F, "front");
    // Sensor at (100, 50): on the line.
    EXPECT_EQ(w.readAnalog(0), std::optional<std::uint16_t>(0));
    w.setPose(Pose2D{100, 44.24F, kPi / 2});  // sensor 0.76 cm from the centre line
    EXPECT_EQ(w.readAnalog(0), std::optional<std::uint16_t>(1023));
    w.setPose(Pose2D{100, 44.26F, kPi / 2});  // 0.74 cm
    EXPECT_EQ(w.readAnalog(0), std::optional<std::uint16_t>(0));

    // Distance sensor on the box centre looking along +x toward the table edge at x = 300.
    struct Case {
        float x;
        std::uint16_t raw;
    };
    const Case cases[] = {{150, 275}, {240, 188}, {295, 727}, {298, 485}, {300, 0}};
    w.attachDistanceSensor(3, 0.0F, 0.0F, -kPi / 2, 100.0F, "ir");
    for (const Case& c : cases) {
        w.setPose(Pose2D{c.x, 20, kPi / 2});
        EXPECT_EQ(w.readAnalog(3), std::optional<std::uint16_t>(c.raw)) << c.x;
    }
    // Between 10 and 45 cm the curve applies.
    w.setPose(Pose2D{280, 20, kPi / 2});
    const float q = 0.0444F * 20.0F - 1.2222F;
    EXPECT_NEAR(*w.readAnalog(3), std::trunc(180.9F * q * q - 279.3F * q + 307.75F), 1.0F);

    w.detachSensor(3);
    EXPECT_FALSE(w.readAnalog(3).has_value());
    w.attachDistanceSensor(0, 0, 0, 0, 50, "replaces the line sensor");
    w.setPose(Pose2D{10, 20, 0});
    EXPECT_EQ(w.readAnalog(0), std::optional<std::uint16_t>(275));
}

}  // namespace
