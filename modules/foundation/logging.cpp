#include "foundation/logging.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "foundation/standard_error.hpp"
#include "norl-util/fork_safe.hpp"

namespace logging {
namespace {

// The threshold TAVRIN_LOG_LEVEL names: info where it is unset or empty, or names no level
// (then `unknown` gets the value).
Level levelFromEnvironment(const char** unknown) noexcept {
    const char* value = std::getenv("TAVRIN_LOG_LEVEL");
    Level level = Level::info;
    if (value != nullptr && *value != '\0' && !parse_level(value, level)) {
        *unknown = value;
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
    Sink() {
        const char* unknown = nullptr;
        threshold.store(static_cast<int>(levelFromEnvironment(&unknown)));
        if (unknown != nullptr) {
            unknownLevel = unknown;
        }
    }

    std::atomic<int> threshold{static_cast<int>(Level::info)};
    // A value of TAVRIN_LOG_LEVEL that names no level, as the library loaded: said once, with
    // the first line logged (see log).
    std::string unknownLevel;
    std::atomic<bool> unknownLevelSaid{false};
    std::atomic<bool> exiting{false};
    // Lines dropped since the last warning that counted them. While there are any, the next
    // line goes out only after that warning does. The warning does not wait for a reader, so
    // once a line has waited in vain the lines after it do not wait while standard error stays
    // full (where the writer thread writes descriptor 2, the warning goes with the line as one
    // piece, and the writer's own state says whether a line already waited in vain for the
    // line it holds: see standard_error.cpp).
    std::atomic<unsigned long> dropped{0};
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

std::string formatLine(Level level, std::string_view source, std::string_view text) {
    std::string line;
    line.reserve(source.size() + text.size() + 12);
    line.append("[").append(level_name(level)).append("] ");
    line.append(source).append(": ").append(text).append("\n");
    return line;
}

// The warning that counts dropped lines, built in place: nothing on the way to standard error
// allocates for it, so nothing there can fail for want of memory.
class DroppedNote {
public:
    explicit DroppedNote(unsigned long lost) noexcept {
        if (lost == 0) {
            return;
        }
        append("[");
        append(level_name(Level::warn));
        append("] ");
        append(kSource);
        append(": ");
        const std::to_chars_result number = std::to_chars(text_ + size_, text_ + sizeof text_, lost);
        if (number.ec == std::errc{}) {
            size_ = static_cast<size_t>(number.ptr - text_);
        }
        append(lost == 1 ? " log line" : " log lines");
        append(" dropped: standard error was full\n");
    }
    std::string_view text() const noexcept { return {text_, size_}; }

private:
    void append(std::string_view part) noexcept {
        const size_t n = std::min(part.size(), sizeof text_ - size_);
        std::memcpy(text_ + size_, part.data(), n);
        size_ += n;
    }

    char text_[128];
    size_t size_ = 0;
};

// Writes one line as the reader allows, preceded by the warning that counts the lines dropped
// before it, if any. A line that does not go out is dropped and counted.
void deliver(Sink& s, std::string_view line, int maxWaitMs) noexcept {
    s.dropped.fetch_add(detail::takeLinesStopped());
    const unsigned long lost = s.dropped.load();
    const DroppedNote note(lost);
    const detail::Sent sent = detail::writeToStandardError(note.text(), lost, line, maxWaitMs);
    if (sent != detail::Sent::nothing) {
        s.dropped.fetch_sub(lost);
    }
    if (sent != detail::Sent::all) {
        s.dropped.fetch_add(1);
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
        if (detail::writeToStandardError({}, 0, line, 0) != detail::Sent::all) {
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
        // An unknown TAVRIN_LOG_LEVEL is said just before the first line, not as the library
        // loads: by then a Python module has said whether standard error was closed as the
        // program started, so the warning goes only where the lines go.
        if (!s.unknownLevel.empty() && !s.unknownLevelSaid.exchange(true)) {
            log(Level::warn, kSource,
                "Unknown TAVRIN_LOG_LEVEL \"" + s.unknownLevel +
                    "\": expected debug, info, warn, warning, error or off; logging at info");
        }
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
