// Motor-safety watcher: stops every motor once on SIGINT, SIGTERM or process exit.
//
// This file is compiled into each extension module that carries the motor code, so
// each of them has its own watcher, flags and signal handler; it starts while the
// module is being loaded, before any of its Python code runs.
//
// The signal handler records the signal and posts a semaphore (both safe in a signal
// handler); the watcher thread sleeps on that semaphore, so it costs nothing while idle
// and acts at once. Its stop path (motors off, default action back, signal raised
// again) never waits on logging: standard error may be a pipe nobody reads.
#include "norl-hal/src/MotorSafetyWatcher.hpp"

#include <pthread.h>
#include <semaphore.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <new>
#include <thread>

#include "foundation/logging.hpp"
#include "norl-hal/src/Motor.hpp"
#include "norl-platforms/mock/core/MockPlatform.hpp"

namespace norl::hal::motor {
namespace {

constexpr const char* kSource = "modules/norl-hal/src/Motor";
constexpr int kSignals[] = {SIGINT, SIGTERM};

// Never destroyed: a forked child inherits a handle to a thread that does not exist in
// it, which may be neither joined nor destroyed; the child gets a thread of its own.
struct MotorSafetyWatcher {
    std::atomic<bool> running{false};
    std::thread* thread = nullptr;
    bool started = false;  // the watcher was set up at load (its thread could be started)
};

MotorSafetyWatcher& watcher() {
    static MotorSafetyWatcher* const instance = new MotorSafetyWatcher;
    return *instance;
}

sem_t wakeWatcher;  // posted by the handler and by the teardown
std::atomic<bool> motorsDisabled{false};  // the once-flag of the final stop
std::atomic<bool> stopDone{false};        // set once that stop's ports are off and its line is out
std::atomic<int> pendingSignal{0};
// The process whose watcher thread acts on signals. In a forked child it is the parent
// until the child is re-armed (a signal is then kept for the child's watcher), and after
// the watcher has finished at exit it is nobody.
std::atomic<pid_t> armedProcess{0};
std::atomic<pid_t> childAwaitingWatcher{0};
// A signal that reached a forked child before the fork's own child work ran; only a
// child writes it, so it is 0 in every process that did not record one itself.
std::atomic<int> signalBeforeForkWork{0};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs a lock-free flag");
static_assert(std::atomic<pid_t>::is_always_lock_free, "the signal handler needs a lock-free pid");

// Stops the motors unless this watcher already did; either way returns only once the
// ports are off and the stop's line is written (or dropped), so that nobody ends the
// process while the stop is still under way. The wait is short: the signal path's line
// never waits, and the exit path's waits two seconds at most (it runs in the log's exit
// mode). The process is ending: the ports stay off, whatever threads still at work command.
void disableAllOnce(bool waitForLog) {
    bool expected = false;
    if (motorsDisabled.compare_exchange_strong(expected, true)) {
        Motor::holdAllPortsOff();
        Motor::logDisableAll(waitForLog);
        stopDone.store(true);
        return;
    }
    while (!stopDone.load()) {
        std::this_thread::yield();
    }
}

void restoreDefault(int signal) {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
}

extern "C" void onTerminationSignal(int signal) {
    const int savedErrno = errno;
    const pid_t self = getpid();
    if (armedProcess.load() == self) {
        pendingSignal.store(signal);
        sem_post(&wakeWatcher);
    } else if (childAwaitingWatcher.load() == self) {
        pendingSignal.store(signal);  // the watcher started right after the fork acts on it
    } else if (armedProcess.load() == getppid()) {
        signalBeforeForkWork.store(signal);  // a child still inside the fork
    } else {
        // No watcher acts in this process: end it by the signal as if there were no handler.
        restoreDefault(signal);
        raise(signal);
    }
    errno = savedErrno;
}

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

void motorSafetyWatcherLoop() {
    // The re-raised signal must reach this thread even if the loading thread blocked it.
    sigset_t signals;
    sigemptyset(&signals);
    for (const int signal : kSignals) {
        sigaddset(&signals, signal);
    }
    pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);

