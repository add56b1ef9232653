// Log lines on standard error, written so that no line holds its thread for long.
//
// The library logs while the calling thread holds the interpreter lock, so a write that waits
// for a reader holds up every Python thread. Each kind of stream is written the way that bounds
// that wait without touching what descriptor 2 shares with others (its flags belong to the
// open file, which Python's own writes and other processes share):
//   - a descriptor 2 that is closed, open for reading only or open as a path only (O_PATH) gets
//     nothing, as Python's own writes get nothing through it;
//   - a regular file is written as it is, through a duplicate of descriptor 2 (the same open
//     file, so its offset and O_APPEND: never a handle opened afresh, which starts at offset 0):
//     it never waits for a reader, and the program cannot point the duplicate at a full pipe
//     between the look and the write, as it can descriptor 2;
//   - a socket is sent to with MSG_DONTWAIT, waiting for room with poll within the line's time;
//   - a pipe, terminal or other device is opened afresh, non-blocking, through /proc/self/fd/2
//     and written as the socket is, so the shared descriptor's flags stay untouched. The open
//     reaches whatever descriptor 2 names at that instant: the handle is written only where it
//     names the stream looked at, and is closed unwritten otherwise (the writer thread then
//     writes the line to the stream a second look finds);
//   - where that open is refused (a pipe or terminal another user owns, no /proc, no free
//     descriptor) or would open another stream (the master side of a terminal: a new
//     terminal), descriptor 2 itself is written, by a writer thread of the library. A write
//     to a blocking descriptor can only be cut short from inside its own thread by a signal,
//     and every signal's handling belongs to the program, which may set, ignore or reset it at
//     any moment (Python puts the default action back as it shuts down). So the logging thread
//     hands its line to the writer thread and waits for it within the line's time, and the
//     writer thread, with every signal blocked, writes the line whole however long the reader
//     takes, only to the stream descriptor 2 named as the line was given. While it holds a
//     line, the lines after it go to it too, whatever the stream but a regular file (none may
//     land inside that line); once a line with a time of its own has waited in vain for it and
//     descriptor 2 names another stream, a new writer thread serves that stream, and the old
//     one finishes its line on the old one (no other line goes there until it has).
//   - where no thread can be started, the logging thread writes a pipe itself, through a
//     duplicate of descriptor 2 where a descriptor is free, in pieces of at most PIPE_BUF bytes
//     once poll reports room: such a write blocks only where another writer takes that room
//     between the two calls (or, without a duplicate, where the program points descriptor 2 at
//     another, full pipe between them). Anything else gets nothing there.
#include "foundation/standard_error.hpp"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "norl-util/fork_safe.hpp"
#include "norl-util/service_threads.hpp"

