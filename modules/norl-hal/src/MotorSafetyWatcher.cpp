// Motor-safety watcher: stops every motor once on SIGINT, SIGTERM or process exit.
//
// This file is compiled into each extension module that carries the motor code, so
// each of them has its own watcher, flags and signal handler; it starts while the
// module is being loaded, before any of its Python code runs.
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <thread>

#include "foundation/logging.hpp"
#include "norl-hal/src/Motor.hpp"
#include "norl-platforms/mock/core/MockPlatform.hpp"

namespace norl::hal::motor {
namespace {

constexpr const char* kSource = "modules/norl-hal/src/Motor";
constexpr auto kPollPeriod = std::chrono::milliseconds(5);

struct MotorSafetyWatcher {
    std::atomic<bool> running{false};
    std::thread thread;
    pid_t owner = 0;  // the process that started the thread (a forked child has none)
};

// Never destroyed: the thread object must not be destroyed while joinable, and a
// forked child inherits a handle to a thread that does not exist in it.
MotorSafetyWatcher& watcher() {
    static MotorSafetyWatcher* const instance = new MotorSafetyWatcher;
    return *instance;
}

std::atomic<bool> motorsDisabled{false};
std::atomic<int> pendingSignal{0};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs a lock-free flag");

void disableAllOnce() {
    bool expected = false;
    if (motorsDisabled.compare_exchange_strong(expected, true)) {
        Motor::disableAll();
    }
}

extern "C" void onTerminationSignal(int signal) { pendingSignal.store(signal); }

bool handlerIsOurs(int signal) {
    struct sigaction current {};
    return sigaction(signal, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) == 0 &&
           current.sa_handler == &onTerminationSignal;
}

void installHandler(int signal, struct sigaction* previous) {
    struct sigaction action {};
    action.sa_handler = &onTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(signal, &action, previous);
}

void restoreDefault(int signal) {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
}

void motorSafetyWatcherLoop() {
    // The re-raised signal must reach this thread even if the loading thread blocked it.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);

    MotorSafetyWatcher& w = watcher();
    while (w.running.load()) {
        const int signal = pendingSignal.load();
        if (signal != 0) {
            disableAllOnce();
            restoreDefault(signal);
            std::raise(signal);
            return;
        }
        std::this_thread::sleep_for(kPollPeriod);
    }
}

void disableMotorsAtExit() { disableAllOnce(); }

void stopMotorSafetyWatcher() {
    MotorSafetyWatcher& w = watcher();
    w.running.store(false);
    if (w.owner == getpid() && w.thread.joinable() && w.thread.get_id() != std::this_thread::get_id()) {
        w.thread.join();
    }
    disableAllOnce();
}

// A child forked without exec has no watcher thread: nothing would act on a recorded
// signal, so the child gets the default actions back.
void afterForkInChild() {
    watcher().running.store(false);
    for (const int signal : {SIGINT, SIGTERM}) {
        if (handlerIsOurs(signal)) {
            restoreDefault(signal);
        }
    }
}

void startMotorSafetyWatcher() {
    // The platform must outlive the exit work registered below.
    platform::mock::core::MockPlatform::instance();

    MotorSafetyWatcher& w = watcher();
    w.running.store(true);
    std::atexit(&disableMotorsAtExit);

    struct sigaction previousInt {};
    struct sigaction previousTerm {};
    installHandler(SIGINT, &previousInt);
    installHandler(SIGTERM, &previousTerm);

    try {
        w.owner = getpid();
        w.thread = std::thread(&motorSafetyWatcherLoop);
    } catch (const std::exception& e) {
        // Without the thread nobody would act on a recorded signal: give the signals back.
        w.running.store(false);
        sigaction(SIGINT, &previousInt, nullptr);
        sigaction(SIGTERM, &previousTerm, nullptr);
        logging::error(kSource, "Motor safety watcher could not start: {}", e.what());
        return;
    }
    pthread_atfork(nullptr, nullptr, &afterForkInChild);
    std::atexit(&stopMotorSafetyWatcher);
}

[[maybe_unused]] const bool watcherStarted = (startMotorSafetyWatcher(), true);

}  // namespace
}  // namespace norl::hal::motor
