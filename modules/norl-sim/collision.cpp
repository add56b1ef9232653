#include "norl-sim/collision.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "foundation/logging.hpp"

namespace norl::sim::collision {
namespace {

using map::MapSegment;
using map::SegmentKind;

constexpr float kEps = 1e-6F;
constexpr float kTwoPi = 6.28318530717958647692F;
constexpr float kPi = 3.14159265358979323846F;
constexpr float kMaxTurnStep = 0.08726647F;  // 5 degrees
constexpr float kMaxTravelStep = 1.0F;        // cm
constexpr int kIterationLimit = 4000;

Vec2 operator+(Vec2 a, Vec2 b) { return {a.x + b.x, a.y + b.y}; }
Vec2 operator-(Vec2 a, Vec2 b) { return {a.x - b.x, a.y - b.y}; }
Vec2 operator*(Vec2 a, float k) { return {a.x * k, a.y * k}; }
float dot(Vec2 a, Vec2 b) { return a.x * b.x + a.y * b.y; }
float length(Vec2 a) { return std::hypot(a.x, a.y); }
// The same value as length() for finite vectors (the hypotenuse of two floats, worked out
// in double precision and rounded once), without the library call: for the step loop.
float finiteLength(Vec2 a) {
    if (a.x == 0.0F && a.y == 0.0F) {
        return 0.0F;  // the travel used up: no square root needed
    }
    const double x = a.x;
    const double y = a.y;
    return static_cast<float>(std::sqrt(x * x + y * y));
}

MapSegment wallSegment(Vec2 a, Vec2 b) { return MapSegment{SegmentKind::Wall, a.x, a.y, b.x, b.y, 0.0F}; }

struct Box {
    Vec2 centre;
    Vec2 forward;
    Vec2 lateral;
    float halfLength;
    float halfWidth;

