/*
 * Tests for the table-map reader and queries, in four parts. The parse tests use a map that
 * already holds content to show what a failed load leaves behind: root, format, version and table
 * checks leave it as it was, while a failure at or after the table size keeps the fields assigned
 * so far. Other tests cover file and dict loading, the y flip and entry order, and the line, wall,
 * distance and sensor queries, each traced to exact centimetre values.
 */
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <unistd.h>

#include "norl-map/WorldMap.hpp"

using norl::map::FtmapParseError;
using norl::map::MapSegment;
using norl::map::SegmentKind;
using norl::map::WorldMap;

namespace {

// The root's required keys without the enclosing braces, so that mapText can append more keys; the
// table is 200 by 100 cm, so a file y of v becomes 100 - v.
const std::string kHeader = R"("format": "flowchart-table-map", "version": 1, "table": {"widthCm": 200, "heightCm": 100})";

// `lines` is spliced in before the closing brace, so it must be empty or begin with a comma;
// mapText("") is a valid map with no entries.
std::string mapText(const std::string& lines) { return "{" + kHeader + lines + "}"; }

// std::to_string writes each float with six decimals, e.g. 10 becomes "10.000000", which the
// reader still takes as a plain number.
std::string lineEntry(const std::string& kind, float sx, float sy, float ex, float ey, float w) {
    return R"({"kind": ")" + kind + R"(", "startX": )" + std::to_string(sx) + R"(, "startY": )" + std::to_string(sy) +
           R"(, "endX": )" + std::to_string(ex) + R"(, "endY": )" + std::to_string(ey) + R"(, "widthCm": )" +
           std::to_string(w) + "}";
}

// A map that is not empty, to show whether a failed load touched it.
WorldMap prefilled() {
    // Table 50 by 40 with one line; these values differ from kHeader's 200 by 100, so
    // expectUntouched can tell a kept map from a reloaded one.
    WorldMap m;
    m.loadFromDict(50.0F, 40.0F, {{"line", 1, 2, 3, 4, 1}});
    return m;
}

// Checks the three values prefilled sets; a load that got as far as the table size would have
// changed the width to 200.
void expectUntouched(const WorldMap& m) {
    EXPECT_EQ(m.tableWidthCm, 50.0F);
    EXPECT_EQ(m.tableHeightCm, 40.0F);
    EXPECT_EQ(m.segments.size(), 1U);
}

// Parses `text` into `m` and expects the map's own error with `message`.
void expectFtmapError(WorldMap& m, const std::string& text, const std::string& message) {
    // Only FtmapParseError is caught here, so an error of any other type escapes and fails the
    // test, as does returning normally.
    try {
        m.parseFtmap(text);
        ADD_FAILURE() << "no error for " << text;
    } catch (const FtmapParseError& e) {
        EXPECT_EQ(e.what(), message) << text;
    }
}

TEST(WorldMapParse, ValidationFailuresLeaveTheMapUntouched) {
    struct Case {
        std::string text;
        std::string message;
    };
    // Checks run in order root, format, version, table: a text missing both format and version
    // reports format, and a table that is an array counts as missing.
    const Case cases[] = {
        {"", "ftmap root must be an object"},
        {"[1, 2]", "ftmap root must be an object"},
        {R"({"version": 1, "table": {"widthCm": 1, "heightCm": 1}})", "ftmap format must be 'flowchart-table-map'"},
        {R"({"format": "other", "version": 1})", "ftmap format must be 'flowchart-table-map'"},
        {R"({"format": "flowchart-table-map", "table": {}})", "ftmap version must be 1"},
        {R"({"format": "flowchart-table-map", "version": 2, "table": {}})", "ftmap version must be 1"},
        {R"({"format": "flowchart-table-map", "version": 1})", "ftmap.table missing"},
        {R"({"format": "flowchart-table-map", "version": 1, "table": [1]})", "ftmap.table missing"},
    };
    for (const Case& c : cases) {
        WorldMap m = prefilled();
        expectFtmapError(m, c.text, c.message);
        expectUntouched(m);
    }

    WorldMap m = prefilled();
    try {
        // Unreadable text is reported through FtmapParseError with a fixed prefix; only the prefix
        // is checked, since the rest is the YAML reader's message.
        m.parseFtmap("{\"format\": [unclosed");
        ADD_FAILURE() << "no error for broken text";
    } catch (const FtmapParseError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("ftmap parse error: ", 0), 0U) << e.what();
    }
    expectUntouched(m);
}

