#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace norl::autotune {

// Every wait and every timestamp of the tuning engine goes through one clock. By default it
// is the real monotonic clock; native programs and tests may install a simulated clock so
// that a whole tuning run on the simulated table takes a fraction of the time it would on
// the robot.
class EngineClock {
public:
    using duration = std::chrono::steady_clock::duration;
    using time_point = std::chrono::steady_clock::time_point;

    virtual ~EngineClock() = default;
    virtual time_point now() = 0;
    virtual void sleepUntil(time_point deadline) = 0;
    virtual void sleepFor(duration d) = 0;
};

// The real monotonic clock and plain sleeps.
class SteadyEngineClock final : public EngineClock {
public:
    time_point now() override;
    void sleepUntil(time_point deadline) override;
    void sleepFor(duration d) override;
};

// The clock the engine uses now.
EngineClock& engineClock();

// Installs `clock` for the engine (nullptr restores the real clock); returns the one it
// replaces. The clock must outlive its installation. Install clocks only while no tuning
// runs.
EngineClock* setEngineClock(EngineClock* clock) noexcept;

// Installs a clock for the lifetime of this object and puts the previous one back.
class ScopedEngineClock {
public:
    explicit ScopedEngineClock(EngineClock& clock) : previous_(setEngineClock(&clock)) {}
    ~ScopedEngineClock() { setEngineClock(previous_); }
    ScopedEngineClock(const ScopedEngineClock&) = delete;
    ScopedEngineClock& operator=(const ScopedEngineClock&) = delete;

private:
    EngineClock* previous_;
};

// Simulated time for native programs and tests: sleeping returns at once after moving the
// time forward. While it lives it is the mock platform's clock source with auto-tick on, and
// every sleep advances the attached world in steps of at most `step`, so a tuner that only
// reads back-EMF sees the world move as it would in real time. One simulated clock at a time.
class SimulatedClock final : public EngineClock {
public:
    explicit SimulatedClock(duration step = std::chrono::milliseconds(2));
    ~SimulatedClock() override;
    SimulatedClock(const SimulatedClock&) = delete;
    SimulatedClock& operator=(const SimulatedClock&) = delete;

    time_point now() override;
    void sleepUntil(time_point deadline) override;
    void sleepFor(duration d) override;

    // Simulated time since the clock was made.
    duration elapsed() const;

private:
    void advanceTo(time_point target);

    duration step_;
    time_point start_;
    // Simulated time since start_; also read by the platform's clock source on other threads.
    std::atomic<duration::rep> elapsed_{0};
    bool previousAutoTick_ = false;
};

// Paces a sampling loop on absolute deadlines one period apart, starting one period after
// `start`. A late iteration moves the deadline to now: there is no burst of catch-up samples.
class Pacer {
public:
    Pacer(EngineClock::time_point start, std::int64_t periodUs)
        : deadline_(start), period_(std::chrono::microseconds(periodUs)) {}

    void wait() {
        EngineClock& clock = engineClock();
        deadline_ += period_;
        if (clock.now() < deadline_) {
            clock.sleepUntil(deadline_);
        } else {
            deadline_ = clock.now();
        }
    }

private:
    EngineClock::time_point deadline_;
    EngineClock::duration period_;
};

// The shortest time step a loop sampling at `rateHz` measures a speed over: half a period.
// The first step comes microseconds after the loop started, and a late wake-up is followed at
// once by the next step; a speed measured over such a step is encoder quantisation divided by
// almost nothing.
inline double shortestMeasuredStep(std::int32_t rateHz) {
    return 0.5 / static_cast<double>(rateHz < 1 ? 1 : rateHz);
}

// Seconds between two readings of the engine clock.
inline double secondsBetween(EngineClock::time_point from, EngineClock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

// Sampling period in whole microseconds: one second divided by the rate (taken as at least 1).
inline std::int64_t samplePeriodUs(std::int32_t sampleHz) {
    return 1000000 / static_cast<std::int64_t>(sampleHz < 1 ? 1 : sampleHz);
}

inline void sleepMs(std::int64_t ms) {
    if (ms > 0) {
        engineClock().sleepFor(std::chrono::milliseconds(ms));
    }
}

}  // namespace norl::autotune
