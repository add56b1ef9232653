// One tick of the simulated world: a robot circling in the open on a table of 200 x 120 cm.
// Every row compares a table with walls against the same table without any (its four edges
// still take part in the collision test of every tick):
//   - the practice table, whose walls stay out of the robot's reach;
//   - 10, 100 and 1000 short walls on a ring just outside the robot's path, near enough
//     that every tick sweeps the motion in small steps against every wall, and never touched.
#include <benchmark/benchmark.h>

#include <cmath>
#include <string>

#include "benchmarks/ratio.hpp"
#include "norl-map/WorldMap.hpp"
#include "norl-sim/SimWorld.hpp"

#ifndef TAVRIN_PRACTICE_TABLE
#error "TAVRIN_PRACTICE_TABLE must name the practice table map"
#endif

namespace {

constexpr float kStepS = 0.02F;  // a control step
constexpr float kTableWidthCm = 200.0F;
constexpr float kTableHeightCm = 120.0F;

// Left 20 %, right 60 %: a circle of about 15 cm radius around (50, 75), clear of every
// wall of the practice table, so all runs sweep the same path.
const norl::sim::Pose2D kStart{50.0F, 60.0F, 0.0F};
constexpr float kCentreX = 50.0F;
constexpr float kCentreY = 75.0F;
// The robot (an 18 cm box) reaches at most 15 + 12.8 cm from the centre of its circle; the
// collision test looks for walls up to 19 cm around the rotation centre, so walls 31.5 cm
// from the centre are tested on every tick and never touched.
constexpr float kRingRadiusCm = 32.0F;
constexpr float kRingWallWidthCm = 1.0F;

norl::sim::SimWorld circlingRobot(const norl::map::WorldMap& map) {
    norl::sim::SimWorld world;
    world.configure(norl::sim::RobotConfig{}, norl::sim::SimMotorMap{});
    world.setMap(map);
    world.setPose(kStart);
    world.setMotorCommand(0, 20);
    world.setMotorCommand(1, 60);
    return world;
}

void circle(benchmark::State& state, const norl::map::WorldMap& map) {
    norl::sim::SimWorld world = circlingRobot(map);
    int ticks = 0;
    for (auto _ : state) {
        world.tick(kStepS);
        benchmark::DoNotOptimize(world.pose());
        if (++ticks == 100000) {  // restart the path, so the trail stays small
            state.PauseTiming();
            world.setPose(kStart);
            ticks = 0;
            state.ResumeTiming();
        }
    }
}

norl::map::WorldMap emptyTable() {
    norl::map::WorldMap table;
    table.tableWidthCm = kTableWidthCm;
    table.tableHeightCm = kTableHeightCm;
    return table;
}

// `count` walls, each covering half of its share of the ring, 1 cm thick.
norl::map::WorldMap ringOfWalls(int count) {
    norl::map::WorldMap table = emptyTable();
    const float share = 6.28318530717958647692F / static_cast<float>(count);
    for (int i = 0; i < count; ++i) {
        const float a = share * static_cast<float>(i);
        const float b = a + share / 2.0F;
        table.segments.push_back({norl::map::SegmentKind::Wall, kCentreX + kRingRadiusCm * std::cos(a),
                                  kCentreY + kRingRadiusCm * std::sin(a), kCentreX + kRingRadiusCm * std::cos(b),
                                  kCentreY + kRingRadiusCm * std::sin(b), kRingWallWidthCm});
    }
    return table;
}

// Whether the robot follows the same path with the walls as without them over a few laps
// (a wall it touched would push it off the path).
bool untouched(const norl::map::WorldMap& walls) {
    norl::sim::SimWorld open = circlingRobot(emptyTable());
    norl::sim::SimWorld walled = circlingRobot(walls);
    for (int i = 0; i < 2000; ++i) {
        open.tick(kStepS);
        walled.tick(kStepS);
    }
    const norl::sim::Pose2D a = open.pose();
    const norl::sim::Pose2D b = walled.pose();
    return a.x == b.x && a.y == b.y && a.theta == b.theta;
}

void BM_WorldTickEmptyTable(benchmark::State& state) { circle(state, emptyTable()); }

void BM_WorldTickPracticeTable(benchmark::State& state) {
    norl::map::WorldMap table;
    table.loadFtmap(TAVRIN_PRACTICE_TABLE);
    if (table.tableWidthCm != kTableWidthCm || table.tableHeightCm != kTableHeightCm) {
        state.SkipWithError("the practice table is no longer 200 x 120 cm");
        return;
    }
    tavrin_bench::goal(state, "2x");
    circle(state, table);
}

template <int Walls>
void BM_WorldTickRingOfWalls(benchmark::State& state) {
    const norl::map::WorldMap table = ringOfWalls(Walls);
    if (!untouched(table)) {
        state.SkipWithError("the robot touches the ring of walls");
        return;
    }
    circle(state, table);
}

}  // namespace

#define TAVRIN_WORLD_TICK_ROW(row, subject)                  \
    TAVRIN_RATIO_BASELINE(row, BM_WorldTickEmptyTable);      \
    TAVRIN_RATIO_SUBJECT(row, subject)

TAVRIN_WORLD_TICK_ROW("world tick, practice table against an empty table of its size", BM_WorldTickPracticeTable);
TAVRIN_WORLD_TICK_ROW("world tick, 10 walls near the robot against an empty table", BM_WorldTickRingOfWalls<10>);
TAVRIN_WORLD_TICK_ROW("world tick, 100 walls near the robot against an empty table", BM_WorldTickRingOfWalls<100>);
TAVRIN_WORLD_TICK_ROW("world tick, 1000 walls near the robot against an empty table", BM_WorldTickRingOfWalls<1000>);
