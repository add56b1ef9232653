#include "norl-threading/src/thread_manager.hpp"

#include <pthread.h>

#include <stdexcept>
#include <system_error>
#include <utility>

#include "foundation/logging.hpp"
#include "norl-util/service_threads.hpp"

namespace norl::threading {
namespace {
constexpr const char* kSource = "modules/norl-threading/src/thread_manager";
}

namespace compat {

bool StopState::request() noexcept {
    bool expected = false;
    if (!requested.compare_exchange_strong(expected, true)) {
        return false;
    }
    // Taking the lock orders this wake-up after a waiter's check of the flag.
    { std::lock_guard<std::mutex> lock(mutex); }
    wake.notify_all();
    return true;
}

bool stop_token::wait_until(std::chrono::steady_clock::time_point deadline) const {
    if (!state_) {
        std::this_thread::sleep_until(deadline);
        return false;
    }
    std::unique_lock<std::mutex> lock(state_->mutex);
    return state_->wake.wait_until(lock, deadline, [this] { return state_->requested.load(); });
}

jthread::jthread() : stop_flag_(std::make_shared<StopState>()) {}

jthread& jthread::operator=(jthread&& other) noexcept {
    if (this != &other) {
        if (thread_.joinable()) {
            request_stop();
            join();
        }
        stop_flag_ = std::move(other.stop_flag_);
        thread_ = std::move(other.thread_);
    }
    return *this;
}

jthread::~jthread() {
    if (thread_.joinable()) {
        request_stop();
        join();
    }
}

bool jthread::request_stop() noexcept {
    return stop_flag_ && stop_flag_->request();
}

void jthread::join() noexcept {
    if (!thread_.joinable()) {
        return;
    }
    try {
        if (thread_.get_id() == std::this_thread::get_id()) {
            thread_.detach();
        } else {
            thread_.join();
        }
    } catch (const std::system_error& e) {
        logging::error(kSource, "ThreadManager: could not join a daemon thread: {}", e.what());
    }
}

}  // namespace compat

ThreadManager::~ThreadManager() { shutdown(); }

ThreadManager& ThreadManager::instance() {
    static ThreadManager manager;
    // A child forked without exec has none of the daemon threads: it must not wait for
    // them. The lock is held across the fork so that the child's copy is consistent.
    static const bool forkHandled =
        pthread_atfork([] { ThreadManager::instance().mutex_.lock(); },
                       [] { ThreadManager::instance().mutex_.unlock(); },
                       [] {
                           ThreadManager& self = ThreadManager::instance();
                           self.abandonThreadsInForkedChild();
                           self.mutex_.unlock();
                       }) == 0;
    (void)forkHandled;
    return manager;
}

void ThreadManager::append(std::uint64_t id, std::string& name, DaemonFunction& function) {
    daemons_.reserve(daemons_.size() + 1);  // the append below cannot fail once the thread runs
    // A daemon serves the library: it must not keep alive a process that plain Python would
    // end (see norl-util/service_threads.hpp).
    compat::jthread thread([daemon = std::move(function)](compat::stop_token token) {
        const norl::util::ServiceThread service;
        daemon(std::move(token));
    });
    daemons_.push_back(Daemon{id, std::move(name), std::move(thread)});
}

DaemonHandle ThreadManager::add_daemon(std::string name, DaemonFunction function) {
    if (!function) {
        throw std::invalid_argument("ThreadManager: daemon '" + name + "' has no function");
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (shut_down_) {
        logging::warn(kSource, "ThreadManager: refusing to start daemon '{}' after shutdown", name);
        return {};
    }
    const std::uint64_t id = next_id_++;
    append(id, name, function);
    return DaemonHandle{this, id};
}

void ThreadManager::add_persistent_daemon(std::string name, DaemonFunction function) {
    if (!function) {
        throw std::invalid_argument("ThreadManager: persistent daemon '" + name + "' has no function");
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (shut_down_) {
        logging::warn(kSource, "ThreadManager: refusing to start persistent daemon '{}' after shutdown", name);
        return;
    }
    append(0, name, function);
}

void ThreadManager::stop_by_id(std::uint64_t id) {
    compat::jthread stopped;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = daemons_.begin();
        while (it != daemons_.end() && it->id != id) {
            ++it;
        }
        if (it == daemons_.end()) {
            return;
        }
        stopped = std::move(it->thread);
        daemons_.erase(it);
    }
    stopped.request_stop();
    stopped.join();
}

void ThreadManager::shutdown() {
    std::vector<Daemon> taken;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (shut_down_) {
            return;
        }
        shut_down_ = true;
        taken.swap(daemons_);
    }
    for (Daemon& daemon : taken) {
        daemon.thread.request_stop();
    }
    for (Daemon& daemon : taken) {
        daemon.thread.join();
    }
}

std::size_t ThreadManager::daemon_count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return daemons_.size();
}

void ThreadManager::abandonThreadsInForkedChild() noexcept {
    // Only the forking thread exists in the child. The entries are leaked on purpose:
    // their handles name threads of the parent, which can be neither joined nor freed here.
    auto* orphans = new (std::nothrow) std::vector<Daemon>();
    if (orphans != nullptr) {
        orphans->swap(daemons_);
    }
}

}  // namespace norl::threading
