#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "foundation/api.hpp"

// Process-wide logging: one line per message on standard error, for example
//   [WARN] modules/norl-hal/src/Motor: Motor port 1 is already in use!
// The threshold comes from TAVRIN_LOG_LEVEL (debug, info, warn or warning, error, off; default
// info; an unknown value is said with the first line logged).
// Every function here is thread-safe, never throws and keeps working during process exit.
//
// No line waits long for a reader of standard error that takes nothing (a pipe, socket or
// terminal that nobody reads): a line waits two seconds at most, and once one has waited in
// vain the later ones are tried without waiting and dropped while standard error stays full.
// The first line that goes through again is preceded by a warning with the number of lines
// dropped. A regular file is written as it is. Capture keeps every message either way. How
// each kind of standard error is written: standard_error.cpp.
namespace logging {

enum class Level : int { debug = 1, info = 2, warn = 3, error = 4, off = 6 };

TAVRIN_API bool is_enabled_for(Level level, std::string_view source) noexcept;
TAVRIN_API void log(Level level, std::string_view source, std::string_view text) noexcept;
// Like log, but waits only a moment for a reader: 50 ms at most for room on a stream full for
// an instant (standard error a pipe, socket or terminal), or 100 ms where the count of dropped
// lines goes first; after that the line is dropped. The capture is skipped while another
// thread holds the sink. Where the library's writer thread writes standard error, the line
// waits those 50 ms at most for that thread, and one that standard error does not take stays
// with the thread, which writes it once a reader takes it. For paths that must go on whatever
// standard error does.
TAVRIN_API void log_nowait(Level level, std::string_view source, std::string_view text) noexcept;
// The process is ending: from now on no message waits for another thread's line (whose
// writer may be waiting for a reader); such a message is written as log_nowait writes it,
// or dropped.
TAVRIN_API void begin_exit() noexcept;
// Standard error was closed when the program started (descriptor 2 closed as the library
// loads counts as that too): from now on no line is written at all, since descriptor 2 may
// be a file the program opened. Capture goes on.
TAVRIN_API void forget_standard_error() noexcept;
// Writes a line that is not a log message (it carries its own form) to standard error as log
// lines are written: whole, and never once standard error is forgotten.
TAVRIN_API void write_line(std::string_view line) noexcept;

TAVRIN_API Level threshold() noexcept;
TAVRIN_API void set_threshold(Level level) noexcept;

// Parses a level name ("debug", "info", "warn"/"warning", "error", "off"), ignoring case.
// Returns false and leaves `out` alone for an unknown name.
TAVRIN_API bool parse_level(std::string_view name, Level& out) noexcept;
TAVRIN_API std::string_view level_name(Level level) noexcept;

struct Record {
    Level level;
    std::string source;
    std::string text;
};

// Capture of log records for tests. While capturing, every message that passes the
// threshold is also kept in memory (and still written to standard error).
TAVRIN_API void start_capture() noexcept;
TAVRIN_API void stop_capture() noexcept;
TAVRIN_API std::vector<Record> captured();
TAVRIN_API void clear_captured() noexcept;

// Guards, formats and logs one "{}"-style message. The text is only built when the
// level is enabled for the source; a formatting failure drops the message.
template <typename... Args>
void logf(Level level, std::string_view source, fmt::format_string<Args...> format, Args&&... args) noexcept {
    if (!is_enabled_for(level, source)) {
        return;
    }
    try {
        const std::string text = fmt::format(format, std::forward<Args>(args)...);
        log(level, source, text);
    } catch (...) {
    }
}

template <typename... Args>
void info(std::string_view source, fmt::format_string<Args...> format, Args&&... args) noexcept {
    logf(Level::info, source, format, std::forward<Args>(args)...);
}

template <typename... Args>
void warn(std::string_view source, fmt::format_string<Args...> format, Args&&... args) noexcept {
    logf(Level::warn, source, format, std::forward<Args>(args)...);
}

template <typename... Args>
void error(std::string_view source, fmt::format_string<Args...> format, Args&&... args) noexcept {
    logf(Level::error, source, format, std::forward<Args>(args)...);
}

// RAII capture for C++ tests: starts a fresh capture, stops it when destroyed.
class ScopedCapture {
public:
    ScopedCapture() noexcept {
        clear_captured();
        start_capture();
    }
    ~ScopedCapture() {
        stop_capture();
        clear_captured();
    }
    ScopedCapture(const ScopedCapture&) = delete;
    ScopedCapture& operator=(const ScopedCapture&) = delete;

    std::vector<Record> records() const { return captured(); }
};

}  // namespace logging
