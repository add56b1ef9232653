#include "foundation/logging.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <mutex>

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

// Never destroyed: messages logged from exit handlers and late destructors must
// still find a working sink.
struct Sink {
    std::atomic<int> threshold{static_cast<int>(levelFromEnvironment())};
    std::mutex mutex;
    bool capturing = false;
    std::vector<Record> records;
};

Sink& sink() noexcept {
    static Sink* const instance = new Sink;
    return *instance;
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

// One write of the whole line that cannot block. A pipe or terminal is written through
// a non-blocking open of its own, so the flags of the shared descriptor stay untouched.
void writeNoWait(const char* data, size_t size) noexcept {
    struct stat st {};
    if (::fstat(STDERR_FILENO, &st) != 0) {
        return;
    }
    if (S_ISREG(st.st_mode)) {
        writeAll(STDERR_FILENO, data, size);
        return;
    }
    if (S_ISSOCK(st.st_mode)) {
        while (::send(STDERR_FILENO, data, size, MSG_DONTWAIT | MSG_NOSIGNAL) < 0 && errno == EINTR) {
        }
        return;
    }
    const int fd = ::open("/proc/self/fd/2", O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        return;
    }
    while (::write(fd, data, size) < 0 && errno == EINTR) {
    }
    ::close(fd);
}

std::string formatLine(Level level, std::string_view source, std::string_view text) {
    std::string line;
    line.reserve(source.size() + text.size() + 12);
    line.append("[").append(level_name(level)).append("] ");
    line.append(source).append(": ").append(text).append("\n");
    return line;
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
        const std::string line = formatLine(level, source, text);
        std::lock_guard<std::mutex> lock(s.mutex);
        writeAll(STDERR_FILENO, line.data(), line.size());
        if (s.capturing) {
            s.records.push_back(Record{level, std::string(source), std::string(text)});
        }
    } catch (...) {
    }
}

void log_nowait(Level level, std::string_view source, std::string_view text) noexcept {
    if (!is_enabled_for(level, source)) {
        return;
    }
    Sink& s = sink();
    try {
        const std::string line = formatLine(level, source, text);
        std::unique_lock<std::mutex> lock(s.mutex, std::try_to_lock);
        writeNoWait(line.data(), line.size());
        if (lock.owns_lock() && s.capturing) {
            s.records.push_back(Record{level, std::string(source), std::string(text)});
        }
    } catch (...) {
    }
}

void start_capture() noexcept {
    std::lock_guard<std::mutex> lock(sink().mutex);
    sink().capturing = true;
}

void stop_capture() noexcept {
    std::lock_guard<std::mutex> lock(sink().mutex);
    sink().capturing = false;
}

std::vector<Record> captured() {
    std::lock_guard<std::mutex> lock(sink().mutex);
    return sink().records;
}

void clear_captured() noexcept {
    std::lock_guard<std::mutex> lock(sink().mutex);
    sink().records.clear();
}

}  // namespace logging
