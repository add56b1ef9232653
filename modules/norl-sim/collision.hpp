#pragma once

#include <optional>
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

// Collision segments with their directions and normals worked out once, for a world that
// tests the same walls at every step.
class TAVRIN_API CollisionWalls {
public:
    struct Prepared {
        Vec2 start;
        Vec2 end;
        Vec2 direction;  // unit, start to end
        Vec2 normal;     // the direction turned a quarter to the left
        float length = 0.0F;
        float minX = 0.0F, maxX = 0.0F, minY = 0.0F, maxY = 0.0F;  // bounding box
    };

    CollisionWalls() = default;
    explicit CollisionWalls(std::vector<map::MapSegment> segments);
    static CollisionWalls fromMap(const map::WorldMap& map) { return CollisionWalls(buildCollisionWalls(map)); }

    const std::vector<map::MapSegment>& segments() const { return segments_; }
    const std::vector<Prepared>& prepared() const { return prepared_; }
    bool empty() const { return segments_.empty(); }

private:
    std::vector<map::MapSegment> segments_;
    std::vector<Prepared> prepared_;  // one per segment, same order
};

// The deepest contact of the box at `pose`; while moving, only contacts against the motion.
// A contact needs overlap along the wall's axes and along the box's own.
TAVRIN_API CollisionInfo findCollision(const Pose2D& pose, const Vec2& motion, const RobotConfig& robot,
                                       const std::vector<map::MapSegment>& segments);
TAVRIN_API CollisionInfo findCollision(const Pose2D& pose, const Vec2& motion, const RobotConfig& robot,
                                       const CollisionWalls& walls);

// The pose pushed out of the contacted wall; the heading is kept.
TAVRIN_API Pose2D resolveAgainstWall(const Pose2D& pose, const CollisionInfo& contact, const RobotConfig& robot);

// The poses the robot passes through from `start` to `end` in steps of at most 1 cm and
// 5 degrees, stopping at walls or sliding along them. A step's turn stops where the box
// would reach into a wall, as its travel does; no step takes the box deeper into a wall
// than it started. Only changed poses are listed; nothing for a start or end that is not
// finite.
TAVRIN_API std::vector<Pose2D> simulateSegment(const Pose2D& start, const Pose2D& end, const RobotConfig& robot,
                                               const std::vector<map::MapSegment>& segments);
// The same, giving only the last pose reached (nothing when the pose does not change).
TAVRIN_API std::optional<Pose2D> simulateSegmentEnd(const Pose2D& start, const Pose2D& end, const RobotConfig& robot,
                                                    const CollisionWalls& walls);

TAVRIN_API bool checkRobotCollision(const Pose2D& pose, const RobotConfig& robot,
                                    const std::vector<map::MapSegment>& segments);

// How deep the box at `pose` reaches into the deepest segment: the shortest push, along
// the wall's or the box's axes, that would free it from that segment; 0 when it is free.
TAVRIN_API float deepestOverlapCm(const Pose2D& pose, const RobotConfig& robot, const CollisionWalls& walls);

// Distance along the ray from (x, y) at `angleRad` to the nearest segment, at most maxRangeCm.
TAVRIN_API float raycastDistanceCm(float x, float y, float angleRad, float maxRangeCm,
                                   const std::vector<map::MapSegment>& segments);

// wrapToPi for an angle outside [-pi, pi] (or not a number).
TAVRIN_API float wrapToPiOutside(float angle);

// Brings an angle into [-pi, pi] by whole turns; exactly +-pi stays.
inline float wrapToPi(float angle) {
    constexpr float kPi = 3.14159265358979323846F;
    return angle >= -kPi && angle <= kPi ? angle : wrapToPiOutside(angle);
}

}  // namespace norl::sim::collision
