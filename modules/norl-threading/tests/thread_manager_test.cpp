/*
 * Tests ThreadManager and the compat jthread. A daemon is a function of a stop_token. It is
 * started with add_daemon, which returns a handle holding an id and the manager, or with
 * add_persistent_daemon. The tests check several rules: ids start at 1 and are never reused,
 * stop_by_id joins before it returns, id 0 reaches the earliest persistent daemon, and shutdown is
 * final. Each test calls shutdown while its Probes still exist, because every running daemon uses
 * its Probe through a captured pointer.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "foundation/logging.hpp"
#include "norl-threading/src/thread_manager.hpp"

using norl::threading::DaemonHandle;
using norl::threading::ThreadManager;
using norl::threading::compat::jthread;
using norl::threading::compat::stop_token;
using namespace std::chrono_literals;

namespace {

// Polls the token every millisecond until a stop is requested, so a daemon only ends when the
// manager or a jthread asks it to.
void waitForStop(const stop_token& token) {
    while (!token.stop_requested()) {
        std::this_thread::sleep_for(1ms);
    }
}

// A daemon that runs until stopped and then records that it has returned.
struct Probe {
    // Set once the thread has started, so a test can wait until the daemon really runs.
    std::atomic<bool> running{false};
    // Set only after the stop was seen, so reading it right after a stop call shows whether that
    // call waited for the thread to return.
    std::atomic<bool> returned{false};

    norl::threading::DaemonFunction function() {
        // Captures this, so the Probe must outlive the thread that runs the returned function.
        return [this](stop_token token) {
            running = true;
            waitForStop(token);
            returned = true;
        };
    }
};

TEST(ThreadManager, IdsCountAndStopById) {
    ThreadManager manager;
    Probe persistent, first, second;
    manager.add_persistent_daemon("p", persistent.function());
    const DaemonHandle h1 = manager.add_daemon("a", first.function());
    const DaemonHandle h2 = manager.add_daemon("b", second.function());
    // The persistent daemon added first does not use up an id: the first add_daemon still gets 1.
    EXPECT_EQ(h1.id, 1U);
    EXPECT_EQ(h2.id, 2U);
    EXPECT_EQ(h1.manager, &manager);
    EXPECT_EQ(manager.daemon_count(), 3U);

    manager.stop_by_id(1);
    EXPECT_TRUE(first.returned);  // joined before stop_by_id returned
    EXPECT_FALSE(second.returned);
    EXPECT_EQ(manager.daemon_count(), 2U);
    // Stopping an id that was already stopped, or one that was never given out, changes nothing:
    // the count stays at 2.
    manager.stop_by_id(1);  // no longer there
    manager.stop_by_id(99);
    EXPECT_EQ(manager.daemon_count(), 2U);
    Probe third;
    EXPECT_EQ(manager.add_daemon("c", third.function()).id, 3U);  // ids are never reused
    manager.shutdown();  // before the probes go
}

// Of two persistent daemons, only the one added first is stopped by id 0.
TEST(ThreadManager, IdZeroStopsTheEarliestPersistentDaemon) {
    ThreadManager manager;
    Probe early, late;
    manager.add_persistent_daemon("early", early.function());
    manager.add_persistent_daemon("late", late.function());
    manager.stop_by_id(0);
    EXPECT_TRUE(early.returned);
    EXPECT_FALSE(late.returned);
    EXPECT_EQ(manager.daemon_count(), 1U);
    manager.shutdown();
    EXPECT_TRUE(late.returned);
}

TEST(ThreadManager, ShutdownIsFinalAndRefusesNewDaemons) {
    ThreadManager manager;
    Probe probe;
    manager.add_daemon("a", probe.function());
    manager.shutdown();
    EXPECT_TRUE(probe.returned);
    EXPECT_EQ(manager.daemon_count(), 0U);
    manager.shutdown();  // returns at once

    // Collects the log records emitted while it lives, so the two refusals below can be checked as
    // warnings with their exact text.
    logging::ScopedCapture capture;
    const DaemonHandle refused = manager.add_daemon("late", probe.function());
    // A refused add gives an empty handle: no manager and id 0.
    EXPECT_EQ(refused.manager, nullptr);
    EXPECT_EQ(refused.id, 0U);
    manager.add_persistent_daemon("later", probe.function());
    EXPECT_EQ(manager.daemon_count(), 0U);
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 2U);
    EXPECT_EQ(records[0].level, logging::Level::warn);
    EXPECT_EQ(records[0].source, "modules/norl-threading/src/thread_manager");
    EXPECT_EQ(records[0].text, "ThreadManager: refusing to start daemon 'late' after shutdown");
    EXPECT_EQ(records[1].text, "ThreadManager: refusing to start persistent daemon 'later' after shutdown");
}

// Each daemon, once asked to stop, waits for the others to be asked too. If shutdown
// joined one before asking them all, that daemon would only return after its time-out.
TEST(ThreadManager, ShutdownRequestsEveryStopBeforeTheFirstJoin) {
    ThreadManager manager;
    std::atomic<int> stopsSeen{0};
    std::atomic<int> timedOut{0};
    // Each daemon counts its stop, then waits up to 5 s for all three to count theirs, and counts
    // a time-out if they do not.
    for (const char* name : {"a", "b", "c"}) {
        manager.add_daemon(name, [&](stop_token token) {
            waitForStop(token);
            ++stopsSeen;
            const auto deadline = std::chrono::steady_clock::now() + 5s;
            while (stopsSeen.load() < 3) {
                if (std::chrono::steady_clock::now() > deadline) {
                    ++timedOut;
                    return;
                }
                std::this_thread::sleep_for(1ms);
            }
        });
    }
    manager.shutdown();
    EXPECT_EQ(stopsSeen.load(), 3);
    EXPECT_EQ(timedOut.load(), 0);
}

TEST(ThreadManager, RefusesAnEmptyFunctionWithoutTakingAnId) {
    ThreadManager manager;
    // An empty function throws invalid_argument from both add calls, and the next add_daemon still
    // gets id 1.
    EXPECT_THROW(manager.add_daemon("empty", nullptr), std::invalid_argument);
    EXPECT_THROW(manager.add_persistent_daemon("empty", nullptr), std::invalid_argument);
    EXPECT_EQ(manager.daemon_count(), 0U);
    Probe probe;
    const DaemonHandle h = manager.add_daemon("a", probe.function());
    EXPECT_EQ(h.id, 1U);
    manager.shutdown();
}

// A daemon may call the manager, even to stop itself, without deadlock or self-join.
TEST(ThreadManager, DaemonsMayCallTheManagerWhileBeingStopped) {
    ThreadManager manager;
    std::atomic<bool> selfStopped{false};
    std::atomic<std::uint64_t> ownId{0};
    // The daemon waits for ownId because its id is only known once add_daemon has returned. It
    // then stops itself from its own thread, and the test expects its token to show the stop and
    // no hang.
    const DaemonHandle self = manager.add_daemon("self", [&](stop_token token) {
        while (ownId.load() == 0) {
            std::this_thread::sleep_for(1ms);
        }
        manager.stop_by_id(ownId.load());
        selfStopped = token.stop_requested();
    });
    ownId = self.id;

    std::atomic<bool> counted{false};
    manager.add_daemon("counter", [&](stop_token token) {
        waitForStop(token);
        // Runs while shutdown stops it and expects the count to be 0 by then, so the daemons are
        // already out of the count when they are asked to stop.
        counted = manager.daemon_count() == 0;
    });
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!selfStopped && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(selfStopped);
    // Only the self-stopped daemon has left; the counter still runs.
    EXPECT_EQ(manager.daemon_count(), 1U);
    manager.shutdown();
    EXPECT_TRUE(counted);
}

TEST(JThread, StopsAndJoinsOnDestructionAndMoveAssignment) {
    Probe a, b;
    {
        jthread first(a.function());
        jthread second(b.function());
        while (!a.running || !b.running) {
            std::this_thread::sleep_for(1ms);
        }
        // Move assignment stops and joins the thread that first held, then takes over second's
        // thread.
        first = std::move(second);  // stops and joins the thread held before
        EXPECT_TRUE(a.returned);
        EXPECT_FALSE(b.returned);
        EXPECT_FALSE(second.joinable());
        EXPECT_FALSE(second.request_stop());  // empty: no flag
    }
    EXPECT_TRUE(b.returned);

    // A default-constructed jthread runs nothing yet still has a stop flag: the first request sets
    // it and returns true, the second returns false.
    jthread idle;
    EXPECT_FALSE(idle.joinable());
    const stop_token token = idle.get_stop_token();
    EXPECT_TRUE(idle.request_stop());
    EXPECT_FALSE(idle.request_stop());  // already set
    EXPECT_TRUE(token.stop_requested());
    EXPECT_FALSE(stop_token().stop_requested());
}

TEST(ThreadManager, StopRequestEndsAWaitOnTheToken) {
    ThreadManager manager;
    std::atomic<bool> waiting{false};
    std::atomic<bool> stoppedEarly{false};
    const DaemonHandle handle = manager.add_daemon("sleeper", [&](stop_token token) {
        waiting = true;
        // wait_until returns true when a stop request ends the wait before the deadline.
        stoppedEarly = token.wait_until(std::chrono::steady_clock::now() + 1h);
    });
    while (!waiting) {
        std::this_thread::sleep_for(1ms);
    }
    manager.stop_by_id(handle.id);  // would wait the whole hour if the wait did not end
    EXPECT_TRUE(stoppedEarly);
    // A default token has no flag, so wait_until just sleeps until the deadline and returns false.
    EXPECT_FALSE(stop_token().wait_until(std::chrono::steady_clock::now()));  // no flag: a plain sleep
}

}  // namespace
