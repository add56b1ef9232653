#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "norl-sim/collision.hpp"

using norl::map::MapSegment;
using norl::map::SegmentKind;
using norl::map::WorldMap;
using norl::sim::Pose2D;
using norl::sim::RobotConfig;
using norl::sim::Vec2;
namespace col = norl::sim::collision;

namespace {

MapSegment wall(float sx, float sy, float ex, float ey, float width = 0.0F) {
    return MapSegment{SegmentKind::Wall, sx, sy, ex, ey, width};
}

// A long wall along y = 0, the robot above it.
const std::vector<MapSegment> kFloorWall = {wall(-1000, 0, 1000, 0)};

TEST(CollisionWalls, ThinThickAndTableBorder) {
    WorldMap m;
    m.segments = {wall(0, 10, 10, 10, 0.005F), MapSegment{SegmentKind::Line, 0, 0, 5, 5, 1}, wall(0, 10, 10, 10, 2.0F)};
    const auto segs = col::buildCollisionWalls(m);
    ASSERT_EQ(segs.size(), 5U);
    EXPECT_EQ(segs[0].startY, 10.0F);  // the thin wall as its centre line
    // Thick wall: (start+e)->(end+e), (end+e)->(end-e), (end-e)->(start-e), (start-e)->(start+e), e = (0, 1).
    const float expected[4][4] = {{0, 11, 10, 11}, {10, 11, 10, 9}, {10, 9, 0, 9}, {0, 9, 0, 11}};
    for (int i = 0; i < 4; ++i) {
        const MapSegment& s = segs[static_cast<std::size_t>(i) + 1];
        EXPECT_FLOAT_EQ(s.startX, expected[i][0]) << i;
        EXPECT_FLOAT_EQ(s.startY, expected[i][1]) << i;
        EXPECT_FLOAT_EQ(s.endX, expected[i][2]) << i;
        EXPECT_FLOAT_EQ(s.endY, expected[i][3]) << i;
        EXPECT_EQ(s.widthCm, 0.0F);
    }

    WorldMap table;
    table.tableWidthCm = 100;
    table.tableHeightCm = 50;
    EXPECT_EQ(col::buildCollisionWalls(table).size(), 4U);
    table.tableWidthCm = 0;
    EXPECT_TRUE(col::buildCollisionWalls(table).empty());
}

TEST(CollisionContact, PenetrationNormalAndPushOut) {
    const RobotConfig robot;
    EXPECT_FALSE(col::checkRobotCollision(Pose2D{0, 9.5F, 0}, robot, kFloorWall));
    EXPECT_FALSE(col::checkRobotCollision(Pose2D{0, 9.0F, 0}, robot, kFloorWall));  // touching is no contact
    const auto hit = col::findCollision(Pose2D{0, 8.5F, 0}, Vec2{}, robot, kFloorWall);
    ASSERT_TRUE(hit.hit);
    EXPECT_NEAR(hit.penetrationCm, 0.5F, 1e-5F);
    EXPECT_FLOAT_EQ(hit.normal.y, 1.0F);
    EXPECT_FLOAT_EQ(hit.direction.x, 1.0F);
    const Pose2D out = col::resolveAgainstWall(Pose2D{3, 8.5F, 0.2F}, hit, robot);
    EXPECT_FLOAT_EQ(out.x, 3.0F);
    EXPECT_NEAR(out.y, 9.0F * (std::cos(0.2F) + std::sin(0.2F)), 1e-4F);  // the turned box reaches further
    EXPECT_FLOAT_EQ(out.theta, 0.2F);
    const Pose2D clear{0, 12, 0};
    EXPECT_EQ(col::resolveAgainstWall(clear, hit, robot).y, 12.0F);

    // Moving away from the wall, the contact does not count.
    EXPECT_FALSE(col::findCollision(Pose2D{0, 8.5F, 0}, Vec2{0, 1}, robot, kFloorWall).hit);
    // Beyond the end of a short wall there is no contact.
    EXPECT_FALSE(col::checkRobotCollision(Pose2D{20, 5, 0}, robot, {wall(0, 0, 10, 0)}));
    // A degenerate segment never collides.
    EXPECT_FALSE(col::checkRobotCollision(Pose2D{0, 0, 0}, robot, {wall(1, 1, 1, 1)}));

    // The deepest of two contacts wins.
    const auto deepest = col::findCollision(Pose2D{0, 8.5F, 0}, Vec2{}, robot, {wall(-100, 0, 100, 0), wall(-100, 1, 100, 1)});
    EXPECT_NEAR(deepest.penetrationCm, 1.5F, 1e-5F);
    EXPECT_EQ(deepest.segment.startY, 1.0F);
}

TEST(CollisionContact, RotationCentreOffsetsPlaceTheBox) {
    RobotConfig robot;
    robot.rotationCenterForwardCm = 4.0F;  // box centre 4 cm behind the rotation centre
    robot.rotationCenterLateralCm = 3.0F;  // ... and 3 cm to its left (the offset enters with a plus sign)
    // Heading +y: behind is -y, left is -x. Box centre at (-3, 16 - 4) = (-3, 12); bottom at y = 3.
    EXPECT_FALSE(col::checkRobotCollision(Pose2D{0, 16, static_cast<float>(M_PI / 2)}, robot, {wall(-100, 2.9F, 100, 2.9F)}));
    EXPECT_TRUE(col::checkRobotCollision(Pose2D{0, 16, static_cast<float>(M_PI / 2)}, robot, {wall(-100, 3.1F, 100, 3.1F)}));
    // Right edge of the box at x = -3 + 9 = 6.
    EXPECT_TRUE(col::checkRobotCollision(Pose2D{0, 16, static_cast<float>(M_PI / 2)}, robot, {wall(5.9F, -100, 5.9F, 100)}));
    EXPECT_FALSE(col::checkRobotCollision(Pose2D{0, 16, static_cast<float>(M_PI / 2)}, robot, {wall(6.1F, -100, 6.1F, 100)}));
}

TEST(CollisionContact, TheBoxsOwnAxesSeparateToo) {
    const RobotConfig robot;
    // Turned 45 degrees, the box reaches 12.7 cm down, but left of x = 30 it is clear of
    // a wall from (30, 0) to (60, 0): only the box's own axes show it.
    const Pose2D turned{20, 10, static_cast<float>(-M_PI / 4)};
    const std::vector<MapSegment> shortWall = {wall(30, 0, 60, 0)};
    EXPECT_FALSE(col::checkRobotCollision(turned, robot, shortWall));
    EXPECT_FALSE(col::findCollision(turned, Vec2{}, robot, shortWall).hit);
    EXPECT_EQ(col::deepestOverlapCm(turned, robot, col::CollisionWalls(shortWall)), 0.0F);
    // Moved right, its lower corner does reach the wall.
    const Pose2D touching{28, 10, static_cast<float>(-M_PI / 4)};
    EXPECT_TRUE(col::checkRobotCollision(touching, robot, shortWall));
    // The wall's end (30, 0) lies inside the box's lower right side, which runs from the
    // corner (28, 10 - 9 sqrt 2) at 45 degrees: by (9 sqrt 2 - 10 - 2) / sqrt 2.
    EXPECT_NEAR(col::deepestOverlapCm(touching, robot, col::CollisionWalls(shortWall)),
                (9.0F * std::sqrt(2.0F) - 12.0F) / std::sqrt(2.0F), 1e-4F);
    EXPECT_NEAR(col::deepestOverlapCm(Pose2D{0, 8.5F, 0}, robot, col::CollisionWalls(kFloorWall)), 0.5F, 1e-5F);
}

TEST(SweptMotion, TurnsStopAtContact) {
    // Square to the floor wall and touching it, a turn in place would swing a corner into it.
    const RobotConfig robot;
    const col::CollisionWalls floor(kFloorWall);
    const auto path = col::simulateSegment(Pose2D{0, 9.5F, 0}, Pose2D{0, 9.5F, 0.6F}, robot, kFloorWall);
    ASSERT_FALSE(path.empty());
    const Pose2D last = path.back();
    // The corner reaches y = 9.5 - 9 (cos t + sin t) = 0 at about 0.0559 rad; the turn
    // stops there (within the 0.01 cm that counts as touching).
    EXPECT_NEAR(last.theta, 0.0559F, 3e-3F);
    EXPECT_LE(col::deepestOverlapCm(last, robot, floor), 0.01F);
    for (const Pose2D& p : path) {
        EXPECT_EQ(p.y, 9.5F);
        EXPECT_LE(col::deepestOverlapCm(p, robot, floor), 0.01F);
    }

    // With the rotation centre 6 cm ahead of the box centre, turning swings the whole box:
    // facing away from the wall, 0.5 cm above it, a turn of 0.3 rad would sink it 1.5 cm.
    RobotConfig ahead;
    ahead.rotationCenterForwardCm = 6.0F;
    const float up = static_cast<float>(M_PI / 2);
    const auto swung = col::simulateSegment(Pose2D{0, 15.5F, up}, Pose2D{0, 15.5F, up + 1.5F}, ahead, kFloorWall);
    ASSERT_FALSE(swung.empty());
    EXPECT_LT(swung.back().theta, up + 0.1F);
    for (const Pose2D& p : swung) {
        EXPECT_LE(col::deepestOverlapCm(p, ahead, floor), 0.01F);
    }

    // Away from walls a turn is carried out in full, as before.
    const auto free = col::simulateSegment(Pose2D{0, 50, 0}, Pose2D{0, 50, 0.6F}, robot, kFloorWall);
    EXPECT_FLOAT_EQ(free.back().theta, 0.6F);
}

TEST(SweptMotion, NonFiniteMotionsEndAtOnce) {
    const RobotConfig robot;
    const float nan = std::nanf("");
    const float inf = std::numeric_limits<float>::infinity();
    for (const auto& [from, to] : {std::pair{Pose2D{0, 20, 0}, Pose2D{nan, 20, 0}}, std::pair{Pose2D{0, 20, 0}, Pose2D{inf, 20, 0}},
                                   std::pair{Pose2D{0, 20, nan}, Pose2D{5, 20, 0}}, std::pair{Pose2D{0, 20, 0}, Pose2D{5, 20, -inf}}}) {
        EXPECT_TRUE(col::simulateSegment(from, to, robot, kFloorWall).empty());
        EXPECT_TRUE(col::simulateSegment(from, to, robot, {}).empty());
    }
}

TEST(SweptMotion, StopsAgainstAWall) {
    // Front of the box 5.5 cm from the wall at y = 0, driving 20 cm straight at it.
    const RobotConfig robot;
    const float down = static_cast<float>(-M_PI / 2);
    const auto path = col::simulateSegment(Pose2D{0, 14.5F, down}, Pose2D{0, -5.5F, down}, robot, kFloorWall);
    ASSERT_EQ(path.size(), 6U);
    for (int i = 0; i < 5; ++i) {
        EXPECT_NEAR(path[static_cast<std::size_t>(i)].y, 14.5F - static_cast<float>(i + 1), 1e-5F) << i;
    }
    EXPECT_NEAR(path[5].y, 9.0F, 1e-5F);
    EXPECT_NEAR(path[5].x, 0.0F, 1e-5F);
    EXPECT_FLOAT_EQ(path[5].theta, down);

    // Already pressed against it: nothing changes, the list is empty.
    EXPECT_TRUE(col::simulateSegment(Pose2D{0, 9, down}, Pose2D{0, 0, down}, robot, kFloorWall).empty());
}

TEST(SweptMotion, SlidesAlongAWallAndDropsTheTurn) {
    const RobotConfig robot;
    // 45 degrees down-right into the floor wall: pressed onto it, then sliding the rest.
    const auto path = col::simulateSegment(Pose2D{0, 10, 0}, Pose2D{20, -10, 0}, robot, kFloorWall);
    ASSERT_FALSE(path.empty());
    EXPECT_NEAR(path.back().y, 9.0F, 1e-4F);
    EXPECT_NEAR(path.back().x, 20.0F, 1e-3F);  // the travel owed along the wall is kept
    EXPECT_EQ(path.back().theta, 0.0F);
    for (const Pose2D& p : path) {
        EXPECT_GE(p.y, 9.0F - 1e-4F);
    }

    // A turn asked for on the way is dropped at the contact: the heading snaps to the wall.
    const auto turning = col::simulateSegment(Pose2D{0, 10, 0}, Pose2D{20, -10, 1.0F}, robot, kFloorWall);
    ASSERT_FALSE(turning.empty());
    EXPECT_EQ(turning.back().theta, 0.0F);
    EXPECT_GT(turning.back().y, 9.0F);  // pushed out at the turned heading, then snapped
    EXPECT_FALSE(col::checkRobotCollision(turning.back(), robot, kFloorWall));

    // Sliding to the left faces -x.
    const auto left = col::simulateSegment(Pose2D{0, 10, 0}, Pose2D{-20, -10, 0}, robot, kFloorWall);
    ASSERT_FALSE(left.empty());
    EXPECT_NEAR(std::fabs(left.back().theta), static_cast<float>(M_PI), 1e-5F);
    EXPECT_NEAR(left.back().x, -20.0F, 1e-3F);
}

TEST(SweptMotion, StepSizesAndIterationLimit) {
    const RobotConfig robot;
    const std::vector<MapSegment> none;
    const auto turn = col::simulateSegment(Pose2D{0, 0, 0}, Pose2D{0, 0, 0.5F}, robot, none);
    ASSERT_EQ(turn.size(), 6U);
    for (int i = 0; i < 5; ++i) {
        EXPECT_NEAR(turn[static_cast<std::size_t>(i)].theta, 0.08726647F * static_cast<float>(i + 1), 1e-6F);
    }
    EXPECT_FLOAT_EQ(turn[5].theta, 0.5F);

    // The turn goes the short way round.
    const auto wrapped = col::simulateSegment(Pose2D{0, 0, 3.0F}, Pose2D{0, 0, -3.0F}, robot, none);
    ASSERT_FALSE(wrapped.empty());
    EXPECT_GT(wrapped.front().theta, 3.0F);
    EXPECT_NEAR(wrapped.back().theta, -3.0F, 1e-5F);

    testing::internal::CaptureStderr();
    const auto exact = col::simulateSegment(Pose2D{0, 0, 0}, Pose2D{4000, 0, 0}, robot, none);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(exact.size(), 4000U);

    testing::internal::CaptureStderr();
    const auto longRun = col::simulateSegment(Pose2D{0, 0, 0}, Pose2D{5000, 0, 0}, robot, none);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[tavrin-sim] simulateSegment: hit iteration limit (4000); physics truncated at (4000.0, 0.0)\n");
    EXPECT_EQ(longRun.size(), 4000U);
    EXPECT_FLOAT_EQ(longRun.back().x, 4000.0F);

    EXPECT_TRUE(col::simulateSegment(Pose2D{1, 2, 3}, Pose2D{1, 2, 3}, robot, none).empty());
}

TEST(Raycast, HitsParallelAndStartingOnAWall) {
    const std::vector<MapSegment> segs = {wall(50, -10, 50, 10), wall(-100, 20, 100, 20)};
    EXPECT_NEAR(col::raycastDistanceCm(0, 0, 0, 100, segs), 50.0F, 1e-4F);
    EXPECT_NEAR(col::raycastDistanceCm(0, 0, 0, 30, segs), 30.0F, 1e-6F);  // beyond the range
    EXPECT_NEAR(col::raycastDistanceCm(0, 0, static_cast<float>(M_PI / 2), 100, segs), 20.0F, 1e-4F);
    EXPECT_EQ(col::raycastDistanceCm(0, 0, static_cast<float>(M_PI), 100, segs), 100.0F);  // nothing behind
    EXPECT_EQ(col::raycastDistanceCm(0, 5, 0, 100, {wall(-100, 0, 100, 0)}), 100.0F);      // parallel
    EXPECT_EQ(col::raycastDistanceCm(50, 0, 0, 100, segs), 0.0F);                          // starts on a wall
}

TEST(WrapToPi, KeepsPiAndEndsOnHugeOrInfiniteAngles) {
    const float pi = static_cast<float>(M_PI);
    EXPECT_EQ(col::wrapToPi(pi), pi);
    EXPECT_EQ(col::wrapToPi(-pi), -pi);
    EXPECT_NEAR(col::wrapToPi(3.5F), 3.5F - 2.0F * pi, 1e-6F);
    EXPECT_NEAR(col::wrapToPi(-7.0F), -7.0F + 2.0F * pi, 1e-6F);
    // Stepping by whole turns cannot change these floats any more; the wrap still ends.
    for (const float huge : {1e9F, -3e12F, std::numeric_limits<float>::max()}) {
        const float w = col::wrapToPi(huge);
        EXPECT_LE(std::fabs(w), pi) << huge;
    }
    EXPECT_TRUE(std::isinf(col::wrapToPi(std::numeric_limits<float>::infinity())));
    EXPECT_TRUE(std::isnan(col::wrapToPi(std::nanf(""))));
}

}  // namespace
