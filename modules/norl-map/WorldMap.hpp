#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/api.hpp"

namespace norl::map {

enum class SegmentKind : std::uint8_t { Line = 0, Wall = 1 };

// A straight stroke on the table, in centimetres with y upward: a black line that the
// line sensors see, or a wall the robot collides with. widthCm is the stroke width of a
// line or the thickness of a wall.
struct MapSegment {
    SegmentKind kind = SegmentKind::Line;
    float startX = 0.0F;
    float startY = 0.0F;
    float endX = 0.0F;
    float endY = 0.0F;
    float widthCm = 0.0F;
};

// Mounting offset of a sensor from the robot's reference point (cm): forward along
// the heading, lateral to the left.
struct SensorOffset {
    float forward = 0.0F;
    float lateral = 0.0F;
};

// Every failure that the table-map checks detect.
class TAVRIN_API FtmapParseError : public std::runtime_error {
public:
    explicit FtmapParseError(const std::string& message);
    ~FtmapParseError() override;
};

// Distance from point (px, py) to the segment (ax, ay)->(bx, by), single precision.
TAVRIN_API float pointSegmentDistance(float px, float py, float ax, float ay, float bx, float by);

// The table the simulated robot drives on. Table-map files count y downward from the
// far edge; every y is flipped on loading so that the map's y grows upward.
class TAVRIN_API WorldMap {
public:
    struct FtmapDictEntry {
        std::string kind;  // "line" or "wall"
        float startX = 0.0F;
        float startY = 0.0F;  // file coordinates (y downward)
        float endX = 0.0F;
        float endY = 0.0F;
        float widthCm = 0.0F;
    };

    float tableWidthCm = 0.0F;
    float tableHeightCm = 0.0F;
    std::vector<MapSegment> segments;

    // Reads a table-map file (JSON); throws FtmapParseError, or the YAML reader's own
    // exception for a missing or unreadable key of a table or line entry. Coordinates
    // must be finite, sizes finite and not negative (FtmapParseError naming the key).
    // The text holds one value: content after it, other than whitespace and comments,
    // is a parse error.
    void loadFtmap(const std::string& path);
    void parseFtmap(const std::string& text);
    void loadFromDict(float widthCm, float heightCm, const std::vector<FtmapDictEntry>& entries);

    std::vector<MapSegment> lines() const;
    // The walls in map order, then the four table edges (width 0) when the table has a size.
    std::vector<MapSegment> walls() const;

    bool isOnLine(float x, float y) const;
    bool isOnBlackLine(float x, float y) const { return isOnLine(x, y); }
    bool isOnWall(float x, float y) const;
    float distanceToNearestLine(float x, float y) const;
    float distanceToNearestWall(float x, float y) const;

    struct Point {
        float x = 0.0F;
        float y = 0.0F;
    };
    Point sensorFieldPosition(float x, float y, float theta, const SensorOffset& offset) const;
    bool sensorIsOnLine(float x, float y, float theta, const SensorOffset& offset) const;
    bool sensorIsOnWall(float x, float y, float theta, const SensorOffset& offset) const;

    bool hasTable() const { return tableWidthCm > 0.0F && tableHeightCm > 0.0F; }
    // The four table edges as walls of width 0: bottom, right, top, left.
    std::vector<MapSegment> tableEdges() const;
};

}  // namespace norl::map
