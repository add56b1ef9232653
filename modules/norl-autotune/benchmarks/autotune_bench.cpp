// The tuning engine's timing: how faithfully the characteriser's sampler keeps its rate in
// real time, and how much faster than real time a full characterisation runs on the
// simulated clock.
//
//   BM_SamplerRealTime: one run-up of 2 s at 500 Hz on the real clock (a still robot, so the
//     run-up lasts its full length). Counters: samples delivered, their ratio to rate x
//     duration (goal: within 1 %), how late the samples are taken against their deadlines,
//     p50 and p99 in microseconds (goal: p99 under 1 ms on an idle machine), and how many
//     deadlines had passed before the sampler came to wait for them.
//   BM_CharacterizeSimulated: both axes with the default settings on the simulated table
//     through the simulated clock. Counters: simulated seconds per run and the speed-up over
//     real time (goal: at least 50).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <vector>

#include "foundation/logging.hpp"
#include "norl-autotune/src/characterize_drive.hpp"
#include "norl-autotune/src/engine_clock.hpp"
#include "norl-drive/src/drive.hpp"
#include "norl-hal/src/Motor.hpp"
#include "norl-kinematics/DifferentialKinematics.hpp"
#include "norl-platforms/mock/core/MockOdometry.hpp"
#include "norl-platforms/mock/core/MockPlatform.hpp"
#include "norl-platforms/mock/imu/src/MPU9250.hpp"