TEST(WorldMapParse, ContentAfterTheMapIsAParseError) {
    // The trailing-content columns below are 1-based and count from this string's length n:
    // content right after the closing brace is at column n + 1, and " garbage" puts its first
    // letter at n + 2.
    const std::string map = mapText("");
    const std::string withWall = mapText(", \"lines\": [" + lineEntry("wall", 0, 10, 10, 10, 2) + "]");
    struct Case {
        std::string text;
        std::string where;  // the reader's position of the trailing content
    };
    // A YAML document marker "---" counts as trailing content even with nothing after it, so a
    // file cannot hide a second document behind the first.
    const Case refused[] = {
        {map + withWall, "line 1, column " + std::to_string(map.size() + 1)},
        {map + "\n" + withWall + "\n", "line 2, column 1"},
        {map + " garbage", "line 1, column " + std::to_string(map.size() + 2)},
        {map + "\n\n  42\n", "line 3, column 3"},
        {map + ",", "line 1, column " + std::to_string(map.size() + 1)},
        {map + "\n---\n" + withWall, "line 2, column 1"},
        {map + "\n---\n", "line 2, column 1"},
    };
    for (const Case& c : refused) {
        WorldMap m = prefilled();
        expectFtmapError(m, c.text,
                         "ftmap parse error: yaml-cpp: error at " + c.where + ": unexpected content after the first value");
        expectUntouched(m);
    }
    // Broken trailing content is refused by the reader's own message.
    for (const std::string tail : {"]", "\n\"open", "\n?"}) {
        WorldMap m = prefilled();
        try {
            m.parseFtmap(map + tail);
            ADD_FAILURE() << "no error for " << map + tail;
        } catch (const FtmapParseError& e) {
            EXPECT_EQ(std::string(e.what()).rfind("ftmap parse error: yaml-cpp: error at ", 0), 0U) << e.what();
        }
        expectUntouched(m);
    }

    // Whitespace and comments after the map are fine.
    for (const std::string tail : {"\n", "\r\n", " \t\n\n   ", "\n# drawn by hand\n"}) {
        WorldMap m = prefilled();
        m.parseFtmap(withWall + tail);
        EXPECT_EQ(m.tableWidthCm, 200.0F);
        EXPECT_EQ(m.segments.size(), 1U) << tail;
    }
}

