#pragma once

#include <string_view>

// Writing log lines to standard error within a bound on the wait (internal to the core
// library; the logger decides what to write, and counts what did not go out).
namespace logging::detail {

// What became of a note and the line after it.
enum class Sent {
    all,       // both went out whole, or will (see writeToStandardError)
    noteOnly,  // the note went out, the line did not
    nothing,   // neither went out
};

// Writes `note` (when not empty; it counts `noteLines` dropped lines) and then `line` to
// standard error, each whole and on a line of its own. The note never waits for a reader; the
// line waits `waitMs` milliseconds at most (0: not at all). A line that nobody can ever read (a
// pipe whose reader is gone) counts as gone out.
Sent writeToStandardError(std::string_view note, unsigned long noteLines, std::string_view line,
                          int waitMs) noexcept;

// The lines counted as gone out that were then stopped before they were whole, since the last
// call (descriptor 2 stopped naming their stream), with the lines counted by a note stopped
// before any of it went out: the logger counts them as dropped.
unsigned long takeLinesStopped() noexcept;

}  // namespace logging::detail
