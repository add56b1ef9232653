#include "norl-sim/collision.hpp"

#include <cmath>
#include <cstdio>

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

CollisionInfo collideWithSegment(const Pose2D& pose, const RobotConfig& robot, const MapSegment& seg) {
    CollisionInfo info;
    const Vec2 start{seg.startX, seg.startY};
    const Vec2 d = Vec2{seg.endX, seg.endY} - start;
    const float len = length(d);
    if (len <= kEps) {
        return info;
    }
    const Vec2 u = d * (1.0F / len);
    const Vec2 n{-u.y, u.x};
    const Box box = boxAt(pose, robot);
    const Vec2 c = box.centre - start;
    const float along = dot(c, u);
    const float ru = box.extentAlong(u);
    if (along + ru < 0.0F || along - ru > len) {
        return info;
    }
    const float across = dot(c, n);
    const float rn = box.extentAlong(n);
    if (rn - kEps > std::fabs(across)) {
        info.segment = seg;
        info.normal = across >= 0.0F ? n : n * -1.0F;
        info.direction = u;
        info.penetrationCm = rn - std::fabs(across);
        info.hit = true;
    }
    return info;
}

bool moved(Vec2 a, Vec2 b) { return std::fabs(a.x - b.x) > kEps || std::fabs(a.y - b.y) > kEps; }

}  // namespace

float wrapToPi(float angle) {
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

CollisionInfo findCollision(const Pose2D& pose, const Vec2& motion, const RobotConfig& robot,
                            const std::vector<MapSegment>& segments) {
    CollisionInfo best;
    const bool moving = length(motion) > kEps;
    for (const MapSegment& seg : segments) {
        const CollisionInfo info = collideWithSegment(pose, robot, seg);
        if (!info.hit || (moving && !(dot(info.normal, motion) < -kEps))) {
            continue;
        }
        if (!best.hit || info.penetrationCm > best.penetrationCm) {
            best = info;
        }
    }
    return best;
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

std::vector<Pose2D> simulateSegment(const Pose2D& start, const Pose2D& end, const RobotConfig& robot,
                                    const std::vector<MapSegment>& segments) {
    float turnLeft = wrapToPi(end.theta - start.theta);
    Vec2 travelLeft{end.x - start.x, end.y - start.y};
    Vec2 p{start.x, start.y};
    float heading = start.theta;
    std::vector<Pose2D> out;

    for (int steps = 0;;) {
        const float travelLen = length(travelLeft);
        if (travelLen <= kEps && std::fabs(turnLeft) <= kEps) {
            return out;
        }
        const float turnStep = std::fabs(turnLeft) > kEps ? std::copysign(std::fmin(std::fabs(turnLeft), kMaxTurnStep), turnLeft) : 0.0F;
        float stepLen = 0.0F;
        Vec2 step{};
        if (travelLen > kEps) {
            stepLen = std::fmin(travelLen, kMaxTravelStep);
            step = travelLeft * (stepLen / travelLen);
        }
        const Vec2 candidate = p + step;
        const float candidateHeading = wrapToPi(heading + turnStep);

        CollisionInfo contact;
        if (stepLen > kEps && !segments.empty()) {
            contact = findCollision(Pose2D{candidate.x, candidate.y, candidateHeading}, step, robot, segments);
        }
        if (contact.hit) {
            const Pose2D pushed = resolveAgainstWall(Pose2D{candidate.x, candidate.y, candidateHeading}, contact, robot);
            const Vec2 q{pushed.x, pushed.y};
            const Vec2 owed = travelLeft - (q - p);
            const Vec2 slide = dot(owed, contact.direction) >= 0.0F ? contact.direction : contact.direction * -1.0F;
            const float slideLen = dot(owed, slide);
            if (slideLen <= kEps) {
                // Pressed against the wall with nothing left to slide: the rest is dropped.
                if (moved(q, p) || std::fabs(wrapToPi(candidateHeading - heading)) > kEps) {
                    out.push_back(Pose2D{q.x, q.y, candidateHeading});
                }
                return out;
            }
            // Sliding: the robot turns to face along the wall and drops its remaining turn.
            const float slideHeading = std::atan2(slide.y, slide.x);
            if (moved(q, p) || std::fabs(wrapToPi(slideHeading - heading)) > kEps) {
                out.push_back(Pose2D{q.x, q.y, slideHeading});
            }
            travelLeft = slide * slideLen;
            turnLeft = 0.0F;
            p = q;
            heading = slideHeading;
        } else {
            turnLeft = wrapToPi(turnLeft - turnStep);
            travelLeft = travelLeft - step;
            p = candidate;
            heading = candidateHeading;
            if (stepLen > kEps || std::fabs(turnStep) > kEps) {
                out.push_back(Pose2D{candidate.x, candidate.y, candidateHeading});
            }
        }

        ++steps;
        if (steps >= kIterationLimit && (length(travelLeft) > kEps || std::fabs(turnLeft) > kEps)) {
            std::fprintf(stderr, "[tavrin-sim] simulateSegment: hit iteration limit (%d); physics truncated at (%.1f, %.1f)\n",
                         kIterationLimit, static_cast<double>(p.x), static_cast<double>(p.y));
            return out;
        }
    }
}

bool checkRobotCollision(const Pose2D& pose, const RobotConfig& robot, const std::vector<MapSegment>& segments) {
    for (const MapSegment& seg : segments) {
        if (collideWithSegment(pose, robot, seg).hit) {
            return true;
        }
    }
    return false;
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
