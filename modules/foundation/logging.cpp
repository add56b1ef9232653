#include "foundation/logging.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>
#include <ctime>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <new>

#include "norl-util/fork_safe.hpp"

#ifndef sigev_notify_thread_id
#define sigev_notify_thread_id _sigev_un._tid
#endif

namespace logging {
namespace {

Level levelFromEnvironment() noexcept {
    const char* value = std::getenv("TAVRIN_LOG_LEVEL");
    Level level = Level::info;
    if (value != nullptr && *value != '\0') {
        parse_level(value, level);
    }
    return level;
}

// How long a line waits for a reader of standard error that takes nothing (a full pipe,
// socket or terminal): long enough for a reader that is merely slow, short enough that a
// reader that is gone holds up the logging thread (and every Python thread, when it logs
// with the interpreter lock held) by this much at most.
constexpr int kReaderWaitMs = 2000;

constexpr std::string_view kSource = "modules/foundation/logging";

bool standardErrorClosed() noexcept { return ::fcntl(STDERR_FILENO, F_GETFD) == -1 && errno == EBADF; }

// Never destroyed: messages logged from exit handlers and late destructors must
// still find a working sink.
//
// Two locks. The write lock keeps lines whole; its holder waits kReaderWaitMs at most for a
// reader, yet nothing that must go on waits for it once the process is ending, and a forked
// child gets a fresh one (the child's own lines need not wait for a write of the parent's).
// The capture lock guards the kept records; it is held only briefly, and across fork, so a
// child finds them whole.
struct Sink {
    std::atomic<int> threshold{static_cast<int>(levelFromEnvironment())};
    std::atomic<bool> exiting{false};
    // Set once a line found nobody reading for kReaderWaitMs: the lines after it do not wait
    // at all, and those that find standard error still full are dropped and counted, until a
    // line goes through again.
    std::atomic<bool> readerGone{false};
    std::atomic<unsigned long> dropped{0};
    std::atomic<bool> lineCut{false};  // the last line stopped part-way: the stream is mid-line
    // Standard error did not exist when the program started: descriptor 2 then belongs to
    // whatever the program opens first, which must never receive a line.
    std::atomic<bool> noStandardError{standardErrorClosed()};
    std::mutex writeMutex;
    norl::util::ForkSafe<std::mutex> captureMutex;
    bool capturing = false;
    std::vector<Record> records;
};

void giveForkedChildAFreeWriteLock() noexcept;

Sink& sink() noexcept {
    static Sink* const instance = [] {
        Sink* s = new Sink;
        pthread_atfork(nullptr, nullptr, &giveForkedChildAFreeWriteLock);
        return s;
    }();
    return *instance;
}

// Only the forking thread lives on in the child, and it was not writing: whoever held
// the write lock is gone. (A lock cannot be released by a thread that does not hold it,
// so a new one takes its place; the old one has nothing to free.)
void giveForkedChildAFreeWriteLock() noexcept { new (&sink().writeMutex) std::mutex; }

// Created while the library loads, before any lock that is taken around a fork after
// the capture lock (locks are taken newest first, and the platform's world lock may be
// held by a clock that logs).
[[maybe_unused]] const bool sinkCreated = (sink(), true);

void keep(Sink& s, Level level, std::string_view source, std::string_view text) {
    std::lock_guard<std::mutex> lock(s.captureMutex);
    if (s.capturing) {
        s.records.push_back(Record{level, std::string(source), std::string(text)});
    }
}

void writeAll(int fd, const char* data, size_t size) noexcept {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
}

enum class Written { whole, nothing, cut };

int millisecondsUntil(std::chrono::steady_clock::time_point deadline) noexcept {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

Written outcome(size_t left, size_t total) noexcept {
    return left == 0 ? Written::whole : left == total ? Written::nothing : Written::cut;
}

// Writes through a descriptor that never blocks: `fd` was opened non-blocking, or is a
// socket written with MSG_DONTWAIT.
Written writeNonBlocking(int fd, bool socket, const char* data, size_t size, int waitMs) noexcept {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    const size_t total = size;
    while (size > 0) {
        const ssize_t n = socket ? ::send(fd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL) : ::write(fd, data, size);
        if (n >= 0) {
            data += n;
            size -= static_cast<size_t>(n);
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            pollfd writable{fd, POLLOUT, 0};
            const int left = millisecondsUntil(deadline);
            if (left == 0 || ::poll(&writable, 1, left) == 0) {
                return outcome(size, total);
            }
        } else if (errno != EINTR) {
            return Written::whole;  // a closed or broken stream: nothing to wait for
        }
    }
    return Written::whole;
}

extern "C" void onWriteDeadline(int) {}

// The signal that ends a write to descriptor 2 whose time is up: the highest real-time
// signal that nobody handles, given a handler that does nothing and lets system calls it
// interrupts return early (no SA_RESTART). 0 when every one is taken.
int writeDeadlineSignal() noexcept {
    static const int chosen = [] {
        for (int signal = SIGRTMAX; signal >= SIGRTMIN; --signal) {
            struct sigaction current {};
            if (::sigaction(signal, nullptr, &current) != 0 || (current.sa_flags & SA_SIGINFO) != 0 ||
                current.sa_handler != SIG_DFL) {
                continue;
            }
            struct sigaction action {};
            action.sa_handler = &onWriteDeadline;
            sigemptyset(&action.sa_mask);
            if (::sigaction(signal, &action, nullptr) == 0) {
                return signal;
            }
        }
        return 0;
    }();
    return chosen;
}

// While it lives, the calling thread gets the write-deadline signal when `deadline` has
// passed (at once if it has) and every millisecond after, so that a write that blocks
// returns early however late it started.
class WriteDeadline {
public:
    explicit WriteDeadline(std::chrono::steady_clock::time_point deadline) noexcept {
        const int signal = writeDeadlineSignal();
        if (signal == 0) {
            return;
        }
        sigevent event {};
        event.sigev_notify = SIGEV_THREAD_ID;
        event.sigev_signo = signal;
        event.sigev_notify_thread_id = static_cast<pid_t>(::syscall(SYS_gettid));
        if (::timer_create(CLOCK_MONOTONIC, &event, &timer_) != 0) {
            return;
        }
        sigset_t only;
        sigemptyset(&only);
        sigaddset(&only, signal);
        pthread_sigmask(SIG_UNBLOCK, &only, &savedMask_);
        const auto left = std::max(deadline - std::chrono::steady_clock::now(),
                                   std::chrono::steady_clock::duration(std::chrono::microseconds(1)));
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
        itimerspec when {};
        when.it_value.tv_sec = static_cast<time_t>(seconds.count());
        when.it_value.tv_nsec = static_cast<long>(std::chrono::nanoseconds(left - seconds).count());
        when.it_interval.tv_nsec = 1000000;
        armed_ = ::timer_settime(timer_, 0, &when, nullptr) == 0;
        if (!armed_) {
            disarm();
        }
    }
    ~WriteDeadline() {
        if (armed_) {
            disarm();
        }
    }
    WriteDeadline(const WriteDeadline&) = delete;
    WriteDeadline& operator=(const WriteDeadline&) = delete;

private:
    void disarm() noexcept {
        ::timer_delete(timer_);
        pthread_sigmask(SIG_SETMASK, &savedMask_, nullptr);
    }

    timer_t timer_{};
    sigset_t savedMask_{};
    bool armed_ = false;
};

// Writes through descriptor 2 itself, where it cannot be opened afresh (a pipe or terminal
// that another user owns, no /proc, no free descriptor). Its flags are shared with other
// processes and with Python's own writes, so they stay as they are: the line waits for room
// as long as `waitMs` allows, and a write that blocks (room for a part only) is ended by the
// write deadline.
Written writeThroughDescriptor2(const char* data, size_t size, int waitMs) noexcept {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    pollfd writable{STDERR_FILENO, POLLOUT, 0};
    int ready;
    while ((ready = ::poll(&writable, 1, millisecondsUntil(deadline))) < 0 && errno == EINTR) {
    }
    if (ready > 0 && (writable.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
        return Written::whole;  // nobody can ever read it (a pipe whose reader is gone, a hung-up terminal)
    }
    if (ready <= 0) {
        return Written::nothing;
    }
    WriteDeadline writeDeadline(deadline);
    const size_t total = size;
    while (size > 0) {
        const ssize_t n = ::write(STDERR_FILENO, data, size);
        if (n > 0) {
            data += n;
            size -= static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR && std::chrono::steady_clock::now() < deadline) {
            continue;  // another signal: time is left
        } else if (n < 0 && errno != EINTR) {
            return Written::whole;  // a closed or broken stream: nothing to wait for
        } else {
            break;
        }
    }
    return outcome(size, total);
}

// Writes the line without ever blocking for longer than `waitMs` milliseconds (0: not at
// all); what cannot be written by then is dropped. A pipe or terminal is written through a
// non-blocking open of its own, so the flags of the shared descriptor stay untouched, or
// through descriptor 2 itself where that open is refused. A regular file is written as it
// is: it never waits for a reader.
Written writeWithin(const char* data, size_t size, int waitMs) noexcept {
    struct stat st {};
    if (::fstat(STDERR_FILENO, &st) != 0) {
        return Written::whole;
    }
    if (S_ISREG(st.st_mode)) {
        writeAll(STDERR_FILENO, data, size);
        return Written::whole;
    }
    if (S_ISSOCK(st.st_mode)) {
        return writeNonBlocking(STDERR_FILENO, true, data, size, waitMs);
    }
    const int fd = ::open("/proc/self/fd/2", O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        if (errno == ENXIO) {
            return Written::whole;  // a pipe whose reader is gone: nobody can ever read it
        }
        return writeThroughDescriptor2(data, size, waitMs);
    }
    const Written written = writeNonBlocking(fd, false, data, size, waitMs);
    ::close(fd);
    return written;
}

std::string formatLine(Level level, std::string_view source, std::string_view text) {
    std::string line;
    line.reserve(source.size() + text.size() + 12);
    line.append("[").append(level_name(level)).append("] ");
    line.append(source).append(": ").append(text).append("\n");
    return line;
}

// Writes whole lines as writeWithin does, starting on a line of their own where the stream
// stopped part-way through one. Returns whether they went out whole.
bool writeKeepingLinesApart(Sink& s, std::string_view lines, int waitMs) {
    std::string afterCut;
    if (s.lineCut.load()) {
        afterCut.append("\n").append(lines);
        lines = afterCut;
    }
    const Written written = writeWithin(lines.data(), lines.size(), waitMs);
    if (written == Written::whole) {
        s.lineCut.store(false);
    } else if (written == Written::cut) {
        s.lineCut.store(true);
    }
    return written == Written::whole;
}

// Writes one line as the reader allows: waiting kReaderWaitMs at most while the reader is
// believed present, not at all once a line has waited in vain. A line that does not go
// through is dropped and counted; the first line that finds room again is preceded by a
// warning that says how many were lost.
void deliver(Sink& s, std::string_view line, int maxWaitMs) {
    if (const unsigned long lost = s.dropped.load(); lost > 0) {
        std::string note = "[";
        note.append(level_name(Level::warn)).append("] ").append(kSource).append(": ");
        note.append(std::to_string(lost)).append(lost == 1 ? " log line" : " log lines");
        note.append(" dropped: standard error was full\n");
        if (!writeKeepingLinesApart(s, note, 0)) {
            s.dropped.fetch_add(1);  // still full
            return;
        }
        s.dropped.fetch_sub(lost);
        s.readerGone.store(false);
    }
    if (!writeKeepingLinesApart(s, line, s.readerGone.load() ? 0 : maxWaitMs)) {
        s.dropped.fetch_add(1);
        s.readerGone.store(true);
    }
}

// Writes one line, waiting `maxWaitMs` at most for a reader. Only a line that may wait, while
// the process is not ending, waits for the write lock (its holder waits for a reader
// kReaderWaitMs at most); any other goes out whole at once without it when another thread
// holds it, or is dropped and counted. Returns false when the line went without the lock.
bool writeLine(Sink& s, std::string_view line, int maxWaitMs) {
    if (s.noStandardError.load(std::memory_order_relaxed)) {
        return true;
    }
    std::unique_lock<std::mutex> lock(s.writeMutex, std::defer_lock);
    if (maxWaitMs > 0 && !s.exiting.load(std::memory_order_acquire)) {
        lock.lock();
    } else if (!lock.try_lock()) {
        if (!writeKeepingLinesApart(s, line, 0)) {
            s.dropped.fetch_add(1);
        }
        return false;
    }
    deliver(s, line, maxWaitMs);
    return true;
}

}  // namespace

bool parse_level(std::string_view name, Level& out) noexcept {
    std::string lower;
    try {
        lower.reserve(name.size());
        for (const char c : name) {
            lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
        }
    } catch (...) {
        return false;
    }
    if (lower == "debug") {
        out = Level::debug;
    } else if (lower == "info") {
        out = Level::info;
    } else if (lower == "warn" || lower == "warning") {
        out = Level::warn;
    } else if (lower == "error") {
        out = Level::error;
    } else if (lower == "off") {
        out = Level::off;
    } else {
        return false;
    }
    return true;
}

std::string_view level_name(Level level) noexcept {
    switch (level) {
        case Level::debug: return "DEBUG";
        case Level::info: return "INFO";
        case Level::warn: return "WARN";
        case Level::error: return "ERROR";
        case Level::off: return "OFF";
    }
    return "LOG";
}

Level threshold() noexcept { return static_cast<Level>(sink().threshold.load(std::memory_order_relaxed)); }

void set_threshold(Level level) noexcept { sink().threshold.store(static_cast<int>(level), std::memory_order_relaxed); }

bool is_enabled_for(Level level, std::string_view /*source*/) noexcept {
    return level != Level::off && static_cast<int>(level) >= sink().threshold.load(std::memory_order_relaxed);
}

void log(Level level, std::string_view source, std::string_view text) noexcept {
    if (!is_enabled_for(level, source)) {
        return;
    }
    Sink& s = sink();
    try {
        writeLine(s, formatLine(level, source, text), kReaderWaitMs);
        keep(s, level, source, text);
    } catch (...) {
    }
}

void write_line(std::string_view line) noexcept {
    try {
        writeLine(sink(), line, kReaderWaitMs);
    } catch (...) {
    }
}

void log_nowait(Level level, std::string_view source, std::string_view text) noexcept {
    if (!is_enabled_for(level, source)) {
        return;
    }
    Sink& s = sink();
    try {
        if (writeLine(s, formatLine(level, source, text), 0)) {
            keep(s, level, source, text);
        }
    } catch (...) {
    }
}

void begin_exit() noexcept { sink().exiting.store(true, std::memory_order_release); }

void forget_standard_error() noexcept { sink().noStandardError.store(true, std::memory_order_relaxed); }

void start_capture() noexcept {
    std::lock_guard<std::mutex> lock(sink().captureMutex);
    sink().capturing = true;
}

void stop_capture() noexcept {
    std::lock_guard<std::mutex> lock(sink().captureMutex);
    sink().capturing = false;
}

std::vector<Record> captured() {
    std::lock_guard<std::mutex> lock(sink().captureMutex);
    return sink().records;
}

void clear_captured() noexcept {
    std::lock_guard<std::mutex> lock(sink().captureMutex);
    sink().records.clear();
}

}  // namespace logging
