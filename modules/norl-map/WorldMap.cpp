/*
 * Holds a table map of straight line and wall segments, loaded either from ftmap text read by the
 * YAML library or from dictionary entries. Each loader clears the map, checks the table size, then
 * checks every entry and stores it with its y flipped against the table height. Queries treat
 * lines and walls separately; the four table edges count as extra walls whenever hasTable() is
 * true. Point tests widen thin segments to a minimum tolerance, and the sensor helpers first move
 * a body-frame offset into table coordinates.
 */
#include "norl-map/WorldMap.hpp"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/parser.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <system_error>

namespace norl::map {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr const char* kKindMessage = "ftmap.lines.kind must be 'line' or 'wall'";

// Takes a parser's events and keeps only where the document started.
class DocumentStart : public YAML::EventHandler {
public:
    // Where the handled document began, used as the error position when trailing content is found.
    YAML::Mark mark;

    void OnDocumentStart(const YAML::Mark& m) override { mark = m; }
    void OnDocumentEnd() override {}
    void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
    void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
    void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string&) override {}
    void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
    void OnSequenceEnd() override {}
    void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
    void OnMapEnd() override {}
};

// The YAML reader reads one document and stops there, so a second JSON value, or text
// that is no JSON at all, after the first would be dropped unseen. Such content is
// refused as the reader refuses broken text. Only whitespace and comments may follow.
void refuseTrailingContent(const std::string& text) {
    std::istringstream in(text);
    YAML::Parser parser(in);
    DocumentStart first;
    // Empty text has no first document, so there is nothing to compare against.
    if (!parser.HandleNextDocument(first)) {
        return;
    }
    DocumentStart second;
    if (parser.HandleNextDocument(second)) {
        // This is a YAML exception, so parseFtmap's catch turns it into an FtmapParseError.
        throw YAML::ParserException(second.mark, "unexpected content after the first value");
    }
}

float distanceTo(const MapSegment& s, float x, float y) {
    return pointSegmentDistance(x, y, s.startX, s.startY, s.endX, s.endY);
}

// Appends a segment given in file coordinates, flipping its y against the table height.
void appendFlipped(std::vector<MapSegment>& out, SegmentKind kind, float heightCm, float startX, float startY,
                   float endX, float endY, float widthCm) {
    // Example: with table height 100, a file y of 20 is stored as 80.
    out.push_back(MapSegment{kind, startX, heightCm - startY, endX, heightCm - endY, widthCm});
}

// A coordinate may be any finite number; a size must also not be negative. A value of
// neither kind would make walls transparent or the table endless.
float checkedCoordinate(float value, const char* key) {
    if (!std::isfinite(value)) {
        throw FtmapParseError(std::string(key) + " must be a finite number");
    }
    return value;
}

float checkedSize(float value, const char* key) {
    // Zero passes, so a zero-width segment or a zero-sized table is accepted.
    if (!std::isfinite(value) || value < 0.0F) {
        throw FtmapParseError(std::string(key) + " must be a finite number of at least 0");
    }
    return value;
}

// Checks one entry in file coordinates, then appends it flipped against the table height.
void appendChecked(std::vector<MapSegment>& out, SegmentKind kind, float heightCm, float startX, float startY,
                   float endX, float endY, float widthCm) {
    // Checked in this order, so the error names the first bad field: y values, then x values, then
    // width, then the flipped y values.
    checkedCoordinate(startY, "ftmap.lines.startY");
    checkedCoordinate(endY, "ftmap.lines.endY");
    checkedCoordinate(startX, "ftmap.lines.startX");
    checkedCoordinate(endX, "ftmap.lines.endX");
    checkedSize(widthCm, "ftmap.lines.widthCm");
    // Flipping two huge numbers can still overflow.
    checkedCoordinate(heightCm - startY, "ftmap.lines.startY");
    checkedCoordinate(heightCm - endY, "ftmap.lines.endY");
    appendFlipped(out, kind, heightCm, startX, startY, endX, endY, widthCm);
}

bool kindFromText(const std::string& text, SegmentKind& kind) {
    // Matching is exact and case-sensitive.
    if (text == "line") {
        kind = SegmentKind::Line;
        return true;
    }
    if (text == "wall") {
        kind = SegmentKind::Wall;
        return true;
    }
    return false;
}

}  // namespace

FtmapParseError::FtmapParseError(const std::string& message) : std::runtime_error(message) {}
FtmapParseError::~FtmapParseError() = default;

