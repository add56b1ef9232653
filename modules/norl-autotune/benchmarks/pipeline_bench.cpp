// The whole auto-tune pipeline on the simulated table through the simulated clock.
//
//   BM_TuneAllSimulated: AutoTuner::tuneAll with the default configuration on a robot whose
//     wheels have stiction, drag and back-EMF noise. Counters: simulated seconds per run and
//     the speed-up over real time (goal: at least 50).
#include <benchmark/benchmark.h>

#include <chrono>

#include "foundation/logging.hpp"
#include "norl-autotune/src/auto_tuner.hpp"
#include "norl-autotune/tests/sim_robot.hpp"

namespace {

using norl::autotune::simtest::SimRobot;

void BM_TuneAllSimulated(benchmark::State& state) {
    logging::set_threshold(logging::Level::error);
    double simulatedS = 0.0;
    double realS = 0.0;
    for (auto _ : state) {
        SimRobot robot;
        norl::sim::SimMotorMap wheels;
        wheels.coulombFriction = 20.0F;
        wheels.viscousFriction = 0.5F;
        wheels.bemfNoiseSigma = 1.5F;
        SimRobot::platform().sim()->configure(norl::sim::RobotConfig{}, wheels);
        norl::motion::UnifiedMotionPidConfig motion;
        norl::autotune::AutoTuner tuner(*robot.drive, *robot.odometry, motion);
        const auto simStart = robot.time.clock.elapsed();
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(tuner.tuneAll(norl::autotune::AutoTuneConfig{}));
        realS += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        simulatedS += std::chrono::duration<double>(robot.time.clock.elapsed() - simStart).count();
    }
    state.counters["simulated_s"] = simulatedS / static_cast<double>(state.iterations());
    state.counters["speedup"] = realS > 0.0 ? simulatedS / realS : 0.0;
    logging::set_threshold(logging::Level::info);
}

}  // namespace

BENCHMARK(BM_TuneAllSimulated)->Unit(benchmark::kMillisecond)->UseRealTime();