TEST(WorldMapParse, LineFailuresKeepWhatWasReadBefore) {
    struct Case {
        std::string lines;
        std::string message;  // empty: the YAML reader's own error is expected
    };
    const std::string good = lineEntry("line", 10, 20, 50, 20, 1);
    // Each case puts the bad entry second, so the good first entry shows that entries read before
    // a failure stay. The kind must match "line" or "wall" exactly: "Wall" and "walls" are both
    // refused.
    const Case cases[] = {
        {R"(, "lines": null)", "ftmap.lines must be an array"},
        {R"(, "lines": {"a": 1})", "ftmap.lines must be an array"},
        {", \"lines\": [" + good + ", 3]", "ftmap.lines entry must be an object"},
        {", \"lines\": [" + good + ", " + lineEntry("Wall", 0, 0, 1, 1, 1) + "]",
         "ftmap.lines.kind must be 'line' or 'wall'"},
        {", \"lines\": [" + good + ", " + lineEntry("walls", 0, 0, 1, 1, 1) + "]",
         "ftmap.lines.kind must be 'line' or 'wall'"},
    };
    for (const Case& c : cases) {
        WorldMap m = prefilled();
        expectFtmapError(m, mapText(c.lines), c.message);
        EXPECT_EQ(m.tableWidthCm, 200.0F);
        EXPECT_EQ(m.tableHeightCm, 100.0F);
        // The good first entry (when there is one) stays; the prefilled segment is gone.
        EXPECT_LE(m.segments.size(), 1U);
        for (const MapSegment& s : m.segments) {
            // The good entry's file y of 20 becomes 100 - 20 = 80 with the 200 by 100 table.
            EXPECT_EQ(s.startY, 80.0F);
        }
    }

    // A missing key is the YAML reader's invalid-node error naming it; earlier entries stay.
    WorldMap m = prefilled();
    const std::string noStartX = R"({"kind": "wall", "startY": 1, "endY": 2, "endX": 3, "widthCm": 1})";
    try {
        // A missing key is not rewrapped: the YAML reader's InvalidNode escapes, and
        // FtmapParseError is caught first only so that a wrong type fails the test.
        m.parseFtmap(mapText(", \"lines\": [" + good + ", " + noStartX + "]"));
        ADD_FAILURE() << "no error for a missing key";
    } catch (const FtmapParseError&) {
        ADD_FAILURE() << "missing key reported as FtmapParseError";
    } catch (const YAML::InvalidNode& e) {
        EXPECT_NE(std::string(e.what()).find("startX"), std::string::npos) << e.what();
    }
    EXPECT_EQ(m.segments.size(), 1U);

    // A value that cannot be read as a number is the reader's bad-conversion error.
    EXPECT_THROW(m.parseFtmap(mapText(R"(, "lines": [{"kind": "line", "startY": "abc"}])")), YAML::BadConversion);

    // A bad table size: width read, height left 0, no segments.
    m = prefilled();
    // The table block has no heightCm; the width is assigned before the height lookup throws, and
    // the segments are gone, so a partly read table is what remains.
    EXPECT_THROW(m.parseFtmap(R"({"format": "flowchart-table-map", "version": 1, "table": {"widthCm": 7}})"),
                 YAML::InvalidNode);
    EXPECT_EQ(m.tableWidthCm, 7.0F);
    EXPECT_EQ(m.tableHeightCm, 0.0F);
    EXPECT_TRUE(m.segments.empty());
}

