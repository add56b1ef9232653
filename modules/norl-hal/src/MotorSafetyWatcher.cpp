// Motor-safety watcher: stops every motor once on SIGINT, SIGTERM or process exit.
//
// This file is compiled into each extension module that carries the motor code, so
// each of them has its own watcher, flags and signal handler; it starts while the
// module is being loaded, before any of its Python code runs.
//
// The signal handler records the signal and posts a semaphore (both safe in a signal
// handler); the watcher thread sleeps on that semaphore and acts at once. Its stop path
// (motors off, default action back, signal raised again) never waits long on logging:
// standard error may be a pipe nobody reads.
//
// The watcher is on duty for the whole life of its process, forked children included.
// Being a thread, it would keep alive a process that the C library ends as its last thread
// ends (a child forked from a thread other than the main one, once that thread has ended,
// whether the library was loaded before the fork or in the child): in such a child it ends
// the process itself once only the library's service threads are left (see
// endProcessIfOnlyServiceThreadsAreLeft). So the watcher is not always idle: it sleeps
// without a time-out while the leader runs and will tell it of its end, but once the leader
// has ended it wakes every 20 ms to look at the threads left, and while it cannot be told of
// the leader's end (it was started off the leader), every 100 ms to look at the leader.
//
// Its state, all atomic. The signal handler touches four of its entries: it reads armedProcess
// and childAwaitingWatcher and writes pendingSignal and signalBeforeForkWork.
//
//   state                 written by                       read by                     means
//   motorsDisabled        the first final stop;            every final stop, the stop  the final stop has begun
//                         afterForkInChild (cleared)       as the program fails
//   stopDone              the first final stop;            the later final stops       its ports are off and its
//                         afterForkInChild (cleared)                                   line is out (or dropped)
//   pendingSignal         the handler; afterForkInChild    the watcher, startThread,   a signal to act on: stop,
//                         (cleared, or the signal that     the exit work, a failed     then end the process by it
//                         came before it); a failed start  start or re-arm
//                         at load (cleared)
//   armedProcess          the start, startThread, the      the handler, the exit       the process whose watcher
//                         exit work and a failed start or  work, a re-arm, ~LeaderEnd  acts on signals (0: none)
//                         re-arm (0)
//   childAwaitingWatcher  afterForkInChild; startThread    the handler                 a forked child whose
//                         and a failed re-arm (0)                                      watcher has not started:
//                                                                                      signals wait for it
//   signalBeforeForkWork  the handler, in a child still    afterForkInChild            a signal that reached a
//                         inside the fork;                                             child before the fork's
//                         afterForkInChild (cleared)                                   child work ran
//   leaderEnded           ~LeaderEnd; the watcher;         the watcher                 the thread-group leader has
//                         afterForkInChild (cleared)                                   ended: look at the threads
//                                                                                      left
//   leaderUnknown         a start off the leader; the      the watcher,                the watcher cannot be told
//                         watcher; markLeaderIfCurrent;    markLeaderIfCurrent,        of the leader's end: look
//                         afterForkInChild (cleared)       leaderEndUnknown            at the leader
//   running               startThread (set, or cleared     the watcher                 the watcher's own flag: it
//                         when its thread cannot start);                               goes on; cleared, it ends
//                         the exit work and                                            as it next wakes
//                         afterForkInChild (cleared)
//
// Here the start is startMotorSafetyWatcher (at load), a re-arm safety::rearmInForkedChild, the
// exit work stopMotorSafetyWatcher, a final stop disableAllOnce and the stop as the program fails
// safety::stopMotorsAsProgramFails. afterForkInChild, the fork's child handler, starts every entry
// but armedProcess afresh in a child.
//
// The leader's end, step by step: the thread that starts the watcher, where it is the leader
// (gettid() == getpid()), is marked with its thread-local LeaderEnd, which sets leaderEnded and
// wakes the watcher as that thread ends. A LeaderEnd also fires as an exit begins on the leader
// (on the main thread, say), since the C library runs that thread's thread-local destructors
// before the exit work: the watcher then finds the leader still running and looks every 20 ms
// until the exit work ends it. A watcher started off the leader sets leaderUnknown and reads
// /proc/self/stat every 100 ms until it finds the leader a zombie (it sets leaderEnded then) or
// the leader passes through markLeaderIfCurrent and is marked after all. Once leaderEnded is set,
// the watcher looks every 20 ms whether only the library's service threads are left, on one
// consistent look, and if so ends the process with exit(0), as the C library does as the last
// thread ends.
#include "norl-hal/src/MotorSafetyWatcher.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <semaphore.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <new>
#include <thread>

