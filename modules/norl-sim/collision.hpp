#pragma once

#include <vector>

#include "foundation/api.hpp"
#include "norl-map/WorldMap.hpp"
#include "norl-sim/types.hpp"

// Geometry of a rectangular robot among the walls of a table map. Single precision,
// centimetres and radians in the table frame; nothing here keeps state.
namespace norl::sim::collision {

struct CollisionInfo {
    map::MapSegment segment{};
    Vec2 normal{};     // unit, from the segment toward the box centre
    Vec2 direction{};  // unit, from the segment's start to its end
    float penetrationCm = 0.0F;
    bool hit = false;
};

// The map's walls as collision segments (rectangle edges for thick walls, centre lines
// for thin ones) plus the table border.
TAVRIN_API std::vector<map::MapSegment> buildCollisionWalls(const map::WorldMap& map);

// The deepest contact of the box at `pose`; while moving, only contacts against the motion.
TAVRIN_API CollisionInfo findCollision(const Pose2D& pose, const Vec2& motion, const RobotConfig& robot,
                                       const std::vector<map::MapSegment>& segments);

// The pose pushed out of the contacted wall; the heading is kept.
TAVRIN_API Pose2D resolveAgainstWall(const Pose2D& pose, const CollisionInfo& contact, const RobotConfig& robot);

// The poses the robot passes through from `start` to `end` in steps of at most 1 cm and
// 5 degrees, stopping at walls or sliding along them. Only changed poses are listed.
TAVRIN_API std::vector<Pose2D> simulateSegment(const Pose2D& start, const Pose2D& end, const RobotConfig& robot,
                                               const std::vector<map::MapSegment>& segments);

TAVRIN_API bool checkRobotCollision(const Pose2D& pose, const RobotConfig& robot,
                                    const std::vector<map::MapSegment>& segments);

// Distance along the ray from (x, y) at `angleRad` to the nearest segment, at most maxRangeCm.
TAVRIN_API float raycastDistanceCm(float x, float y, float angleRad, float maxRangeCm,
                                   const std::vector<map::MapSegment>& segments);

// Brings an angle into [-pi, pi] by whole turns; exactly +-pi stays.
TAVRIN_API float wrapToPi(float angle);

}  // namespace norl::sim::collision