TEST(WorldMapParse, RefusesNumbersNoTableHas) {
    const std::string tableOnly = R"({"format": "flowchart-table-map", "version": 1, "table": )";
    struct Case {
        std::string text;
        std::string message;
        float width;  // the table width left behind
    };
    const std::string good = lineEntry("wall", 10, 20, 50, 20, 3);
    auto withEntry = [&](const std::string& entry) { return mapText(", \"lines\": [" + good + ", " + entry + "]"); };
    // A bad widthCm leaves the width at 0, not the prefilled 50, while a bad heightCm keeps the
    // width of 200 already read. Coordinates only need to be finite; widths and sizes must also
    // not be negative, so -1e-3 is refused. YAML spellings of infinity and NaN in any case are all
    // caught.
    const Case cases[] = {
        {tableOnly + R"({"widthCm": .inf, "heightCm": 100}})", "ftmap.table.widthCm must be a finite number of at least 0", 0},
        {tableOnly + R"({"widthCm": -5, "heightCm": 100}})", "ftmap.table.widthCm must be a finite number of at least 0", 0},
        {tableOnly + R"({"widthCm": 200, "heightCm": .nan}})", "ftmap.table.heightCm must be a finite number of at least 0", 200},
        {tableOnly + R"({"widthCm": 200, "heightCm": -1e-3}})", "ftmap.table.heightCm must be a finite number of at least 0", 200},
        {withEntry(R"({"kind": "wall", "startX": 1, "startY": 2, "endX": 3, "endY": 4, "widthCm": .inf})"),
         "ftmap.lines.widthCm must be a finite number of at least 0", 200},
        {withEntry(R"({"kind": "wall", "startX": 1, "startY": 2, "endX": 3, "endY": 4, "widthCm": -1})"),
         "ftmap.lines.widthCm must be a finite number of at least 0", 200},
        {withEntry(R"({"kind": "line", "startX": .nan, "startY": 2, "endX": 3, "endY": 4, "widthCm": 1})"),
         "ftmap.lines.startX must be a finite number", 200},
        {withEntry(R"({"kind": "line", "startX": 1, "startY": -.inf, "endX": 3, "endY": 4, "widthCm": 1})"),
         "ftmap.lines.startY must be a finite number", 200},
        {withEntry(R"({"kind": "line", "startX": 1, "startY": 2, "endX": 3, "endY": .NaN, "widthCm": 1})"),
         "ftmap.lines.endY must be a finite number", 200},
        {withEntry(R"({"kind": "line", "startX": 1, "startY": 2, "endX": -.Inf, "endY": 4, "widthCm": 1})"),
         "ftmap.lines.endX must be a finite number", 200},
        // Each number finite, but the flip of y against the table height overflows.
        {tableOnly + R"({"widthCm": 200, "heightCm": 3e38}, "lines": [{"kind": "line", "startX": 1, "startY": -3e38, "endX": 3, "endY": 4, "widthCm": 1}]})",
         "ftmap.lines.startY must be a finite number", 200},
    };
    for (const Case& c : cases) {
        WorldMap m = prefilled();
        expectFtmapError(m, c.text, c.message);
        EXPECT_EQ(m.tableWidthCm, c.width) << c.text;
        EXPECT_LE(m.segments.size(), 1U) << c.text;  // at most the good entry before the bad one
        for (const MapSegment& s : m.segments) {
            EXPECT_TRUE(std::isfinite(s.widthCm) && std::isfinite(s.startY));
        }
    }
    // Large but finite numbers, and sizes of 0, are still read.
    WorldMap m;
    // Coordinates of a million centimetres and a width of 0 pass the same checks.
    m.parseFtmap(mapText(", \"lines\": [" + lineEntry("line", -1e6F, 0, 1e6F, 0, 0) + "]"));
    EXPECT_EQ(m.segments.size(), 1U);

    const float inf = std::numeric_limits<float>::infinity();
    WorldMap d;
    // loadFromDict applies the same finiteness and sign checks as the file reader and throws the
    // same error type.
    EXPECT_THROW(d.loadFromDict(inf, 60, {}), FtmapParseError);
    EXPECT_THROW(d.loadFromDict(100, 60, {{"wall", 0, 10, 5, 10, inf}}), FtmapParseError);
    EXPECT_THROW(d.loadFromDict(100, 60, {{"wall", 0, std::nanf(""), 5, 10, 1}}), FtmapParseError);
}

TEST(WorldMapParse, FlipsYAndKeepsOrder) {
    WorldMap m;
    // The third entry lists its keys in another order, quotes startY and adds an unknown "note"
    // key, which is skipped.
    m.parseFtmap(mapText(", \"lines\": [" + lineEntry("line", 10, 20, 50, 20, 1) + ", " +
                         lineEntry("wall", 0, 0, 30, 100, 2) + R"(, {"kind": "line", "startY": "5", "endY": 5,
                         "startX": 1, "endX": 2, "widthCm": 1, "note": "ignored"}])"));
    ASSERT_EQ(m.segments.size(), 3U);
    const MapSegment& a = m.segments[0];
    EXPECT_EQ(a.kind, SegmentKind::Line);
    EXPECT_EQ(a.startX, 10.0F);
    EXPECT_EQ(a.startY, 80.0F);
    EXPECT_EQ(a.endX, 50.0F);
    EXPECT_EQ(a.endY, 80.0F);
    EXPECT_EQ(a.widthCm, 1.0F);
    EXPECT_EQ(m.segments[1].kind, SegmentKind::Wall);
    // The wall from file (0,0) to (30,100) flips to startY 100 and endY 0; the ends are not
    // swapped.
    EXPECT_EQ(m.segments[1].startY, 100.0F);
    EXPECT_EQ(m.segments[1].endY, 0.0F);
    // The quoted "5" flips to 100 - 5 = 95.
    EXPECT_EQ(m.segments[2].startY, 95.0F);  // a quoted number is read by its text

    // A map with no "lines" key and one with an empty array both clear the prefilled segment.
    for (const std::string& lines : {std::string(), std::string(R"(, "lines": [])")}) {
        WorldMap empty = prefilled();
        empty.parseFtmap(mapText(lines));
        EXPECT_EQ(empty.tableWidthCm, 200.0F);
        EXPECT_TRUE(empty.segments.empty());
    }
}

