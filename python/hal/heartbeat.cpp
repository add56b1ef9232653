// The heartbeat: a persistent daemon that beats every 100 ms from the moment this
// module is loaded until the process exits, and the Python view of its counters.
// The daemon never touches Python; the diagnostics call only reads atomics.
#include <pybind11/pybind11.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <thread>
#include <tuple>

#include "foundation/logging.hpp"
#include "norl-threading/src/thread_manager.hpp"
#include "sections.hpp"

namespace py = pybind11;

namespace norl::hal::heartbeat {
namespace {

constexpr const char* kSource = "python/hal/heartbeat";
constexpr std::int64_t kPeriodNs = 100'000'000;

// Written only by the daemon thread, read without a lock: one snapshot may mix two beats.
std::atomic<bool> daemonStarted{false};
std::atomic<std::int64_t> lastIntervalUs{0};
std::atomic<std::int64_t> lastBeatUs{0};
std::atomic<std::uint64_t> beats{0};
std::atomic<std::uint64_t> failedPublishes{0};  // nothing is published in this build

// The native record of the counters: beats, failed publishes, last interval, last beat, started.
using HeartbeatDiagTuple = std::tuple<std::uint64_t, std::uint64_t, std::int64_t, std::int64_t, bool>;

std::int64_t monotonicNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Beats on an absolute schedule one period apart; a late beat restarts the schedule
// from now instead of catching up.
void heartbeatLoop(threading::compat::stop_token token) {
    daemonStarted.store(true);
    std::uint64_t beat = 1;
    std::int64_t previousUs = 0;
    std::int64_t deadline = monotonicNs();
    while (!token.stop_requested()) {
        const std::int64_t nowUs = monotonicNs() / 1000;
        if (previousUs != 0) {
            lastIntervalUs.store(nowUs - previousUs);
        }
        lastBeatUs.store(nowUs);
        beats.store(beat);

        deadline += kPeriodNs;
        const std::int64_t afterBeat = monotonicNs();
        if (deadline <= afterBeat) {
            deadline = afterBeat;
        }
        const std::int64_t wait = deadline - monotonicNs();
        if (wait > 0) {
            std::this_thread::sleep_for(std::chrono::nanoseconds(wait));
        }
        ++beat;
        previousUs = nowUs;
    }
}

bool startHeartbeat() {
    try {
        threading::ThreadManager::instance().add_persistent_daemon("heartbeat", &heartbeatLoop);
        return true;
    } catch (const std::exception& e) {
        logging::error(kSource, "heartbeat daemon could not start: {}", e.what());
        return false;
    }
}

[[maybe_unused]] const bool heartbeatStarted = startHeartbeat();

// The daemon's thread is created when the module is loaded but may not have entered its
// loop yet; waits for it, for a bounded time, so that a snapshot taken right after import
// sees it running. Only an atomic is read: the daemon never waits for Python.
void awaitDaemonStart() {
    constexpr auto kLimit = std::chrono::milliseconds(50);
    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    while (heartbeatStarted && !daemonStarted.load() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
}

constexpr const char* kDiagnosticsDoc =
    "Snapshot of the native heartbeat daemon's state; returns a dict with these keys:\n"
    "\n"
    "  sent: number of beats the daemon has sent since the module was loaded.\n"
    "  failed: number of beats that could not be published (always 0 in this build).\n"
    "  last_interval_us: time between the two latest beats in microseconds (0 until the second beat).\n"
    "  last_beat_us: monotonic-clock timestamp of the latest beat in microseconds; useful to detect a frozen daemon.\n"
    "  daemon_started: True once the daemon loop runs; False means the static initialiser did not fire, most likely because tavrin.hal was not imported.\n"
    "\n"
    "The values are read without a lock, so one snapshot may mix two consecutive beats.\n"
    "\n"
    "On a live robot:\n"
    "  1. call heartbeat_diagnostics() once at start-up,\n"
    "  2. run a motion,\n"
    "  3. call it again and verify that 'sent' grew by roughly ten per elapsed second\n"
    "     and that 'last_interval_us' is in the 95_000..150_000 \u00b5s window.\n"
    "Both checks together show that the daemon is alive and on schedule.";

}  // namespace
}  // namespace norl::hal::heartbeat

void init_heartbeat(py::module_& m) {
    using namespace norl::hal::heartbeat;
    py::class_<HeartbeatDiagTuple>(m, "_HeartbeatDiagTuple");
    m.def(
        "heartbeat_diagnostics",
        []() {
            py::dict d;
            d["sent"] = beats.load();
            d["failed"] = failedPublishes.load();
            d["last_interval_us"] = lastIntervalUs.load();
            d["last_beat_us"] = lastBeatUs.load();
            d["daemon_started"] = daemonStarted.load();
            return d;
        },
        kDiagnosticsDoc);
    awaitDaemonStart();
}
