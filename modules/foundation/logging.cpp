#include "foundation/logging.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <pthread.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <new>

#include "norl-util/fork_safe.hpp"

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

// Writes the line without ever blocking for longer than `waitMs` milliseconds (0: not at
// all); what cannot be written by then is dropped. A pipe or terminal is written through a
// non-blocking open of its own, so the flags of the shared descriptor stay untouched. A
// regular file is written as it is: it never waits for a reader.
Written writeWithin(const char* data, size_t size, int waitMs) noexcept {
    struct stat st {};
    if (::fstat(STDERR_FILENO, &st) != 0) {
        return Written::whole;
    }
    if (S_ISREG(st.st_mode)) {
        writeAll(STDERR_FILENO, data, size);
        return Written::whole;
    }
    const bool socket = S_ISSOCK(st.st_mode);
    const int fd = socket ? STDERR_FILENO : ::open("/proc/self/fd/2", O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        return Written::whole;  // nobody can read it (a pipe whose reader is gone): nothing to wait for
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    const size_t total = size;
    Written result = Written::whole;
    while (size > 0) {
        const ssize_t n = socket ? ::send(fd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL) : ::write(fd, data, size);
        if (n >= 0) {
            data += n;
            size -= static_cast<size_t>(n);
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd writable{fd, POLLOUT, 0};
            if (left.count() <= 0 || ::poll(&writable, 1, static_cast<int>(left.count())) == 0) {
                result = size == total ? Written::nothing : Written::cut;
                break;
            }
        } else if (errno != EINTR) {
            break;  // a closed or broken stream: nothing to wait for
        }
    }
    if (!socket) {
        ::close(fd);
    }
    return result;
}

std::string formatLine(Level level, std::string_view source, std::string_view text) {
    std::string line;
    line.reserve(source.size() + text.size() + 12);
    line.append("[").append(level_name(level)).append("] ");
    line.append(source).append(": ").append(text).append("\n");
    return line;
}

// Writes one line as the reader allows: waiting kReaderWaitMs at most while the reader is
// believed present, not at all once a line has waited in vain. A line that does not go
// through is dropped and counted; the first line that finds room again is preceded by a
// warning that says how many were lost.
void deliver(Sink& s, std::string_view line, int maxWaitMs) noexcept {
    if (const unsigned long lost = s.dropped.load(); lost > 0) {
        std::string note;
        try {
            note = fmt::format("{}[{}] {}: {} log line{} dropped: standard error was full\n",
                               s.lineCut.load() ? "\n" : "", level_name(Level::warn), kSource, lost,
                               lost == 1 ? "" : "s");
        } catch (...) {
            return;
        }
        if (writeWithin(note.data(), note.size(), 0) != Written::whole) {
            s.dropped.fetch_add(1);  // still full (a part of the note may be out: no matter)
            return;
        }
        s.dropped.fetch_sub(lost);
        s.lineCut.store(false);
        s.readerGone.store(false);
    }
    const int waitMs = s.readerGone.load() ? 0 : maxWaitMs;
    const Written written = writeWithin(line.data(), line.size(), waitMs);
    if (written != Written::whole) {
        s.dropped.fetch_add(1);
        s.lineCut.store(written == Written::cut);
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
        if (writeWithin(line.data(), line.size(), 0) != Written::whole) {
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