TEST(WorldMapLoad, ReadsFilesAndDictEntries) {
    // The process id makes the folder name unique, so parallel runs of the test do not share
    // files.
    const auto dir = std::filesystem::temp_directory_path() / ("ftmap_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto path = dir / "table.json";
    std::ofstream(path) << mapText(", \"lines\": [" + lineEntry("wall", 0, 10, 10, 10, 2) + "]");
    WorldMap m;
    m.loadFtmap(path.string());
    ASSERT_EQ(m.segments.size(), 1U);
    // The file's startY of 10 flips to 100 - 10 = 90.
    EXPECT_EQ(m.segments[0].startY, 90.0F);

    const std::string missing = (dir / "nope.json").string();
    try {
        m.loadFtmap(missing);
        ADD_FAILURE();
    } catch (const FtmapParseError& e) {
        EXPECT_EQ(e.what(), "cannot open ftmap file: " + missing);
    }
    // A folder is no file either.
    try {
        m.loadFtmap(dir.string());
        ADD_FAILURE();
    } catch (const FtmapParseError& e) {
        EXPECT_EQ(e.what(), "cannot open ftmap file: " + dir.string());
    }
    // A file holding a second map after the first is refused, not read in half.
    const auto twice = dir / "twice.json";
    std::ofstream(twice) << mapText("") << "\n" << mapText(", \"lines\": [" + lineEntry("wall", 0, 10, 10, 10, 2) + "]");
    try {
        m.loadFtmap(twice.string());
        ADD_FAILURE() << "no error for two maps in one file";
    } catch (const FtmapParseError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "ftmap parse error: yaml-cpp: error at line 2, column 1: unexpected content after the first value");
    }
    // The failed load left the single wall from table.json in place.
    ASSERT_EQ(m.segments.size(), 1U);
    std::filesystem::remove_all(dir);

    WorldMap d;
    // The second entry's "Line" fails the exact kind match; the first entry stays, with startY 10
    // flipped against the height of 60 to 50.
    EXPECT_THROW(d.loadFromDict(100, 60, {{"wall", 0, 10, 5, 10, 1}, {"Line", 0, 0, 1, 1, 1}, {"line", 0, 0, 1, 1, 1}}),
                 FtmapParseError);
    ASSERT_EQ(d.segments.size(), 1U);
    EXPECT_EQ(d.segments[0].kind, SegmentKind::Wall);
    EXPECT_EQ(d.segments[0].startY, 50.0F);
    EXPECT_EQ(d.tableHeightCm, 60.0F);
}

