// The simulated world's tick on a table without walls and on the practice table: the
// robot drives a small circle away from the walls, one 10 ms tick per iteration.
#include <benchmark/benchmark.h>

#include <string>

#include "norl-map/WorldMap.hpp"
#include "norl-sim/SimWorld.hpp"

namespace {

using norl::map::WorldMap;
using norl::sim::Pose2D;
using norl::sim::RobotConfig;
using norl::sim::SimMotorMap;
using norl::sim::SimWorld;

void tickOn(benchmark::State& state, WorldMap worldMap) {
    SimWorld world;
    world.configure(RobotConfig{}, SimMotorMap{});
    world.setMap(std::move(worldMap));
    world.setPose(Pose2D{60.0F, 60.0F, 0.0F});
    world.setMotorCommand(0, 50);
    world.setMotorCommand(1, 20);  // a circle of about 17 cm radius
    for (auto _ : state) {
        world.tick(0.01F);
        benchmark::DoNotOptimize(world.pose());
    }
}

void BM_SimWorldTickEmptyTable(benchmark::State& state) { tickOn(state, WorldMap{}); }

void BM_SimWorldTickPracticeTable(benchmark::State& state) {
    WorldMap practice;
    practice.loadFtmap(std::string(TAVRIN_SOURCE_DIR) + "/examples/practice_table.ftmap.json");
    tickOn(state, practice);
}

BENCHMARK(BM_SimWorldTickEmptyTable);
BENCHMARK(BM_SimWorldTickPracticeTable);

}  // namespace

BENCHMARK_MAIN();
