#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace norl::threading {

namespace compat {

// The stop flag of one thread, with a wake-up for waits that a stop request must end.
struct StopState {
    std::atomic<bool> requested{false};
    std::mutex mutex;
    std::condition_variable wake;

    // Sets the flag and ends every wait on it; true when this call set it.
    bool request() noexcept;
};

// A request-to-stop flag shared with the thread that owns it. Copies share the flag.
class stop_token {
public:
    stop_token() = default;
    explicit stop_token(std::shared_ptr<StopState> state) noexcept : state_(std::move(state)) {}

    bool stop_requested() const noexcept { return state_ && state_->requested.load(); }

    // Sleeps until the deadline or until stop is requested, whichever comes first;
    // returns stop_requested(). A token without a flag just sleeps.
    bool wait_until(std::chrono::steady_clock::time_point deadline) const;

private:
    std::shared_ptr<StopState> state_;
};

// A thread paired with its stop flag; stops and joins itself when destroyed.
class jthread {
public:
    jthread();
    template <typename F>
    explicit jthread(F&& function) : stop_flag_(std::make_shared<StopState>()) {
        thread_ = std::thread(std::forward<F>(function), stop_token(stop_flag_));
    }
    jthread(jthread&& other) noexcept = default;
    jthread& operator=(jthread&& other) noexcept;
    ~jthread();

    jthread(const jthread&) = delete;
    jthread& operator=(const jthread&) = delete;

    // Sets the flag; true when this call set it.
    bool request_stop() noexcept;
    bool joinable() const noexcept { return thread_.joinable(); }
    // Waits for the thread. Called on the thread itself it detaches instead: the
    // thread then ends on its own once its function returns.
    void join() noexcept;
    stop_token get_stop_token() const noexcept { return stop_token(stop_flag_); }

private:
    std::shared_ptr<StopState> stop_flag_;
    std::thread thread_;
};

}  // namespace compat

using DaemonFunction = std::function<void(compat::stop_token)>;

class ThreadManager;

struct DaemonHandle {
    ThreadManager* manager = nullptr;  // null when the daemon was refused
    std::uint64_t id = 0;
};

// Owns the module's named background daemons. A daemon runs its function until stop
// is requested on its token; stoppable daemons are stopped by id, persistent ones
// (id 0) run until the manager shuts down. Daemon functions must watch their token,
// return promptly and let no exception escape.
class ThreadManager {
public:
    struct Daemon {
        std::uint64_t id;
        std::string name;
        compat::jthread thread;
    };

    ThreadManager() = default;
    ~ThreadManager();

    ThreadManager(const ThreadManager&) = delete;
    ThreadManager& operator=(const ThreadManager&) = delete;

    // The module's manager; shut down at process exit.
    static ThreadManager& instance();

    // Throw std::invalid_argument for an empty function. After shutdown the daemon is
    // refused with a warning (and add_daemon returns the empty handle).
    DaemonHandle add_daemon(std::string name, DaemonFunction function);
    void add_persistent_daemon(std::string name, DaemonFunction function);

    // Stops and joins the first daemon with this id (0: the earliest persistent one).
    void stop_by_id(std::uint64_t id);
    // Refuses new daemons for good, requests stop on every daemon, then joins them all.
    void shutdown();
    std::size_t daemon_count() const;

private:
    // Caller holds the lock and has checked that the manager still runs.
    void append(std::uint64_t id, std::string& name, DaemonFunction& function);
    void abandonThreadsInForkedChild() noexcept;

    mutable std::mutex mutex_;
    std::vector<Daemon> daemons_;
    std::uint64_t next_id_ = 1;
    bool shut_down_ = false;
};

}  // namespace norl::threading