namespace {

using norl::autotune::CharacterizeConfig;
using norl::autotune::DriveCharacterizer;
using norl::autotune::EngineClock;
using platform::mock::core::MockPlatform;

// The real clock, noting every deadline the sampler sleeps until by the index of the sample
// it paces (the one taken next).
class DeadlineClock final : public EngineClock {
public:
    explicit DeadlineClock(const std::vector<EngineClock::time_point>& taken) : taken_(taken) {}
    time_point now() override { return real_.now(); }
    void sleepUntil(time_point deadline) override {
        deadlines[taken_.size()] = deadline;
        real_.sleepUntil(deadline);
    }
    void sleepFor(duration d) override { real_.sleepFor(d); }
    std::map<std::size_t, time_point> deadlines;

private:
    const std::vector<EngineClock::time_point>& taken_;
    norl::autotune::SteadyEngineClock real_;
};

// An odometry that never moves and notes when each distance reading (one per run-up sample)
// is taken.
class StillOdometry final : public norl::odometry::IOdometry {
public:
    void update(double) override {}
    norl::foundation::Pose getPose() override { return {}; }
    norl::odometry::DistanceFromOrigin getDistanceFromOrigin() override {
        taken.push_back(std::chrono::steady_clock::now());
        return {};
    }
    double getHeading() override { return 0.0; }
    double getHeadingError(double target) override { return target; }
    double getAbsoluteHeading() override { return 0.0; }
    double getPathLength() override { return 0.0; }
    void reset() override {}
    std::vector<EngineClock::time_point> taken;
};

struct Robot {
    Robot() {
        const norl::sim::RobotConfig robot;
        drive = std::make_unique<norl::drive::Drive>(
            std::make_unique<norl::kinematics::differential::DifferentialKinematics>(&left, &right, robot.trackWidthM,
                                                                                      robot.wheelRadiusM),
            norl::drive::ChassisVelocityControlConfig{}, imu);
    }
    norl::hal::motor::Motor left{0, false, {}};
    norl::hal::motor::Motor right{1, false, {}};
    norl::hal::imu::IMU imu;
    std::unique_ptr<norl::drive::Drive> drive;
};

// How late each sample after the first is taken against its deadline, in microseconds. A
// deadline the sampler slept until is known; a deadline that had passed already when the
// sampler came to wait (so it went on at once, and counts its next period from then) lies
// one period after the previous one, or after the previous sample where that one was
// missed too. `missed` counts those deadlines.
std::vector<double> latenessUs(const std::vector<EngineClock::time_point>& taken,
                               const std::map<std::size_t, EngineClock::time_point>& deadlines,
                               EngineClock::duration period, long& missed) {
    std::vector<double> late;
    EngineClock::time_point previous = taken.empty() ? EngineClock::time_point{} : taken.front();
    for (std::size_t k = 1; k < taken.size(); ++k) {
        const auto slept = deadlines.find(k);
        const EngineClock::time_point deadline = slept != deadlines.end() ? slept->second : previous + period;
        if (slept == deadlines.end()) {
            ++missed;
        }
        late.push_back(std::max(0.0, std::chrono::duration<double, std::micro>(taken[k] - deadline).count()));
        previous = slept != deadlines.end() ? deadline : taken[k];
    }
    return late;
}

double percentile(std::vector<double> values, double p) {
    if (values.empty()) {
        return 0.0;
    }
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[index];
}

void BM_SamplerRealTime(benchmark::State& state) {
    logging::set_threshold(logging::Level::error);
    Robot robot;
    CharacterizeConfig cfg;
    cfg.trials = 1;
    cfg.accel_timeout = 2.0;
    cfg.decel_timeout = 0.0;
    cfg.sample_hz = 500;
    const auto period = std::chrono::microseconds(norl::autotune::samplePeriodUs(cfg.sample_hz));
    std::vector<double> lateness;
    long samples = 0;
    long missed = 0;
    for (auto _ : state) {
        StillOdometry odometry;
        DeadlineClock clock(odometry.taken);
        {
            norl::autotune::ScopedEngineClock scope(clock);
            benchmark::DoNotOptimize(DriveCharacterizer(*robot.drive, odometry).characterizeAxis("forward", cfg));
        }
        samples += static_cast<long>(odometry.taken.size());
        const std::vector<double> late = latenessUs(odometry.taken, clock.deadlines, period, missed);
        lateness.insert(lateness.end(), late.begin(), late.end());
    }
    const double expected = cfg.sample_hz * cfg.accel_timeout * static_cast<double>(state.iterations());
    state.counters["samples"] = static_cast<double>(samples) / static_cast<double>(state.iterations());
    state.counters["samples_vs_expected"] = static_cast<double>(samples) / expected;
    state.counters["late_p50_us"] = percentile(lateness, 0.50);
    state.counters["late_p99_us"] = percentile(lateness, 0.99);
    state.counters["missed"] = static_cast<double>(missed) / static_cast<double>(state.iterations());
    logging::set_threshold(logging::Level::info);
}

void BM_CharacterizeSimulated(benchmark::State& state) {
    logging::set_threshold(logging::Level::error);
    double simulatedS = 0.0;
    double realS = 0.0;
    for (auto _ : state) {
        MockPlatform::instance().configureSim(norl::sim::RobotConfig{}, norl::sim::SimMotorMap{},
                                              norl::map::WorldMap{}, norl::sim::Pose2D{100.0F, 100.0F, 0.0F});
        {
            norl::autotune::SimulatedClock clock;
            norl::autotune::ScopedEngineClock scope(clock);
            Robot robot;
            const auto odometry = platform::mock::core::createMockOdometry(nullptr);
            const auto start = std::chrono::steady_clock::now();
            benchmark::DoNotOptimize(
                DriveCharacterizer(*robot.drive, *odometry).characterize({"forward", "angular"}, CharacterizeConfig{}));
            realS += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            simulatedS += std::chrono::duration<double>(clock.elapsed()).count();
        }
        MockPlatform::instance().detachSim();
    }
    state.counters["simulated_s"] = simulatedS / static_cast<double>(state.iterations());
    state.counters["speedup"] = realS > 0.0 ? simulatedS / realS : 0.0;
    logging::set_threshold(logging::Level::info);
}

}  // namespace

BENCHMARK(BM_SamplerRealTime)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CharacterizeSimulated)->Unit(benchmark::kMillisecond)->UseRealTime();