TEST(WorldMapQuery, LinesWallsAndDistances) {
    WorldMap m;
    // File y values 20, 50 and the wall's 0 to 40 flip to 80, 50 and 100 to 60.
    m.loadFromDict(200, 100, {{"line", 10, 20, 50, 20, 1}, {"line", 10, 50, 50, 50, 3}, {"wall", 100, 0, 100, 40, 4}});
    // Line at y = 80, width 1: within 0.75 cm counts.
    EXPECT_TRUE(m.isOnLine(30, 80.75F));
    EXPECT_FALSE(m.isOnLine(30, 80.76F));
    EXPECT_TRUE(m.isOnBlackLine(30, 79.25F));
    // Line at y = 50, width 3: 1.5 cm.
    EXPECT_TRUE(m.isOnLine(30, 51.5F));
    EXPECT_FALSE(m.isOnLine(30, 51.6F));
    // Past the end of a segment the distance is to its end point.
    EXPECT_FLOAT_EQ(m.distanceToNearestLine(53, 84), 5.0F);
    // Wall from (100,100) to (100,60), thickness 4: half-width 2.
    EXPECT_TRUE(m.isOnWall(102, 80));
    EXPECT_FALSE(m.isOnWall(102.1F, 80));
    // Wall distance is measured to the centre line, not the surface: 3 cm, not 1.
    EXPECT_FLOAT_EQ(m.distanceToNearestWall(103, 80), 3.0F);

    ASSERT_EQ(m.lines().size(), 2U);
    const auto walls = m.walls();
    // One map wall followed by the four table edges, so index 1 is the bottom edge and index 2 the
    // right.
    ASSERT_EQ(walls.size(), 5U);
    EXPECT_EQ(walls[0].startX, 100.0F);
    EXPECT_EQ(walls[2].startX, 200.0F);  // right edge (W,0)->(W,H)
    EXPECT_EQ(walls[2].endY, 100.0F);
    EXPECT_EQ(walls[4].endY, 0.0F);      // left edge ends at the origin

    const auto offset = norl::map::SensorOffset{5.0F, 1.0F};
    // Forward 5 along the heading pi/2 moves (10, 20) to (10, 25); the 1 cm lateral offset to the
    // left of that heading is toward negative x, giving (9, 25).
    const auto p = m.sensorFieldPosition(10, 20, static_cast<float>(M_PI / 2), offset);
    EXPECT_NEAR(p.x, 9.0F, 1e-5F);
    EXPECT_NEAR(p.y, 25.0F, 1e-5F);
    EXPECT_TRUE(m.sensorIsOnLine(25, 79, 0.0F, offset));  // the sensor sits at (30, 80)
    // The sensor lands at (30, 76), 4 cm from the line at y 80 and 26 from the line at y 50.
    EXPECT_FALSE(m.sensorIsOnLine(25, 75, 0.0F, offset));
    EXPECT_TRUE(m.sensorIsOnWall(94, 79, 0.0F, offset));   // (99, 80): 1 cm from the wall's centre line
}

TEST(WorldMapQuery, TableEdgesAndEmptyMaps) {
    WorldMap m;
    // With a table size but no entries, walls() holds only the edges.
    m.loadFromDict(200, 100, {});
    // The edges have width 0, yet a point 0.4 cm from the left edge counts as on the wall and one
    // 0.6 cm from it does not.
    EXPECT_TRUE(m.isOnWall(0.4F, 50));
    EXPECT_FALSE(m.isOnWall(0.6F, 50));
    const auto walls = m.walls();
    ASSERT_EQ(walls.size(), 4U);
    EXPECT_EQ(walls[1].startX, 200.0F);
    EXPECT_EQ(walls[1].endY, 100.0F);
    EXPECT_FALSE(m.isOnLine(0, 0));
    // With no line segments, the distance is infinity rather than an error.
    EXPECT_EQ(m.distanceToNearestLine(1, 1), std::numeric_limits<float>::infinity());
    EXPECT_FLOAT_EQ(m.distanceToNearestWall(3, 50), 3.0F);

    WorldMap none;
    // A default map has no table size, so it has no edges and no walls at all.
    EXPECT_TRUE(none.walls().empty());
    EXPECT_FALSE(none.isOnWall(0, 0));
    EXPECT_EQ(none.distanceToNearestWall(0, 0), std::numeric_limits<float>::infinity());
    // A segment whose two ends coincide measures to that point: (3, 4) from the origin is 5.
    EXPECT_FLOAT_EQ(norl::map::pointSegmentDistance(3, 4, 0, 0, 0, 0), 5.0F);  // a point segment
}

}  // namespace