float pointSegmentDistance(float px, float py, float ax, float ay, float bx, float by) {
    const float dx = bx - ax;
    const float dy = by - ay;
    // t is the unnormalised projection of p onto the segment: zero or less means a is nearest, and
    // this also covers a zero-length segment, so len2 is never divided by when it is 0.
    const float t = dx * (px - ax) + dy * (py - ay);
    if (t <= 0.0F) {
        return std::hypot(px - ax, py - ay);
    }
    const float len2 = dx * dx + dy * dy;
    if (t >= len2) {
        return std::hypot(px - bx, py - by);
    }
    // Example: a (0,0), b (10,0), p (5,3) gives t 50, len2 100, f 0.5, nearest point (5,0) and
    // distance 3.
    const float f = t / len2;
    return std::hypot(px - (ax + dx * f), py - (ay + dy * f));
}

void WorldMap::loadFtmap(const std::string& path) {
    // A folder opens as a stream on some systems but holds no text.
    std::error_code ec;
    // Binary mode hands the bytes to the parser unchanged.
    std::ifstream in(path, std::ios::binary);
    // The error_code overload keeps the directory test from throwing.
    if (!in || std::filesystem::is_directory(path, ec)) {
        throw FtmapParseError("cannot open ftmap file: " + path);
    }
    std::ostringstream text;
    text << in.rdbuf();
    parseFtmap(text.str());
}

void WorldMap::parseFtmap(const std::string& text) {
    YAML::Node parsed;
    try {
        // Loading first means broken text is reported with the loader's own message before the
        // trailing-content check runs.
        parsed = YAML::Load(text);
        refuseTrailingContent(text);
    } catch (const YAML::Exception& e) {
        throw FtmapParseError(std::string("ftmap parse error: ") + e.what());
    }
    // Read through a const node so that looking up a missing key never inserts it.
    const YAML::Node root = parsed;
    if (!root.IsMap()) {
        throw FtmapParseError("ftmap root must be an object");
    }
    const YAML::Node format = root["format"];
    // The as<>() conversions here and below are outside the try block, so a value of the wrong
    // type is reported as the YAML library's exception rather than FtmapParseError.
    if (!format || format.as<std::string>() != "flowchart-table-map") {
        throw FtmapParseError("ftmap format must be 'flowchart-table-map'");
    }
    const YAML::Node version = root["version"];
    if (!version || version.as<int>() != 1) {
        throw FtmapParseError("ftmap version must be 1");
    }
    const YAML::Node table = root["table"];
    if (!table || !table.IsMap()) {
        throw FtmapParseError("ftmap.table missing");
    }

    // From here on the map is filled in place.
    tableWidthCm = 0.0F;
    tableHeightCm = 0.0F;
    segments.clear();
    // Sizes are zeroed before the checks, so a bad widthCm leaves an empty map rather than the
    // previous one; a bad heightCm leaves the new width with zero height.
    tableWidthCm = checkedSize(table["widthCm"].as<float>(), "ftmap.table.widthCm");
    tableHeightCm = checkedSize(table["heightCm"].as<float>(), "ftmap.table.heightCm");

    const YAML::Node lineList = root["lines"];
    // Without a lines key the map has its table and no segments.
    if (!lineList) {
        return;
    }
    if (!lineList.IsSequence()) {
        throw FtmapParseError("ftmap.lines must be an array");
    }
    for (const YAML::Node& entry : lineList) {
        if (!entry.IsMap()) {
            throw FtmapParseError("ftmap.lines entry must be an object");
        }
        SegmentKind kind{};
        if (!kindFromText(entry["kind"].as<std::string>(), kind)) {
            throw FtmapParseError(kKindMessage);
        }
        const float startY = entry["startY"].as<float>();
        const float endY = entry["endY"].as<float>();
        const float startX = entry["startX"].as<float>();
        const float endX = entry["endX"].as<float>();
        const float widthCm = entry["widthCm"].as<float>();
        // An entry that fails leaves the entries before it in segments.
        appendChecked(segments, kind, tableHeightCm, startX, startY, endX, endY, widthCm);
    }
}

void WorldMap::loadFromDict(float widthCm, float heightCm, const std::vector<FtmapDictEntry>& entries) {
    tableWidthCm = 0.0F;
    tableHeightCm = 0.0F;
    segments.clear();
    // Same reset-then-check order as parseFtmap, so a failure never leaves the previous map in
    // place.
    tableWidthCm = checkedSize(widthCm, "ftmap.table.widthCm");
    tableHeightCm = checkedSize(heightCm, "ftmap.table.heightCm");
    for (const FtmapDictEntry& e : entries) {
        SegmentKind kind{};
        if (!kindFromText(e.kind, kind)) {
            throw FtmapParseError(kKindMessage);
        }
        appendChecked(segments, kind, heightCm, e.startX, e.startY, e.endX, e.endY, e.widthCm);
    }
}