namespace logging::detail {
namespace {

using Clock = std::chrono::steady_clock;

// How long a line with no time of its own (log_nowait, an exit's line that another thread's
// line keeps from the write lock) waits for room on a stream full for an instant, or for the
// writer thread: ample for a reader that reads, so that such a line logged just before the
// process ends (the stop on a signal) is not lost with the process.
constexpr std::chrono::milliseconds kHandOverWait{50};
// How long the writer thread waits for room on a descriptor 2 left non-blocking before it
// tries the write again.
constexpr int kRetryMs = 20;
// How long the writer thread waits for a line before it ends: a thread that outlived the
// program's own threads would keep its process alive.
constexpr std::chrono::milliseconds kWriterIdle{200};

// What descriptor 2 names: a program may give it another stream (dup2) at any moment.
struct StreamId {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const StreamId& other) const noexcept { return device == other.device && inode == other.inode; }
};

StreamId streamOf(const struct stat& st) noexcept { return {st.st_dev, st.st_ino}; }

// Whether descriptor `fd` names `stream` now.
bool names(int fd, const StreamId& stream) noexcept {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && streamOf(st) == stream;
}

// The stream on which the last line cut part-way stopped: it is mid-line, and the next line
// that goes there starts on a line of its own. (The latest such stream only.)
std::atomic<bool> lineCut{false};
std::atomic<dev_t> cutDevice{0};
std::atomic<ino_t> cutInode{0};

void markCut(const StreamId& stream) noexcept {
    cutDevice.store(stream.device);
    cutInode.store(stream.inode);
    lineCut.store(true);
}

bool isMidLine(const StreamId& stream) noexcept {
    return lineCut.load() && cutDevice.load() == stream.device && cutInode.load() == stream.inode;
}

enum class Written { whole, nothing, cut };

Written outcome(size_t left, size_t total) noexcept {
    return left == 0 ? Written::whole : left == total ? Written::nothing : Written::cut;
}

int millisecondsUntil(Clock::time_point deadline) noexcept {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Writes a regular file through `fd`: it never waits for a reader.
Written writeAsIs(int fd, const char* data, size_t size) noexcept {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return Written::whole;
}

// Writes through a descriptor that never blocks: `fd` was opened non-blocking, or is a socket
// sent to with MSG_DONTWAIT.
Written writeNonBlocking(int fd, bool socket, const char* data, size_t size, int waitMs) noexcept {
    const auto deadline = Clock::now() + std::chrono::milliseconds(waitMs);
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

// Writes descriptor 2 of a pipe where no writer thread can be had, only as far as that cannot
// block: a pipe takes a write of at most PIPE_BUF bytes at once whenever poll reports room
// (unless another writer takes that room between the two calls).
Written writePipeInPieces(int fd, const char* data, size_t size, int waitMs) noexcept {
    const auto deadline = Clock::now() + std::chrono::milliseconds(waitMs);
    const size_t total = size;
    while (size > 0) {
        pollfd writable{fd, POLLOUT, 0};
        const int ready = ::poll(&writable, 1, millisecondsUntil(deadline));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            return outcome(size, total);
        }
        if ((writable.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
            return Written::whole;  // nobody can ever read it
        }
        const ssize_t n = ::write(fd, data, std::min<size_t>(size, PIPE_BUF));
        if (n > 0) {
            data += n;
            size -= static_cast<size_t>(n);
        } else if (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
            return Written::whole;  // a closed or broken stream
        }
    }
    return Written::whole;
}

// Writes `text` through `write` to `stream`, first ending a line stopped part-way there.
template <typename Write>
Written writeOnALineOfItsOwn(const Write& write, const StreamId& stream, std::string_view text, int waitMs) noexcept {
    if (isMidLine(stream)) {
        if (write("\n", 1, 0) != Written::whole) {
            return Written::nothing;
        }
        lineCut.store(false);
    }
    const Written written = write(text.data(), text.size(), waitMs);
    if (written == Written::cut) {
        markCut(stream);
    }
    return written;
}

// The note within `noteWaitMs` (none for a line with a time of its own: once a line has
// waited in vain, the lines after it do not wait while the stream stays full), then the line
// within its time, each through `write` to `stream`.
template <typename Write>
Sent writeNoteThenLine(const Write& write, const StreamId& stream, std::string_view note, std::string_view line,
                       int waitMs, int noteWaitMs = 0) noexcept {
    if (!note.empty() && writeOnALineOfItsOwn(write, stream, note, noteWaitMs) != Written::whole) {
        return Sent::nothing;
    }
    if (writeOnALineOfItsOwn(write, stream, line, waitMs) == Written::whole) {
        return Sent::all;
    }
    return note.empty() ? Sent::nothing : Sent::noteOnly;
}

// The writer of descriptor 2: one thread, one line at a time. Never destroyed: exit handlers
// and late destructors log.
struct Descriptor2Writer {
    // Held briefly, never while writing or waiting, so a fork waits for it and a child
    // finds the state whole.
    norl::util::ForkSafe<std::mutex> mutex;
    std::condition_variable lineGiven;  // wakes the writer thread
    std::condition_variable lineDone;   // wakes the threads that wait for their line
    bool running = false;               // a writer thread exists
    std::atomic<bool> holding{false};   // it holds a line: writing it, or about to
    bool stalled = false;               // a line waited in vain while it held that line
    unsigned long given = 0;            // lines handed over
    unsigned long done = 0;             // lines it finished
    unsigned long generation = 0;       // the writer thread serving descriptor 2 now
    StreamId stream{};                  // the stream descriptor 2 named when the line was given
    std::string line;                   // the piece: newline owed to the stream, note, line
    bool newlineOwed = false;           // the piece starts with a newline its stream is owed
    unsigned long noteLines = 0;        // the dropped lines its note counts
    // The streams on which writer threads left to a line (see runWriter) still write it: no
    // other line may go there meanwhile. One entry a thread.
    std::vector<StreamId> streamsStillWritten;
    std::atomic<bool> anyStillWritten{false};
};

void startWithoutAWriterInChild() noexcept;

Descriptor2Writer& writer() noexcept {
    static Descriptor2Writer* const instance = [] {
        auto* w = new Descriptor2Writer;
        pthread_atfork(nullptr, nullptr, &startWithoutAWriterInChild);
        return w;
    }();
    return *instance;
}

// Only the forking thread lives on in a child forked without exec: the writer thread is gone,
// and a line it held is the parent's to write. Nobody waits on the condition variables in the
// child, so fresh ones take the places of those the parent's threads waited on.
void startWithoutAWriterInChild() noexcept {
    Descriptor2Writer& w = writer();
    if (w.holding.load()) {
        markCut(w.stream);  // the parent's writer may be part-way through a line there
    }
    new (&w.lineGiven) std::condition_variable;
    new (&w.lineDone) std::condition_variable;
    w.running = false;
    w.holding.store(false);
    w.stalled = false;
    w.given = 0;
    w.done = 0;
    w.line.clear();
    w.streamsStillWritten.clear();
    w.anyStillWritten.store(false);
}

// Created while the library loads, as the log's sink is, before the locks that are taken
// around a fork after this one.
[[maybe_unused]] const bool writerCreated = (writer(), true);

// Lines the writer thread stopped part-way (see writeWhole), not yet counted as dropped.
std::atomic<unsigned long> linesStopped{0};

// Writes all of `text` to descriptor 2 as the reader takes it, leaving the descriptor's flags
// as they are. Where another process made it non-blocking, waits for room a short while and
// tries again whether poll reported room or not: a terminal can take a write while poll does
// not report room. The text goes only to `stream`, the stream descriptor 2 named as it was
// logged: before each try the writer looks whether descriptor 2 still names it, and where the
// program has given descriptor 2 another stream meanwhile (closed it and opened a file, or
// dup2'd a pipe onto it), the text stops there: the new stream gets nothing of it. Ends early
// otherwise only on a stream that nobody can ever read. Returns how much of `text` went out
// where it stopped, and all of it otherwise.
size_t writeWhole(std::string_view text, const StreamId& stream) noexcept {
    const char* data = text.data();
    size_t size = text.size();
    while (size > 0) {
        if (!names(STDERR_FILENO, stream)) {
            return text.size() - size;
        }
        const ssize_t n = ::write(STDERR_FILENO, data, size);
        if (n > 0) {
            data += n;
            size -= static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // (Descriptor 2 closed meanwhile, poll reports POLLNVAL: the next look stops the line.)
            pollfd writable{STDERR_FILENO, POLLOUT, 0};
            if (::poll(&writable, 1, kRetryMs) > 0 && (writable.revents & (POLLERR | POLLHUP)) != 0) {
                return text.size();  // nobody can ever read it
            }
        } else {
            return text.size();  // a closed or broken stream (EPIPE, EIO, EBADF)
        }
    }
    return text.size();
}

// A writer thread whose line waited in vain on a stream that descriptor 2 no longer names is
// left to it (its write stays blocked on that stream) and a new one serves descriptor 2: it
// ends once its write returns, touching nothing the new one uses but its entry among the
// streams still written.
void* runWriter(void* generation) {
    const norl::util::ServiceThread counted;
    Descriptor2Writer& w = writer();
    const auto mine = reinterpret_cast<uintptr_t>(generation);
    try {
        std::unique_lock<std::mutex> lock(w.mutex);
        for (;;) {
            const bool given =
                w.lineGiven.wait_for(lock, kWriterIdle, [&] { return w.generation != mine || w.holding.load(); });
            if (w.generation != mine) {
                return nullptr;
            }
            if (!given) {
                w.running = false;
                return nullptr;
            }
            const std::string piece = std::move(w.line);  // its own: a new writer may reuse w.line
            const StreamId stream = w.stream;
            const size_t owed = w.newlineOwed ? 1 : 0;
            const unsigned long noteLines = w.noteLines;
            lock.unlock();
            const size_t sent = writeWhole(piece, stream);
            lock.lock();
            // The newline owed and the note's count are taken only by the bytes that went out: a
            // piece stopped before them leaves its stream mid-line and the count still to be said.
            if (owed > 0 && sent > 0 && isMidLine(stream)) {
                lineCut.store(false);
            }
            if (sent < piece.size()) {  // stopped: the line is dropped
                linesStopped.fetch_add(1 + (sent <= owed ? noteLines : 0));
                if (sent != owed) {
                    markCut(stream);
                }
            }
            if (w.generation != mine) {
                auto& still = w.streamsStillWritten;
                if (const auto entry = std::find(still.begin(), still.end(), stream); entry != still.end()) {
                    still.erase(entry);
                }
                w.anyStillWritten.store(!still.empty());
                return nullptr;
            }
            w.holding.store(false);
            w.stalled = false;
            ++w.done;
            w.lineDone.notify_all();
        }
    } catch (...) {
        return nullptr;  // a lock that failed: the lines given from now on wait out their time
    }
}

// Starts the writer thread with every signal blocked: no handler of the program runs on it,
// no signal cuts its write short, and a SIGPIPE stays with it. Called with the writer's lock
// held.
bool startWriter(Descriptor2Writer& w) noexcept {
    sigset_t all;
    sigset_t saved;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &saved);
    pthread_attr_t attributes;
    bool started = false;
    if (pthread_attr_init(&attributes) == 0) {
        pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
        pthread_t thread;
        void* const generation = reinterpret_cast<void*>(uintptr_t{w.generation});
        started = pthread_create(&thread, &attributes, &runWriter, generation) == 0;
        pthread_attr_destroy(&attributes);
    }
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    w.running = started;
    return started;
}

bool descriptor2HasRoom() noexcept {
    pollfd writable{STDERR_FILENO, POLLOUT, 0};
    return ::poll(&writable, 1, 0) > 0 && (writable.revents & POLLOUT) != 0;
}

// Where no writer thread can be started (the process may start no more threads), the logging
// thread writes a pipe itself in pieces that do not block. Anything else gets nothing: a
// terminal can hold a write that poll let through until its reader takes more, and a write
// meant for a regular file (one that could not be duplicated) can find a full pipe on
// descriptor 2 by the time it starts, and hold the logging thread for good.
Sent writeWithoutAWriter(const struct stat& st, std::string_view note, std::string_view line, int waitMs) noexcept {
    if (!S_ISFIFO(st.st_mode)) {
        return Sent::nothing;
    }
    // Through a duplicate of descriptor 2 where a descriptor is free: the program cannot point it
    // at another, full pipe between poll and write, as it can descriptor 2.
    const StreamId pipe = streamOf(st);
    const int duplicate = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    const int fd = duplicate >= 0 ? duplicate : STDERR_FILENO;
    Sent sent = Sent::nothing;  // where descriptor 2 names another stream by now
    if (names(fd, pipe)) {
        sent = writeNoteThenLine(
            [fd](const char* data, size_t size, int ms) { return writePipeInPieces(fd, data, size, ms); }, pipe,
            note, line, waitMs);
    }
    if (duplicate >= 0) {
        ::close(duplicate);
    }
    return sent;
}

// Hands the note and the line, as one piece, to the writer thread, and waits for it to write
// them within the line's time (a line with no time: kHandOverWait). A piece whose time runs
// out stays with the writer, which finishes it once the reader takes it. A line that finds
// the writer holding another one waits its turn within that same time, unless a line already
// waited in vain for that one and descriptor 2 has no room: then it is dropped at once. So is
// a line for a stream on which a writer thread left to its line still writes it. `st` is what
// descriptor 2 names as the line is logged.
Sent handOver(const struct stat& st, std::string_view note, unsigned long noteLines, std::string_view line,
              int waitMs) noexcept {
    Descriptor2Writer& w = writer();
    const StreamId stream = streamOf(st);
    const bool timed = waitMs > 0;
    const auto deadline = Clock::now() + (timed ? std::chrono::milliseconds(waitMs) : kHandOverWait);
    try {
        std::unique_lock<std::mutex> lock(w.mutex);
        while (w.holding.load()) {
            if (w.stalled && !(stream == w.stream)) {
                // Descriptor 2 names another stream now: the held line stays with the old one.
                w.streamsStillWritten.push_back(w.stream);
                w.anyStillWritten.store(true);
                ++w.generation;
                w.running = false;
                w.holding.store(false);
                w.stalled = false;
                w.done = w.given;
                w.lineDone.notify_all();
                break;
            }
            // (A regular file always has room: a writer stalled on its line is held elsewhere.)
            if (w.stalled && (S_ISREG(st.st_mode) || !descriptor2HasRoom())) {
                return Sent::nothing;
            }
            if (!w.lineDone.wait_until(lock, deadline, [&] { return !w.holding.load(); })) {
                w.stalled = w.stalled || timed;
                return Sent::nothing;
            }
        }
        const auto& still = w.streamsStillWritten;
        if (std::find(still.begin(), still.end(), stream) != still.end()) {
            return Sent::nothing;  // it would land inside that line
        }
        if (!w.running && !startWriter(w)) {
            lock.unlock();
            return writeWithoutAWriter(st, note, line, waitMs);
        }
        w.line.clear();
        // The stream stays marked mid-line until the newline has gone out (see runWriter): a
        // child forked meanwhile ends that line before its own.
        w.newlineOwed = isMidLine(stream);
        if (w.newlineOwed) {
            w.line.push_back('\n');
        }
        w.line.append(note).append(line);
        w.noteLines = noteLines;
        w.stream = stream;
        w.holding.store(true);
        w.stalled = false;
        const unsigned long mine = ++w.given;
        w.lineGiven.notify_all();
        if (!w.lineDone.wait_until(lock, deadline, [&] { return w.done >= mine; }) && timed) {
            w.stalled = true;
        }
        return Sent::all;
    } catch (...) {
        return Sent::nothing;  // no room for the piece
    }
}

}  // namespace

unsigned long takeLinesStopped() noexcept { return linesStopped.exchange(0); }

Sent writeToStandardError(std::string_view note, unsigned long noteLines, std::string_view line,
                          int waitMs) noexcept {
    // A second look, where a handle of the library's own named another stream than the first
    // look saw, leaves descriptor 2 to the writer thread.
    for (bool mayUseAHandle = true;; mayUseAHandle = false) {
        struct stat st {};
        if (::fstat(STDERR_FILENO, &st) != 0) {
            return Sent::all;  // closed: nobody can read it
        }
        // Open for reading only (a pipe's read end that took number 2): Python's own writes get
        // nothing through it, and nor does the log, though /proc would open its stream for writing.
        const int access = ::fcntl(STDERR_FILENO, F_GETFL);
        if (access == -1 || (access & O_PATH) != 0 || (access & O_ACCMODE) == O_RDONLY) {
            return Sent::all;
        }
        const StreamId stream = streamOf(st);
        if (S_ISREG(st.st_mode)) {
            // The program may dup2 a full pipe onto descriptor 2 between this look and a write
            // through it, and that write would wait for good. So a regular file is written through
            // a duplicate of descriptor 2: the same open file (its offset, O_APPEND), which the
            // program cannot point elsewhere. Without a free descriptor the writer thread writes
            // descriptor 2 itself.
            const int fd = mayUseAHandle ? ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1) : -1;
            if (fd < 0) {
                return handOver(st, note, noteLines, line, waitMs);
            }
            if (names(fd, stream)) {
                const Sent sent = writeNoteThenLine(
                    [fd](const char* data, size_t size, int) { return writeAsIs(fd, data, size); }, stream, note,
                    line, waitMs);
                ::close(fd);
                return sent;
            }
            ::close(fd);
            continue;
        }
        // A line with no time of its own, and the count before it, still wait a moment for room:
        // a stream full for an instant, as a busy reader leaves it, must not take the stop's line
        // before the process ends.
        const int lineWaitMs = waitMs > 0 ? waitMs : static_cast<int>(kHandOverWait.count());
        const int noteWaitMs = waitMs > 0 ? 0 : lineWaitMs;
        if (S_ISSOCK(st.st_mode)) {
            return writeNoteThenLine(
                [](const char* data, size_t size, int ms) {
                    return writeNonBlocking(STDERR_FILENO, true, data, size, ms);
                },
                stream, note, line, lineWaitMs, noteWaitMs);
        }
        // While the writer thread holds a line, the lines after it go through the writer too:
        // they must not land in the middle of that line (nor in one a writer thread left to its
        // line still writes). The master side of a terminal is never opened afresh: that would
        // open a new terminal.
        int terminal = 0;
        const bool terminalMaster = S_ISCHR(st.st_mode) && ::ioctl(STDERR_FILENO, TIOCGPTN, &terminal) == 0;
        if (mayUseAHandle && !writer().holding.load() && !writer().anyStillWritten.load() && !terminalMaster) {
            int fd = ::open("/proc/self/fd/2", O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
            if (fd < 0 && errno == ENXIO) {
                return Sent::all;  // a pipe whose reader is gone: nobody can ever read it
            }
            if (fd >= 0 && fd <= STDERR_FILENO) {
                // Not under a standard number, which the program may be about to reopen.
                const int above = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
                ::close(fd);
                fd = above;
            }
            if (fd >= 0) {
                // The open reaches whatever descriptor 2 names at that instant, at offset 0 and
                // without O_APPEND: the program may have dup2'd a file of its own onto it since
                // the look, and this handle would write over the file's first bytes. So it is
                // written only where it names the stream looked at, which is no regular file (a
                // regular file is only ever written through descriptor 2's own open file).
                if (names(fd, stream)) {
                    const Sent sent = writeNoteThenLine(
                        [fd](const char* data, size_t size, int ms) {
                            return writeNonBlocking(fd, false, data, size, ms);
                        },
                        stream, note, line, lineWaitMs, noteWaitMs);
                    ::close(fd);
                    return sent;
                }
                ::close(fd);
                continue;
            }
        }
        return handOver(st, note, noteLines, line, waitMs);
    }
}

}  // namespace logging::detail
