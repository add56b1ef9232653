// One tick of the simulated world: a robot circling in the open on an empty table (the
// baseline) and on the practice table, where walls and table edges take part in the
// collision sweep of every tick.
#include <benchmark/benchmark.h>

#include <string>

#include "benchmarks/ratio.hpp"
#include "norl-map/WorldMap.hpp"
#include "norl-sim/SimWorld.hpp"

#ifndef TAVRIN_PRACTICE_TABLE
#error "TAVRIN_PRACTICE_TABLE must name the practice table map"
#endif

namespace {

constexpr float kStepS = 0.02F;  // a control step

// Left 20 %, right 60 %: a circle of about 15 cm radius around (50, 75), clear of every
// wall of the practice table, so both runs sweep the same path.
void circle(benchmark::State& state, const norl::map::WorldMap& map) {
    norl::sim::SimWorld world;
    world.configure(norl::sim::RobotConfig{}, norl::sim::SimMotorMap{});
    world.setMap(map);
    world.setPose(norl::sim::Pose2D{50.0F, 60.0F, 0.0F});
    world.setMotorCommand(0, 20);
    world.setMotorCommand(1, 60);
    int ticks = 0;
    for (auto _ : state) {
        world.tick(kStepS);
        benchmark::DoNotOptimize(world.pose());
        if (++ticks == 100000) {  // restart the path, so the trail stays small
            state.PauseTiming();
            world.setPose(norl::sim::Pose2D{50.0F, 60.0F, 0.0F});
            ticks = 0;
            state.ResumeTiming();
        }
    }
}

void BM_WorldTickEmptyTable(benchmark::State& state) { circle(state, norl::map::WorldMap{}); }

void BM_WorldTickPracticeTable(benchmark::State& state) {
    norl::map::WorldMap table;
    table.loadFtmap(TAVRIN_PRACTICE_TABLE);
    tavrin_bench::goal(state, "2x");
    circle(state, table);
}

}  // namespace

TAVRIN_RATIO_BASELINE("world tick, practice table against an empty table", BM_WorldTickEmptyTable);
TAVRIN_RATIO_SUBJECT("world tick, practice table against an empty table", BM_WorldTickPracticeTable);