#include "foundation/logging.hpp"
#include "norl-hal/src/Motor.hpp"
#include "norl-platforms/mock/core/MockPlatform.hpp"
#include "norl-util/service_threads.hpp"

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
// A forked child from the fork until its watcher runs: a signal waits for that watcher.
std::atomic<pid_t> childAwaitingWatcher{0};
// The thread-group leader has ended (see LeaderEnd): in a child forked from a thread other
// than the main one, the thread that forked.
std::atomic<bool> leaderEnded{false};
// Loaded on another thread while the leader ran, the watcher knows of no end of the leader
// until the leader is marked (see safety::markLeaderIfCurrent): till then it looks now and then.
std::atomic<bool> leaderUnknown{false};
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

// Ends the process by `signal` as if it had no handler (safe in a signal handler).
void endBySignal(int signal) {
    restoreDefault(signal);
    raise(signal);
}

extern "C" void onTerminationSignal(int signal) {
    const int savedErrno = errno;
    const pid_t self = getpid();
    if (armedProcess.load() == self) {
        pendingSignal.store(signal);
        sem_post(&wakeWatcher);
    } else if (childAwaitingWatcher.load() == self) {
        pendingSignal.store(signal);  // the watcher started right after the fork acts on it
    } else if (const pid_t armed = armedProcess.load(); armed != 0 && armed == getppid()) {
        signalBeforeForkWork.store(signal);  // a child still inside the fork
    } else {
        endBySignal(signal);  // no watcher acts in this process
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

// How often a watcher looks whether only service threads are left, once that matters.
constexpr long kLastThreadCheckNs = 20'000'000;
// How often it looks whether a leader it knows no end of has ended.
constexpr long kLeaderCheckNs = 100'000'000;

// Reads this process's state (its thread-group leader's: 'Z' once that has ended) and its
// number of threads from /proc/self/stat; false when they cannot be read (no /proc, no free
// descriptor). That line is short and of a bounded length, unlike /proc/self/status, which
// lists every group of the user (tens of thousands at most) before the number of threads.
bool readOwnStat(char& state, int& threads) {
    const int fd = open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    char text[1024];
    std::size_t length = 0;
    for (;;) {
        const ssize_t got = read(fd, text + length, sizeof text - 1 - length);
        if (got > 0) {
            length += static_cast<std::size_t>(got);
            continue;
        }
        if (got < 0 && errno == EINTR) {
            continue;
        }
        break;
    }
    close(fd);
    text[length] = '\0';
    // "pid (name) state ppid ...", the number of threads the 20th field; the name may hold
    // any character, a parenthesis too, so the fields are counted from the last one.
    const char* const nameEnd = std::strrchr(text, ')');
    constexpr const char* kStateToThreads =
        " %c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %d";
    return nameEnd != nullptr && std::sscanf(nameEnd + 1, kStateToThreads, &state, &threads) == 2;
}

bool isEnded(char state) { return state == 'Z' || state == 'X'; }

// True when this process's thread-group leader has ended and no thread but the library's
// service threads is left, on one consistent look: the ended leader stays in the count, as a
// zombie, until the whole process ends, and a service thread that started or ended while
// /proc was read (the log's writer comes and goes) makes the look void, to be taken again.
// (A service thread is in /proc before it counts itself and after it stops counting itself,
// so the count never holds one that /proc lacks.)
bool onlyServiceThreadsAreLeft() {
    const norl::util::ServiceThreads before = norl::util::serviceThreads();
    char state = 0;
    int threads = 0;
    return readOwnStat(state, threads) && isEnded(state) &&
           norl::util::serviceThreads().changes == before.changes && threads - 1 - before.running <= 0;
}

// A leader the watcher knows no end of: once /proc shows that it has ended, the watcher
// looks at the threads left as it does after a marked leader's end.
void lookWhetherTheUnknownLeaderEnded() {
    char state = 0;
    int threads = 0;
    if (leaderUnknown.load() && readOwnStat(state, threads) && isEnded(state)) {
        leaderEnded.store(true);
        leaderUnknown.store(false);
    }
}

// A child forked from a thread other than the main one runs on that thread, its
// thread-group leader, and the C library ends it as its last thread ends: with status 0 and
// its exit work, which stops the motors. This watcher would keep it alive, so it does the
// same once the leader has ended and only service threads are left (the watchers of other
// modules among them: just one of them ends the process). The exit work then runs on this
// thread. (A process whose leader ends it by exit never gets there.)
void endProcessIfOnlyServiceThreadsAreLeft() {
    if (leaderEnded.load() && onlyServiceThreadsAreLeft() && norl::util::claimEndOfLastThread()) {
        std::exit(0);
    }
}

// Sleeps until the semaphore is posted; once the leader has ended, for a short while at
// most, so as to look at the threads left, and while its end is unknown, a little longer.
void awaitWakeUp() {
    const long timeout = leaderEnded.load() ? kLastThreadCheckNs : leaderUnknown.load() ? kLeaderCheckNs : 0;
    if (timeout == 0) {
        while (sem_wait(&wakeWatcher) != 0 && errno == EINTR) {
        }
        return;
    }
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_nsec += timeout;
    if (deadline.tv_nsec >= 1'000'000'000) {
        deadline.tv_nsec -= 1'000'000'000;
        ++deadline.tv_sec;
    }
    sem_clockwait(&wakeWatcher, CLOCK_MONOTONIC, &deadline);  // a time-out or an interruption: look again
}

void motorSafetyWatcherLoop() {
    const norl::util::ServiceThread service;

    // The re-raised signal must reach this thread even if the loading thread blocked it.
    sigset_t signals;
    sigemptyset(&signals);
    for (const int signal : kSignals) {
        sigaddset(&signals, signal);
    }
    pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);

    MotorSafetyWatcher& w = watcher();
    for (;;) {
        awaitWakeUp();
        const int signal = pendingSignal.load();
        if (signal != 0) {
            disableAllOnce(false);
            endBySignal(signal);
            return;
        }
        if (!w.running.load()) {
            return;
        }
        lookWhetherTheUnknownLeaderEnded();
        endProcessIfOnlyServiceThreadsAreLeft();
    }
}

// Starts the watcher thread of this process; false (with the error logged) when it cannot.
bool startThread(MotorSafetyWatcher& w) {
    try {
        w.running.store(true);
        w.thread = new std::thread(&motorSafetyWatcherLoop);
    } catch (const std::exception& e) {
        w.running.store(false);
        logging::error(kSource, "Motor safety watcher could not start: {}", e.what());
        return false;
    }
    armedProcess.store(getpid());
    childAwaitingWatcher.store(0);
    if (pendingSignal.load() != 0) {
        sem_post(&wakeWatcher);  // recorded before this process had a watcher
    }
    return true;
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
        endBySignal(signal);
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
    leaderEnded.store(false);
    leaderUnknown.store(false);
    childAwaitingWatcher.store(getpid());
    if (const int signal = signalBeforeForkWork.exchange(0); signal != 0) {
        pendingSignal.store(signal);
    }
}

// Set on the thread-group leader: as that thread ends, the watcher starts to look whether
// only service threads are left (see endProcessIfOnlyServiceThreadsAreLeft). Where the
// leader ends the process by exit (the main thread, a child forked from it), this runs at the
// start of that exit, with the leader still running.
struct LeaderEnd {
    bool watched = false;
    ~LeaderEnd() {
        if (watched && armedProcess.load() == getpid()) {
            leaderEnded.store(true);
            sem_post(&wakeWatcher);
        }
    }
};
thread_local LeaderEnd leaderEnd;

// Lets the watcher just started learn when the leader ends: on the leader (the forking
// thread of a forked child, the thread that loads the library) the thread is marked. A child
// forked from a thread may load the library on a thread of its own, once the leader has
// ended (the watcher then looks at once) or while it runs (its end is unknown until the
// leader is marked).
void watchLeaderEnd() {
    if (gettid() == getpid()) {
        leaderEnd.watched = true;
        return;
    }
    leaderUnknown.store(true);
    sem_post(&wakeWatcher);  // the watcher looks at once (lookWhetherTheUnknownLeaderEnded)
}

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
        // Without the thread nobody would act on a recorded signal: give the signals back,
        // and a signal that came meanwhile to the handler it would have reached.
        armedProcess.store(0);
        sigaction(SIGINT, &previous[0], nullptr);
        sigaction(SIGTERM, &previous[1], nullptr);
        if (const int signal = pendingSignal.exchange(0); signal != 0) {
            std::raise(signal);
        }
        return;
    }
    w.started = true;
    watchLeaderEnd();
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

bool leaderEndUnknown() { return leaderUnknown.load(); }

void markLeaderIfCurrent() {
    if (leaderUnknown.load() && gettid() == getpid()) {
        leaderEnd.watched = true;
        leaderUnknown.store(false);
    }
}

void rearmInForkedChild() {
    MotorSafetyWatcher& w = watcher();
    if (!w.started || armedProcess.load() == getpid()) {
        return;
    }
    if (startThread(w)) {
        watchLeaderEnd();
        return;
    }
    // No watcher in this child: a signal ends it by its default action, and one that came
    // since the fork does so at once, after the stop it asked for.
    armedProcess.store(0);
    childAwaitingWatcher.store(0);
    if (const int signal = pendingSignal.load(); signal != 0) {
        disableAllOnce(false);
        endBySignal(signal);
    }
}

}  // namespace safety
}  // namespace norl::hal::motor
