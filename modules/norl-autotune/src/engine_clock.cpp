/*
 * Provides the clock switch for the engine: an atomic pointer selects the installed clock, and
 * without one it falls back to a steady-clock singleton that is never freed. SimulatedClock counts
 * elapsed time in an atomic. While it lives, it is the mock platform's clock source with auto-tick
 * enabled, and its destructor restores the earlier auto-tick state and clears the source. Each
 * sleep advances the count in steps no larger than step_, ticking the platform after every step,
 * so one long sleep plays out as many small world updates.
 */
#include "norl-autotune/src/engine_clock.hpp"

#include <atomic>
#include <thread>

#include "norl-platforms/mock/core/MockPlatform.hpp"

namespace norl::autotune {

namespace {

// Never destroyed: a daemon thread may still be inside a tuning run while the process exits.
SteadyEngineClock& steadyClock() {
    static SteadyEngineClock* const clock = new SteadyEngineClock;
    return *clock;
}

// Null selects the real steady clock.
std::atomic<EngineClock*> installed{nullptr};

}  // namespace

EngineClock::time_point SteadyEngineClock::now() { return std::chrono::steady_clock::now(); }

void SteadyEngineClock::sleepUntil(time_point deadline) { std::this_thread::sleep_until(deadline); }

void SteadyEngineClock::sleepFor(duration d) {
    // A zero or negative duration returns at once.
    if (d > duration::zero()) {
        std::this_thread::sleep_for(d);
    }
}

EngineClock& engineClock() {
    EngineClock* clock = installed.load(std::memory_order_acquire);
    return clock != nullptr ? *clock : steadyClock();
}

// Returns the clock being replaced, which ScopedEngineClock puts back.
EngineClock* setEngineClock(EngineClock* clock) noexcept { return installed.exchange(clock, std::memory_order_acq_rel); }

using platform::mock::core::MockPlatform;

SimulatedClock::SimulatedClock(duration step)
    : step_(step > duration::zero() ? step : std::chrono::milliseconds(2)),
      start_(std::chrono::steady_clock::now()) {
    auto& platform = MockPlatform::instance();
    previousAutoTick_ = platform.isAutoTickEnabled();
    // The platform reads the simulated seconds through this pointer, so the destructor must clear
    // the source.
    platform.setClockSource([this] { return std::chrono::duration<double>(elapsed()).count(); });
    platform.setAutoTickEnabled(true);
}

SimulatedClock::~SimulatedClock() {
    auto& platform = MockPlatform::instance();
    platform.setAutoTickEnabled(previousAutoTick_);
    platform.setClockSource({});
}

EngineClock::time_point SimulatedClock::now() { return start_ + elapsed(); }

void SimulatedClock::sleepUntil(time_point deadline) { advanceTo(deadline); }

void SimulatedClock::sleepFor(duration d) {
    if (d > duration::zero()) {
        advanceTo(now() + d);
    }
}

EngineClock::duration SimulatedClock::elapsed() const { return duration(elapsed_.load(std::memory_order_acquire)); }

void SimulatedClock::advanceTo(time_point target) {
    auto& platform = MockPlatform::instance();
    const duration end = target - start_;
    // With a 2 ms step and a target 5 ms ahead, time moves to 2, 4 and then 5 ms, with three
    // ticks. A target already passed causes no tick.
    for (duration at = elapsed(); at < end; at = elapsed()) {
        const duration next = end - at > step_ ? at + step_ : end;
        elapsed_.store(next.count(), std::memory_order_release);
        platform.autoTickIfEnabled();
    }
}

}  // namespace norl::autotune