std::vector<MapSegment> WorldMap::lines() const {
    std::vector<MapSegment> out;
    // Kept in load order, with their flipped coordinates.
    std::copy_if(segments.begin(), segments.end(), std::back_inserter(out),
                 [](const MapSegment& s) { return s.kind == SegmentKind::Line; });
    return out;
}

std::vector<MapSegment> WorldMap::tableEdges() const {
    if (!hasTable()) {
        return {};
    }
    const float w = tableWidthCm;
    const float h = tableHeightCm;
    // Zero-width walls around the rectangle, corner to corner: (0,0), (w,0), (w,h), (0,h), and
    // back.
    return {
        MapSegment{SegmentKind::Wall, 0.0F, 0.0F, w, 0.0F, 0.0F},
        MapSegment{SegmentKind::Wall, w, 0.0F, w, h, 0.0F},
        MapSegment{SegmentKind::Wall, w, h, 0.0F, h, 0.0F},
        MapSegment{SegmentKind::Wall, 0.0F, h, 0.0F, 0.0F, 0.0F},
    };
}

std::vector<MapSegment> WorldMap::walls() const {
    std::vector<MapSegment> out;
    std::copy_if(segments.begin(), segments.end(), std::back_inserter(out),
                 [](const MapSegment& s) { return s.kind == SegmentKind::Wall; });
    // Appended after the map's own walls.
    const std::vector<MapSegment> edges = tableEdges();
    out.insert(out.end(), edges.begin(), edges.end());
    return out;
}

bool WorldMap::isOnLine(float x, float y) const {
    return std::any_of(segments.begin(), segments.end(), [&](const MapSegment& s) {
        // Thin lines are widened: a 1 cm line uses 0.75 cm, while a 3 cm line uses its half width
        // of 1.5 cm.
        return s.kind == SegmentKind::Line && distanceTo(s, x, y) <= std::max(s.widthCm / 2.0F, 0.75F);
    });
}

bool WorldMap::isOnWall(float x, float y) const {
    const bool onWall = std::any_of(segments.begin(), segments.end(), [&](const MapSegment& s) {
        return s.kind == SegmentKind::Wall && distanceTo(s, x, y) <= std::max(s.widthCm / 2.0F, 0.5F);
    });
    if (onWall) {
        return true;
    }
    const std::vector<MapSegment> edges = tableEdges();
    // Edges are checked only when no map wall matched, always with the fixed 0.5 cm tolerance.
    return std::any_of(edges.begin(), edges.end(), [&](const MapSegment& s) { return distanceTo(s, x, y) <= 0.5F; });
}

float WorldMap::distanceToNearestLine(float x, float y) const {
    // Stays infinite when the map has no line segments.
    float best = kInf;
    for (const MapSegment& s : segments) {
        if (s.kind == SegmentKind::Line) {
            best = std::min(best, distanceTo(s, x, y));
        }
    }
    return best;
}

float WorldMap::distanceToNearestWall(float x, float y) const {
    float best = kInf;
    // Includes the table edges, so with a table this is finite even without map walls.
    for (const MapSegment& s : walls()) {
        best = std::min(best, distanceTo(s, x, y));
    }
    return best;
}

WorldMap::Point WorldMap::sensorFieldPosition(float x, float y, float theta, const SensorOffset& offset) const {
    const float c = std::cos(theta);
    const float s = std::sin(theta);
    // forward points along theta and lateral 90 degrees anticlockwise from it: at theta 0 a
    // lateral offset adds to y, and at theta pi/2 a forward offset of 5 moves (x, y) to (x, y +
    // 5).
    return Point{x + offset.forward * c - offset.lateral * s, y + offset.forward * s + offset.lateral * c};
}

bool WorldMap::sensorIsOnLine(float x, float y, float theta, const SensorOffset& offset) const {
    const Point p = sensorFieldPosition(x, y, theta, offset);
    return isOnLine(p.x, p.y);
}

bool WorldMap::sensorIsOnWall(float x, float y, float theta, const SensorOffset& offset) const {
    const Point p = sensorFieldPosition(x, y, theta, offset);
    return isOnWall(p.x, p.y);
}

}  // namespace norl::map