    float extentAlong(Vec2 v) const {
        return std::fabs(dot(v, forward)) * halfLength + std::fabs(dot(v, lateral)) * halfWidth;
    }
};

Box boxAt(const Pose2D& pose, const RobotConfig& robot) {
    const float c = std::cos(pose.theta);
    const float s = std::sin(pose.theta);
    // The rotation centre sits at (forward, lateral) from the box centre, so the box
    // centre is the rotation centre plus R(theta) * (-forward, +lateral).
    const float ox = -robot.rotationCenterForwardCm;
    const float oy = robot.rotationCenterLateralCm;
    return Box{{pose.x + ox * c - oy * s, pose.y + ox * s + oy * c},
               {c, s},
               {-s, c},
               robot.lengthCm / 2.0F,
               robot.widthCm / 2.0F};
}

using Prepared = CollisionWalls::Prepared;

// How far the segment's projection onto `axis` (unit, one of the box's) reaches into the
// box's extent `half` along it, measured as the shorter push that separates the two.
float overlapAlongBoxAxis(const Box& box, const Prepared& w, Vec2 axis, float half) {
    const float a = dot(w.start - box.centre, axis);
    const float b = dot(w.end - box.centre, axis);
    return std::min(half - std::min(a, b), std::max(a, b) + half);
}

CollisionInfo collideWithSegment(const Box& box, const MapSegment& seg, const Prepared& w) {
    CollisionInfo info;
    if (w.length <= kEps) {
        return info;
    }
    const Vec2 c = box.centre - w.start;
    const float along = dot(c, w.direction);
    const float ru = box.extentAlong(w.direction);
    if (along + ru < 0.0F || along - ru > w.length) {
        return info;
    }
    const float across = dot(c, w.normal);
    const float rn = box.extentAlong(w.normal);
    if (!(rn - kEps > std::fabs(across))) {
        return info;
    }
    // Overlap along the wall's axes alone is not contact: beside a turned box, a wall
    // can overlap it there and still be clear of it along the box's own axes.
    if (!(overlapAlongBoxAxis(box, w, box.forward, box.halfLength) > kEps) ||
        !(overlapAlongBoxAxis(box, w, box.lateral, box.halfWidth) > kEps)) {
        return info;
    }
    info.segment = seg;
    info.normal = across >= 0.0F ? w.normal : w.normal * -1.0F;
    info.direction = w.direction;
    info.penetrationCm = rn - std::fabs(across);
    info.hit = true;
    return info;
}

// The shortest push that frees the box from the segment along any of the four axes that
// can separate them; 0 or less when they are apart.
float overlapDepth(const Box& box, const Prepared& w) {
    if (w.length <= kEps) {
        return 0.0F;
    }
    const Vec2 c = box.centre - w.start;
    const float along = dot(c, w.direction);
    const float ru = box.extentAlong(w.direction);
    float depth = std::min(along + ru, w.length - along + ru);
    depth = std::min(depth, box.extentAlong(w.normal) - std::fabs(dot(c, w.normal)));
    depth = std::min(depth, overlapAlongBoxAxis(box, w, box.forward, box.halfLength));
    return std::min(depth, overlapAlongBoxAxis(box, w, box.lateral, box.halfWidth));
}

float deepestOverlap(const Box& box, const CollisionWalls& walls) {
    float deepest = 0.0F;
    for (const Prepared& w : walls.prepared()) {
        deepest = std::max(deepest, overlapDepth(box, w));
    }
    return deepest;
}

CollisionInfo deepestContact(const Box& box, const Vec2& motion, const CollisionWalls& walls) {
    CollisionInfo best;
    const bool moving = length(motion) > kEps;
    const std::vector<MapSegment>& segments = walls.segments();
    for (std::size_t i = 0; i < segments.size(); ++i) {
        const CollisionInfo info = collideWithSegment(box, segments[i], walls.prepared()[i]);
        if (!info.hit || (moving && !(dot(info.normal, motion) < -kEps))) {
            continue;
        }
        if (!best.hit || info.penetrationCm > best.penetrationCm) {
            best = info;
        }
    }
    return best;
}

// Whether some wall comes within reach of the box anywhere on the way from `a` to `b`,
// whatever its heading; with none, the motion needs no collision test at all. Compares
// bounding boxes: the motion's, widened by the farthest any part of the robot reaches from
// its rotation centre (plus a margin), against each wall's.
bool wallsWithinReach(const CollisionWalls& walls, const Pose2D& a, const Pose2D& b, const RobotConfig& robot) {
    constexpr float kMarginCm = 1.0F;
    const float reach = std::fabs(robot.lengthCm) / 2.0F + std::fabs(robot.widthCm) / 2.0F +
                        std::fabs(robot.rotationCenterForwardCm) + std::fabs(robot.rotationCenterLateralCm) + kMarginCm;
    const float minX = std::min(a.x, b.x) - reach;
    const float maxX = std::max(a.x, b.x) + reach;
    const float minY = std::min(a.y, b.y) - reach;
    const float maxY = std::max(a.y, b.y) + reach;
    for (const Prepared& w : walls.prepared()) {
        if (w.length > kEps && !(w.maxX < minX || w.minX > maxX || w.maxY < minY || w.minY > maxY)) {
            return true;
        }
    }
    return false;
}

bool moved(Vec2 a, Vec2 b) { return std::fabs(a.x - b.x) > kEps || std::fabs(a.y - b.y) > kEps; }

}  // namespace

float wrapToPiOutside(float angle) {
    if (!std::isfinite(angle)) {
        return angle;
    }
    // Far outside one turn, whole turns are removed at once: stepping by 2*pi can no
    // longer change a float that large, and the loops below would never end.
    if (std::fabs(angle) > 64.0F * kTwoPi) {
        angle = static_cast<float>(std::fmod(static_cast<double>(angle), 2.0 * M_PI));
    }
    while (angle > kPi) {
        angle -= kTwoPi;
    }
    while (angle < -kPi) {
        angle += kTwoPi;
    }
    return angle;
}

std::vector<MapSegment> buildCollisionWalls(const map::WorldMap& worldMap) {
    std::vector<MapSegment> out;
    for (const MapSegment& seg : worldMap.segments) {
        if (seg.kind != SegmentKind::Wall) {
            continue;
        }
        const Vec2 a{seg.startX, seg.startY};
        const Vec2 b{seg.endX, seg.endY};
        const Vec2 d = b - a;
        const float len = length(d);
        if (!(seg.widthCm > 0.0F) || seg.widthCm < 0.01F || len <= kEps) {
            out.push_back(wallSegment(a, b));
            continue;
        }
        const Vec2 e = Vec2{-d.y / len, d.x / len} * (seg.widthCm / 2.0F);
        out.push_back(wallSegment(a + e, b + e));
        out.push_back(wallSegment(b + e, b - e));
        out.push_back(wallSegment(b - e, a - e));
        out.push_back(wallSegment(a - e, a + e));
    }
    const std::vector<MapSegment> edges = worldMap.tableEdges();
    out.insert(out.end(), edges.begin(), edges.end());
    return out;
}

CollisionWalls::CollisionWalls(std::vector<MapSegment> segments) : segments_(std::move(segments)) {
    prepared_.reserve(segments_.size());
    for (const MapSegment& seg : segments_) {
        Prepared w;
        w.start = Vec2{seg.startX, seg.startY};
        w.end = Vec2{seg.endX, seg.endY};
        const Vec2 d = w.end - w.start;
        w.length = length(d);
        if (w.length > kEps) {
            w.direction = d * (1.0F / w.length);
            w.normal = Vec2{-w.direction.y, w.direction.x};
        }
        w.minX = std::min(w.start.x, w.end.x);
        w.maxX = std::max(w.start.x, w.end.x);
        w.minY = std::min(w.start.y, w.end.y);
        w.maxY = std::max(w.start.y, w.end.y);
        prepared_.push_back(w);
    }
}

CollisionInfo findCollision(const Pose2D& pose, const Vec2& motion, const RobotConfig& robot,
                            const std::vector<MapSegment>& segments) {
    return findCollision(pose, motion, robot, CollisionWalls(segments));
}

CollisionInfo findCollision(const Pose2D& pose, const Vec2& motion, const RobotConfig& robot,
                            const CollisionWalls& walls) {
    return deepestContact(boxAt(pose, robot), motion, walls);
}

Pose2D resolveAgainstWall(const Pose2D& pose, const CollisionInfo& contact, const RobotConfig& robot) {
    const Box box = boxAt(pose, robot);
    const Vec2 start{contact.segment.startX, contact.segment.startY};
    const float gap = dot(box.centre - start, contact.normal) - box.extentAlong(contact.normal);
    if (gap >= 0.0F) {
        return pose;
    }
    return Pose2D{pose.x - gap * contact.normal.x, pose.y - gap * contact.normal.y, pose.theta};
}

namespace {

// The steps of the swept motion. `Tested` is false when no wall is within reach of the
// motion: the steps then need no collision test.
template <bool Tested, typename Emit>
void sweepSteps(const Pose2D& start, const Pose2D& end, const RobotConfig& robot, const CollisionWalls& walls,
                Emit& emit) {
    float turnLeft = wrapToPi(end.theta - start.theta);
    Vec2 travelLeft{end.x - start.x, end.y - start.y};
    Vec2 p{start.x, start.y};
    float heading = start.theta;

    // No step may take the box deeper into a wall than it already was at the start (or
    // than touching it).
    constexpr bool tested = Tested;
    constexpr float kTouchCm = 0.01F;
    const float allowed = tested ? std::max(deepestOverlap(boxAt(start, robot), walls), kTouchCm) : 0.0F;
    auto fits = [&](Vec2 at, float h) { return deepestOverlap(boxAt(Pose2D{at.x, at.y, h}, robot), walls) <= allowed; };
    // The heading reached turning at `at` from `from` toward `to` until the box would
    // reach into a wall; nothing when it already does so at `from`.
    auto turnUntilContact = [&](Vec2 at, float from, float to) -> std::optional<float> {
        if (fits(at, to)) {
            return to;
        }
        if (!fits(at, from)) {
            return std::nullopt;
        }
        const float turn = wrapToPi(to - from);
        float free = 0.0F;
        float blocked = 1.0F;
        for (int i = 0; i < 16; ++i) {
            const float mid = (free + blocked) / 2.0F;
            (fits(at, wrapToPi(from + turn * mid)) ? free : blocked) = mid;
        }
        return wrapToPi(from + turn * free);
    };

    for (int steps = 0;;) {
        float stepLen = 0.0F;
        Vec2 step{};
        const double squared = static_cast<double>(travelLeft.x) * travelLeft.x +
                               static_cast<double>(travelLeft.y) * travelLeft.y;
        if (squared > 1.1e-12 && squared < 0.99) {
            // Clearly more than nothing and less than one step: the step is all that is
            // left (the scale below is then exactly 1), and no square root is needed.
            stepLen = kMaxTravelStep / 2.0F;  // only compared with kEps from here on
            step = travelLeft;
        } else {
            const float travelLen = finiteLength(travelLeft);
            if (travelLen <= kEps && std::fabs(turnLeft) <= kEps) {
                return;
            }
            if (travelLen > kEps) {
                stepLen = std::min(travelLen, kMaxTravelStep);
                step = travelLeft * (stepLen / travelLen);
            }
        }
        const float turnStep = std::fabs(turnLeft) > kEps ? std::copysign(std::min(std::fabs(turnLeft), kMaxTurnStep), turnLeft) : 0.0F;
        const Vec2 candidate = p + step;
        const float candidateHeading = wrapToPi(heading + turnStep);

        CollisionInfo contact;
        if (tested && stepLen > kEps) {
            contact = deepestContact(boxAt(Pose2D{candidate.x, candidate.y, candidateHeading}, robot), step, walls);
        }
        if (contact.hit) {
            const Pose2D pushed = resolveAgainstWall(Pose2D{candidate.x, candidate.y, candidateHeading}, contact, robot);
            const Vec2 q{pushed.x, pushed.y};
            const Vec2 owed = travelLeft - (q - p);
            const Vec2 slide = dot(owed, contact.direction) >= 0.0F ? contact.direction : contact.direction * -1.0F;
            const float slideLen = dot(owed, slide);
            // Pressed against the wall with nothing left to slide, the rest is dropped;
            // sliding, the robot turns to face along the wall and drops its remaining turn.
            const bool stops = slideLen <= kEps;
            const std::optional<float> reached =
                turnUntilContact(q, heading, stops ? candidateHeading : std::atan2(slide.y, slide.x));
            if (!reached) {
                return;  // pushed out of one wall into another: the robot stays
            }
            if (moved(q, p) || std::fabs(wrapToPi(*reached - heading)) > kEps) {
                emit(Pose2D{q.x, q.y, *reached});
            }
            if (stops) {
                return;
            }
            travelLeft = slide * slideLen;
            turnLeft = 0.0F;
            p = q;
            heading = *reached;
        } else {
            float reached = candidateHeading;
            if (tested && !fits(candidate, candidateHeading)) {
                const std::optional<float> limited = turnUntilContact(candidate, heading, candidateHeading);
                if (!limited) {
                    return;  // the travel itself reaches into a wall: the robot stays
                }
                reached = *limited;
                turnLeft = 0.0F;  // the turn stops at the contact
            } else {
                turnLeft = wrapToPi(turnLeft - turnStep);
            }
            travelLeft = travelLeft - step;
            p = candidate;
            heading = reached;
            if (stepLen > kEps || std::fabs(turnStep) > kEps) {
                emit(Pose2D{candidate.x, candidate.y, reached});
            }
        }

        ++steps;
        if (steps >= kIterationLimit) {
            if (finiteLength(travelLeft) > kEps || std::fabs(turnLeft) > kEps) {
                // Not a log message: written as it stands, where log lines go.
                logging::write_line(fmt::format(
                    "[tavrin-sim] simulateSegment: hit iteration limit ({}); physics truncated at ({:.1f}, {:.1f})\n",
                    kIterationLimit, static_cast<double>(p.x), static_cast<double>(p.y)));
            }
            return;
        }
    }
}

// The swept motion; `emit` receives every pose appended, in order.
template <typename Emit>
void sweep(const Pose2D& start, const Pose2D& end, const RobotConfig& robot, const CollisionWalls& walls,
           Emit&& emit) {
    for (const float v : {start.x, start.y, start.theta, end.x, end.y, end.theta}) {
        if (!std::isfinite(v)) {
            return;  // no step would ever end
        }
    }
    if (wallsWithinReach(walls, start, end, robot)) {
        sweepSteps<true>(start, end, robot, walls, emit);
    } else {
        sweepSteps<false>(start, end, robot, walls, emit);
    }
}

}  // namespace

std::vector<Pose2D> simulateSegment(const Pose2D& start, const Pose2D& end, const RobotConfig& robot,
                                    const std::vector<MapSegment>& segments) {
    std::vector<Pose2D> out;
    sweep(start, end, robot, CollisionWalls(segments), [&](const Pose2D& pose) { out.push_back(pose); });
    return out;
}

std::optional<Pose2D> simulateSegmentEnd(const Pose2D& start, const Pose2D& end, const RobotConfig& robot,
                                         const CollisionWalls& walls) {
    std::optional<Pose2D> last;
    sweep(start, end, robot, walls, [&](const Pose2D& pose) { last = pose; });
    return last;
}

bool checkRobotCollision(const Pose2D& pose, const RobotConfig& robot, const std::vector<MapSegment>& segments) {
    const CollisionWalls walls(segments);
    const Box box = boxAt(pose, robot);
    for (std::size_t i = 0; i < segments.size(); ++i) {
        if (collideWithSegment(box, segments[i], walls.prepared()[i]).hit) {
            return true;
        }
    }
    return false;
}

float deepestOverlapCm(const Pose2D& pose, const RobotConfig& robot, const CollisionWalls& walls) {
    return deepestOverlap(boxAt(pose, robot), walls);
}

float raycastDistanceCm(float x, float y, float angleRad, float maxRangeCm, const std::vector<MapSegment>& segments) {
    const float ca = std::cos(angleRad);
    const float sa = std::sin(angleRad);
    float best = maxRangeCm;
    for (const MapSegment& seg : segments) {
        const float dx = seg.endX - seg.startX;
        const float dy = seg.endY - seg.startY;
        const float k = ca * dy - sa * dx;
        if (std::fabs(k) < kEps) {
            continue;
        }
        const float ox = seg.startX - x;
        const float oy = seg.startY - y;
        const float t = (ox * dy - oy * dx) / k;
        const float v = (ox * sa - oy * ca) / k;
        if (t >= 0.0F && t <= best && v >= 0.0F && v <= 1.0F) {
            best = t;
        }
    }
    return best;
}

}  // namespace norl::sim::collision