    MotorSafetyWatcher& w = watcher();
    for (;;) {
        while (sem_wait(&wakeWatcher) != 0 && errno == EINTR) {
        }
        const int signal = pendingSignal.load();
        if (signal != 0) {
            disableAllOnce(false);
            restoreDefault(signal);
            std::raise(signal);
            return;
        }
        if (!w.running.load()) {
            return;
        }
    }
}

// Starts the watcher thread of this process; false (with the error logged) when it cannot.
bool startThread(MotorSafetyWatcher& w) {
    try {
        w.running.store(true);
        w.thread = new std::thread(&motorSafetyWatcherLoop);
        armedProcess.store(getpid());
        if (pendingSignal.load() != 0) {
            sem_post(&wakeWatcher);  // recorded before this process had a watcher
        }
        return true;
    } catch (const std::exception& e) {
        w.running.store(false);
        logging::error(kSource, "Motor safety watcher could not start: {}", e.what());
        return false;
    }
}

// The exit path never waits on logging: a thread may be blocked for ever writing a line.
void disableMotorsAtExit() {
    logging::begin_exit();
    disableAllOnce(true);
}

void stopMotorSafetyWatcher() {
    // The motors stop before any thread is waited for.
    disableMotorsAtExit();

    MotorSafetyWatcher& w = watcher();
    const bool ours = armedProcess.load() == getpid();
    if (!ours) {
        return;  // a child forked without a watcher of its own
    }
    // From here a signal ends the process directly: the motors are already off.
    armedProcess.store(0);
    w.running.store(false);
    sem_post(&wakeWatcher);
    if (w.thread != nullptr && w.thread->joinable() && w.thread->get_id() != std::this_thread::get_id()) {
        w.thread->join();
    }
    // A signal recorded after the watcher looked for the last time still ends the process.
    for (const int signal : kSignals) {
        if (handlerIsOurs(signal)) {
            restoreDefault(signal);
        }
    }
    if (const int signal = pendingSignal.load(); signal != 0) {
        restoreDefault(signal);
        std::raise(signal);
    }
}

// Only the forking thread exists in a child forked without exec: the watcher thread is
// gone and the stop flags start afresh, as the child's motors are its own. A signal that
// arrives before the child is re-armed waits for the child's watcher.
void afterForkInChild() {
    MotorSafetyWatcher& w = watcher();
    w.running.store(false);
    w.thread = nullptr;  // the parent's thread: neither joined nor freed here
    sem_init(&wakeWatcher, 0, 0);
    motorsDisabled.store(false);
    stopDone.store(false);
    pendingSignal.store(0);
    childAwaitingWatcher.store(getpid());
    if (const int signal = signalBeforeForkWork.exchange(0); signal != 0) {
        pendingSignal.store(signal);
    }
}

// A child forked without exec runs on the thread that forked. Forked from a thread other
// than the main one, it ends as that thread ends, since the C library ends a process whose
// last thread ends: with status 0 and its exit work, which stops the motors. The child's
// watcher thread must not keep it alive, so it ends with that thread. From then on a signal
// ends the process by its default action. (Forked from the main thread, the child ends by
// exit, whose first work this is, once Python's own shutdown has stopped the motors.)
void endWatcherWithForkingThread() {
    if (armedProcess.load() != getpid()) {
        return;
    }
    armedProcess.store(0);
    watcher().running.store(false);
    sem_post(&wakeWatcher);
}

struct ForkingThreadEnd {
    bool watching = false;
    ~ForkingThreadEnd() {
        if (watching) {
            endWatcherWithForkingThread();
        }
    }
};
thread_local ForkingThreadEnd forkingThreadEnd;

void startMotorSafetyWatcher() {
    // The platform must outlive the exit work registered below.
    platform::mock::core::MockPlatform::instance();

    MotorSafetyWatcher& w = watcher();
    if (sem_init(&wakeWatcher, 0, 0) != 0) {
        logging::error(kSource, "Motor safety watcher could not start: no semaphore");
        return;
    }
    std::atexit(&disableMotorsAtExit);

    struct sigaction previous[2] {};
    installHandler(SIGINT, &previous[0]);
    installHandler(SIGTERM, &previous[1]);
    // Until the thread runs, a recorded signal waits for it.
    armedProcess.store(getpid());
    if (!startThread(w)) {
        // Without the thread nobody would act on a recorded signal: give the signals back.
        armedProcess.store(0);
        sigaction(SIGINT, &previous[0], nullptr);
        sigaction(SIGTERM, &previous[1], nullptr);
        return;
    }
    w.started = true;
    pthread_atfork(nullptr, nullptr, &afterForkInChild);
    std::atexit(&stopMotorSafetyWatcher);
}

[[maybe_unused]] const bool watcherStarted = (startMotorSafetyWatcher(), true);

}  // namespace

namespace safety {

bool handlerInstalled(int signal) { return handlerIsOurs(signal); }

void reinstallHandler(int signal) {
    if (watcher().started) {
        installHandler(signal, nullptr);
    }
}

void deliverSignal(int signal) {
    if (!watcher().started) {
        return;
    }
    installHandler(signal, nullptr);
    onTerminationSignal(signal);
}

void stopMotorsAsProcessEnds() { disableMotorsAtExit(); }

void stopMotorsAsProgramFails() {
    if (motorsDisabled.load()) {
        return;  // the final stop came first: the motors are held off already
    }
    Motor::holdAllPortsOffForPrint();
    Motor::logDisableAll(false);
}

void releaseMotorsAfterFailurePrinted() { Motor::releaseAllPortsAfterPrint(); }

void stopMotorsBeforeEarlierExitWork() {
    if (watcher().started) {
        std::atexit(&disableMotorsAtExit);
    }
}

void rearmInForkedChild() {
    MotorSafetyWatcher& w = watcher();
    if (!w.started || armedProcess.load() == getpid()) {
        return;
    }
    if (startThread(w)) {
        forkingThreadEnd.watching = true;
    }
}

}  // namespace safety
}  // namespace norl::hal::motor
