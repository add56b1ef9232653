// Log lines on standard error, written so that no line holds its thread for long and nothing
// of the program's own is touched.
//
// The library logs while the calling thread holds the interpreter lock, so a write that waits
// for a reader holds up every Python thread. And descriptor 2 is the program's: it may point
// it at another stream (dup2) at any moment, its flags belong to an open file that Python's
// own writes and other processes share, and closing any descriptor of a regular file frees
// every POSIX record lock (fcntl, lockf) the process holds on that file.
//
// So each line takes one look at descriptor 2 (look), which picks its route and, with it, the
// descriptor the line goes through: mostly a duplicate of descriptor 2 made by the look, or a
// handle opened afresh from that duplicate. Whatever the program does to descriptor 2
// afterwards, such a line goes to the stream looked at or nowhere.
//
//   route    taken where descriptor 2 is           written through          descriptor 2 moved     its wait
//                                                                            meanwhile
//   nowhere  closed, open for reading only or      nothing: the line        -                      none
//            as a path only; a named pipe with     counts as sent (Python's
//            no reader, where it would be opened   own writes get nothing
//            afresh                                there either)
//   file     a regular file                        the duplicate, at its    the line goes to the   none: a file takes
//                                                  offset (O_APPEND);       file looked at; but    it at once
//                                                  descriptor 2 itself      through descriptor 2
//                                                  where a record lock is   itself, to whatever
//                                                  on the file or no        it names at the write
//                                                  descriptor can be had
//   socket   a socket                              the duplicate, sent      the line goes to the   poll for room, the
//                                                  with MSG_DONTWAIT        socket looked at       line's time
//   afresh   a pipe, terminal or other device      a non-blocking handle    the line goes to the   poll for room, the
//            this process may open again, while    opened through /proc     stream looked at       line's time
//            no writer thread holds a piece and    from the duplicate
//            no left writer still writes one
//   writer   a pipe, terminal or device it cannot  the duplicate, handed    the writer stops the   the logging thread
//            open again (another user's, no        to the writer thread     line at its next try:  waits the line's
//            /proc, no descriptor free but the     with the line, as the    nothing reaches the    time (50 ms for a
//            reserve, the master side of a         program left its flags   new stream             line with none of
//            terminal); any pipe, terminal or      (blocking or not)                               its own); the
//            device, whatever its stream, while                                                    writer finishes the
//            the writer thread holds a piece or                                                    piece later
//            a left writer still writes one
//   pieces   as for writer, and a pipe, where no   the duplicate, at most   the line stops, as     poll for room, the
//            writer thread can be started (taken   PIPE_BUF bytes after     with the writer        line's time (a piece
//            by viaWriter, which tries to start    each poll                                       may block past it
//            one)                                                                                  where another writer
//                                                                                                  of the pipe takes
//                                                                                                  the room first)
//   dropped  no descriptor to be had, not even     nothing: the line is     -                      none
//            the reserve, for anything but a       dropped and counted
//            file; descriptor 2 closed since the
//            glance; as for pieces but no pipe;
//            the stream of a held piece that
//            already waited in vain, while it has
//            no room; a stream a left writer
//            still writes
//
// Every descriptor the library makes for a line lives for that line (a piece left with the
// writer thread: until the writer lets go of it), above descriptor 2 (0 to 2 are the program's
// to reopen), so a line holds nothing of the program's past it. Closing any descriptor of a
// file frees the POSIX record locks the process holds on it: the look asks the kernel whether a
// record lock is on the file first (F_OFD_GETLK), and such a file is written through descriptor 2
// itself. (A record lock on a pipe, terminal or device is not kept.) Three corners remain, each
// the program's own act at that very instant: a lock taken (or descriptor 2 moved onto a locked
// file) by another thread between the look and the close frees that lock; descriptor 2 moved
// while a line goes through it itself takes the line where it points, a full pipe too; and a
// thread that closes the library's descriptors while a line is on its way and opens its own
// at once may get the line, or, where its own names the line's stream, lose it as the line ends.
// Where no descriptor is free, a duplicate takes the place of one of two the library holds in
// reserve, taken back as it is let go of.
#include "foundation/standard_error.hpp"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <new>
#include <string>
#include <utility>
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
// How long the writer thread waits for room on a stream left non-blocking before it tries the
// write again, and how long the pieces route polls before it looks at descriptor 2 again.
constexpr int kRetryMs = 20;
// How long the writer thread waits for a line before it ends: a thread that outlived the
// program's own threads would keep its process alive.
constexpr std::chrono::milliseconds kWriterIdle{200};

// A stream, as fstat names it.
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

// What `fd` names now (nothing where it is closed).
StreamId identity(int fd) noexcept {
    struct stat st {};
    return fd >= 0 && ::fstat(fd, &st) == 0 ? streamOf(st) : StreamId{};
}

// Whether a write's error says that nobody can ever read the stream (its reader gone, a terminal
// hung up): then there is nothing to wait for, and the line counts as gone out.
bool unreadable(int error) noexcept { return error == EPIPE || error == ECONNRESET || error == EIO; }

int millisecondsUntil(Clock::time_point deadline) noexcept {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// ---- The library's own descriptors ----------------------------------------------------------

// The descriptors of the library's own, under one lock held briefly, never while writing (a
// fork waits for it, so a child finds them whole):
//   - lines: the duplicates and handles made for a line in flight: a child forked meanwhile
//     closes its copies, which would otherwise keep the stream open for as long as it lives;
//   - reserve: two memfds of the library's own, which nothing of the program's can be. Where no
//     other descriptor is free, a duplicate takes the place of one of them (one for a writer
//     thread left to its piece on a stream nobody reads, one for the next line), and the place
//     is taken back as the duplicate is let go of.
struct OwnDescriptors {
    // A descriptor of the library's own and what it named as it was made: one that names
    // another stream by now was closed by the program (closing every descriptor, say), and its
    // number may be the program's.
    struct Own {
        int fd = -1;
        StreamId id{};
        bool inReservesPlace = false;
        bool ours() const noexcept { return names(fd, id); }
    };
    norl::util::ForkSafe<std::mutex> mutex;
    std::vector<Own> lines;
    Own reserve[2];
};

OwnDescriptors& own() noexcept {
    static OwnDescriptors* const instance = new OwnDescriptors;
    return *instance;
}

// A descriptor above the standard ones in place of `fd` (closed), or -1.
int aboveStandard(int fd) noexcept {
    if (fd < 0 || fd > STDERR_FILENO) {
        return fd;
    }
    const int above = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    ::close(fd);
    return above;
}

// Takes `count` empty places of the reserve where descriptors are free. Called with the lock
// held.
void takeReserve(OwnDescriptors& d, int count) noexcept {
    for (auto& reserve : d.reserve) {
        if (count > 0 && reserve.fd < 0) {
            const int fd = aboveStandard(static_cast<int>(::syscall(SYS_memfd_create, "tavrin-log-reserve", MFD_CLOEXEC)));
            reserve = {fd, identity(fd)};
            --count;
        }
    }
}

// Frees a descriptor of the reserve for one about to be made. A number that no longer names the
// memfd made for it was closed by the program (closing every descriptor, say): it may be the
// program's now, and is forgotten. Called with the lock held.
bool giveUpReserve(OwnDescriptors& d) noexcept {
    for (auto& reserve : d.reserve) {
        const auto given = std::exchange(reserve, {});
        if (given.fd >= 0 && given.ours()) {
            ::close(given.fd);
            return true;
        }
    }
    return false;
}

// Makes a descriptor for a line with `make` (-1, with make's errno, where none can be had), for
// a duplicate giving up the reserve where no other is free, and counts it among the lines'
// descriptors. `st` gets what it names.
template <typename Make>
int makeForALine(const Make& make, bool duplicate, struct stat& st) noexcept {
    OwnDescriptors& d = own();
    try {
        std::lock_guard<std::mutex> lock(d.mutex);
        d.lines.reserve(d.lines.size() + 1);
        int fd = make();
        int error = errno;
        const bool inReservesPlace = fd < 0 && error == EMFILE && duplicate && giveUpReserve(d);
        if (inReservesPlace) {
            fd = make();
            error = errno;
        }
        if (fd >= 0) {
            ::fstat(fd, &st);
            d.lines.push_back({fd, streamOf(st), inReservesPlace});
            return fd;
        }
        takeReserve(d, inReservesPlace ? 1 : 0);
        errno = error;
    } catch (...) {
        // No room to count it.
    }
    return -1;
}

// A duplicate of descriptor 2, above it (-1 where no descriptor can be had).
int duplicate2(struct stat& st) noexcept {
    return makeForALine([] { return ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1); }, true, st);
}

// Lets go of a descriptor the library made for a line, which named `stream` as it was made,
// taking the reserve's place back where it stood there. One that names another stream by now
// is the program's: it closed the library's (closing every descriptor, say) and its own took
// the number.
void release(int fd, const StreamId& stream) noexcept {
    OwnDescriptors& d = own();
    std::lock_guard<std::mutex> lock(d.mutex);
    const auto line = std::find_if(d.lines.begin(), d.lines.end(), [fd](const auto& o) { return o.fd == fd; });
    const bool inReservesPlace = line != d.lines.end() && line->inReservesPlace;
    if (line != d.lines.end()) {
        d.lines.erase(line);
    }
    if (names(fd, stream)) {
        ::close(fd);
    }
    takeReserve(d, inReservesPlace ? 1 : 0);
}

// In a child forked without exec: the lines in flight were other threads', gone with them.
void closeLinesInChild() noexcept {
    OwnDescriptors& d = own();  // the fork held the lock: the list is whole
    for (const auto& line : d.lines) {
        if (line.ours()) {
            ::close(line.fd);
        }
    }
    d.lines.clear();
}

// Whether a record lock may be on the file at `fd`: closing any descriptor of a file frees every
// POSIX lock the process holds on it. The kernel tells without a descriptor or /proc: a test for
// a whole-file write lock as an open file of its own finds the process's POSIX locks, taken
// through any open of the file, as it finds other processes' locks. (A flock, or an OFD lock,
// belongs to an open file and outlives the close of a duplicate.) Where the kernel cannot tell,
// one may be (errno says why: EBADF where `fd` is closed).
bool mayBeLocked(int fd) noexcept {
    struct flock test {};
    test.l_type = F_WRLCK;
    test.l_whence = SEEK_SET;
    return ::fcntl(fd, F_OFD_GETLK, &test) != 0 || test.l_type != F_UNLCK;
}

// ---- Lines left part-way --------------------------------------------------------------------

// The streams left mid-line: a line stopped part-way there, or one on its way there with part
// of it out. The next line that goes to such a stream starts on a line of its own. (The latest
// eight such streams.) Its lock is held briefly and takes no other; a child forked meanwhile
// finds the table whole (the fork held the lock).
struct MidLines {
    norl::util::ForkSafe<std::mutex> mutex;
    StreamId streams[8];
    std::atomic<size_t> count{0};  // read without the lock where none is marked: most lines
};

MidLines& midLines() noexcept {
    static MidLines* const instance = new MidLines;
    return *instance;
}

StreamId* findMidLine(MidLines& m, const StreamId& stream) noexcept {
    for (size_t i = 0; i < m.count; ++i) {
        if (m.streams[i] == stream) {
            return &m.streams[i];
        }
    }
    return nullptr;
}

// Marks without the lock: in a child forked without exec, whose fork held it.
void markMidLineUnlocked(MidLines& m, const StreamId& stream) noexcept {
    if (findMidLine(m, stream) != nullptr) {
        return;
    }
    if (m.count == std::size(m.streams)) {  // the oldest gives way
        std::move(std::begin(m.streams) + 1, std::end(m.streams), std::begin(m.streams));
        --m.count;
    }
    m.streams[m.count++] = stream;
}

void markCut(const StreamId& stream) noexcept {
    MidLines& m = midLines();
    std::lock_guard<std::mutex> lock(m.mutex);
    markMidLineUnlocked(m, stream);
}

bool isMidLine(const StreamId& stream) noexcept {
    MidLines& m = midLines();
    if (m.count.load() == 0) {
        return false;
    }
    std::lock_guard<std::mutex> lock(m.mutex);
    return findMidLine(m, stream) != nullptr;
}

void clearCut(const StreamId& stream) noexcept {
    MidLines& m = midLines();
    if (m.count.load() == 0) {
        return;
    }
    std::lock_guard<std::mutex> lock(m.mutex);
    if (StreamId* entry = findMidLine(m, stream); entry != nullptr) {
        std::move(entry + 1, std::begin(m.streams) + static_cast<std::ptrdiff_t>(m.count), entry);
        --m.count;
    }
}

// Lines the writer thread stopped part-way (see writeWhole), not yet counted as dropped.
std::atomic<unsigned long> linesStopped{0};

// ---- Writing through a descriptor of the library's own --------------------------------------

enum class Written { whole, nothing, cut };

Written outcome(size_t left, size_t total) noexcept {
    return left == 0 ? Written::whole : left == total ? Written::nothing : Written::cut;
}

// A regular file: it never waits for a reader. A write it refuses (a full disk, EIO) leaves the
// rest of the line out.
Written writeAsIs(int fd, const char* data, size_t size) noexcept {
    const size_t total = size;
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n > 0) {
            data += n;
            size -= static_cast<size_t>(n);
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    return outcome(size, total);
}

// A descriptor that never blocks: opened non-blocking, or a socket sent to with MSG_DONTWAIT.
// While it waits for room with part of the text out, `stream` is marked mid-line: a line that
// goes there meanwhile without the log's lock (the stop's line on a signal) starts on a line of
// its own.
Written writeNonBlocking(int fd, bool socket, const StreamId& stream, const char* data, size_t size,
                         int waitMs) noexcept {
    const auto deadline = Clock::now() + std::chrono::milliseconds(waitMs);
    const size_t total = size;
    while (size > 0) {
        if (size < total && !names(fd, stream)) {
            return Written::cut;  // the program closed it meanwhile: the number may be its own now
        }
        const ssize_t n = socket ? ::send(fd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL) : ::write(fd, data, size);
        if (n >= 0) {
            data += n;
            size -= static_cast<size_t>(n);
            if (size > 0 && size < total) {
                markCut(stream);  // part of it is out
            }
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            pollfd writable{fd, POLLOUT, 0};
            const int left = millisecondsUntil(deadline);
            if (left == 0 || ::poll(&writable, 1, left) == 0) {
                return outcome(size, total);
            }
        } else if (errno != EINTR) {
            return unreadable(errno) ? Written::whole : outcome(size, total);
        }
    }
    return Written::whole;
}

// A pipe that may block, without a writer thread: a pipe takes a write of at most PIPE_BUF
// bytes at once whenever poll reports room (unless another writer takes that room first).
// Like the writer thread, it stops the line once descriptor 2 names another stream. Marks
// `stream` mid-line as writeNonBlocking does.
Written writePipeInPieces(int fd, const StreamId& stream, const char* data, size_t size, int waitMs) noexcept {
    const auto deadline = Clock::now() + std::chrono::milliseconds(waitMs);
    const size_t total = size;
    while (size > 0) {
        if (size < total) {
            markCut(stream);
        }
        if (!names(STDERR_FILENO, stream) || !names(fd, stream)) {
            return outcome(size, total);  // (its own closed by the program, the number may be the program's now)
        }
        pollfd writable{fd, POLLOUT, 0};
        const int ready = ::poll(&writable, 1, std::min(kRetryMs, millisecondsUntil(deadline)));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready == 0 && millisecondsUntil(deadline) > 0) {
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
            return unreadable(errno) ? Written::whole : outcome(size, total);
        }
    }
    return Written::whole;
}

// Writes `text` through `write` to `stream` within `waitMs`, first ending a line stopped
// part-way there within the same time.
template <typename Write>
Written writeOnALineOfItsOwn(const Write& write, const StreamId& stream, std::string_view text, int waitMs) noexcept {
    const auto deadline = Clock::now() + std::chrono::milliseconds(waitMs);
    if (isMidLine(stream)) {
        if (write("\n", 1, waitMs) != Written::whole) {
            return Written::nothing;
        }
        clearCut(stream);
    }
    const Written written = write(text.data(), text.size(), millisecondsUntil(deadline));
    if (written == Written::cut) {
        markCut(stream);
    } else if (written == Written::whole) {
        clearCut(stream);  // marked while part of it was out (see writeNonBlocking)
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

// ---- The writer thread ----------------------------------------------------------------------

// What the writer thread writes to a stream: the newline the stream is owed (if any), the note
// and the line, through the look's duplicate of descriptor 2, which the writer lets go of.
struct Piece {
    int fd = -1;
    std::string bytes;
    size_t owed = 0;             // 1 where `bytes` starts with the newline owed to the stream
    unsigned long noteLines = 0;  // the dropped lines the note counts
    StreamId stream{};

    // The lines not delivered where `sent` bytes went out: the line unless whole, and the
    // note's count unless a byte of the note went out.
    unsigned long linesLost(size_t sent) const noexcept {
        return (sent < bytes.size() ? 1 : 0) + (sent <= owed ? noteLines : 0);
    }
    // Whether the stream is left mid-line: its newline still owed, or the note or line cut.
    bool leavesMidLine(size_t sent) const noexcept { return sent < owed || (sent > owed && sent < bytes.size()); }
};

// The writer of descriptor 2's streams: one thread, one piece at a time. Never destroyed:
// exit handlers and late destructors log. Its state, guarded by `mutex` but for the atomics:
//
//   state               written by                        read by                means
//   running             startWriter; runWriter as it      viaWriter              a writer thread serves
//                       ends idle; viaWriter leaving a                           the current generation
//                       stalled writer (cleared)
//   holding             viaWriter (set with a piece);     look (no lock),        the current writer holds
//                       runWriter (cleared when done);    viaWriter, runWriter,  a piece: writing it, or
//                       viaWriter leaving a writer        the child              about to
//   stalled             viaWriter (a line waited in vain  viaWriter              the held piece's line
//                       for its piece, or its turn);                             waited in vain: lines for
//                       runWriter (cleared when done)                            its stream are dropped
//   given, done         viaWriter; runWriter              viaWriter              pieces handed over, and
//                                                                                finished
//   generation          viaWriter leaving a writer        runWriter              the thread serving now;
//                                                                                an older one ends after
//                                                                                its piece
//   piece               viaWriter                         runWriter (moves its   the piece to write, its
//                                                         bytes and duplicate    stream and the duplicate
//                                                         out), the child        it goes through
//   streamsStillWritten viaWriter leaving a writer        viaWriter, the child   streams on which a left
//                       (adds); the left writer                                  writer still writes: no
//                       (removes its own)                                        line may go there
//   anyStillWritten     with streamsStillWritten          look (no lock)         it is not empty
//
// A child forked while the writer holds a piece, or while a left writer still writes one,
// starts without a writer, with those streams marked mid-line: the parent's writers may be
// part-way through a line there.
struct Descriptor2Writer {
    // Held briefly, never while writing or waiting, so a fork waits for it and a child
    // finds the state whole.
    norl::util::ForkSafe<std::mutex> mutex;
    std::condition_variable lineGiven;  // wakes the writer thread
    std::condition_variable lineDone;   // wakes the threads that wait for their piece
    bool running = false;
    std::atomic<bool> holding{false};
    bool stalled = false;
    unsigned long given = 0;
    unsigned long done = 0;
    unsigned long generation = 0;
    Piece piece;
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
// and a piece it held is the parent's to write. Nobody waits on the condition variables in the
// child, so fresh ones take the places of those the parent's threads waited on.
void startWithoutAWriterInChild() noexcept {
    Descriptor2Writer& w = writer();
    MidLines& m = midLines();  // the fork held its lock, and the writer's
    if (w.holding.load()) {
        markMidLineUnlocked(m, w.piece.stream);
    }
    for (const StreamId& stream : w.streamsStillWritten) {
        markMidLineUnlocked(m, stream);
    }
    closeLinesInChild();
    new (&w.lineGiven) std::condition_variable;
    new (&w.lineDone) std::condition_variable;
    w.running = false;
    w.holding.store(false);
    w.stalled = false;
    w.given = 0;
    w.done = 0;
    w.piece = Piece{};
    w.streamsStillWritten.clear();
    w.anyStillWritten.store(false);
}

// Created while the library loads, as the log's sink is, before the locks that are taken
// around a fork after this one; the reserve is taken then too, while descriptors are free.
// The writer's lock is taken before the descriptors' lock and the mid-line streams' lock, so it
// is created after them (a fork takes the newest first).
[[maybe_unused]] const bool writerCreated = [] {
    OwnDescriptors& d = own();
    midLines();
    writer();
    std::lock_guard<std::mutex> lock(d.mutex);
    takeReserve(d, 2);
    return true;
}();

// Writes all of the piece through its duplicate of descriptor 2, as the reader takes it, leaving
// the flags as the program left them. Where another process made the stream non-blocking, waits
// for room a short while and tries again whether poll reported room or not: a terminal can take
// a write while poll does not report room. Before each try it looks whether descriptor 2 still
// names the piece's stream: where the program has given descriptor 2 another stream meanwhile,
// the piece stops there (its stream may never be read again). Ends early otherwise only on a
// stream that nobody can ever read, or on a write error that counts the rest as lost. Returns
// how much went out where it stopped, and all of it where nobody can ever read the stream.
size_t writeWhole(const Piece& piece) noexcept {
    const int fd = piece.fd;
    const char* data = piece.bytes.data();
    size_t size = piece.bytes.size();
    while (size > 0) {
        if (!names(STDERR_FILENO, piece.stream) || !names(fd, piece.stream)) {
            // (Its own closed by the program, the number may be the program's now.)
            return piece.bytes.size() - size;
        }
        const ssize_t n = ::write(fd, data, size);
        if (n > 0) {
            data += n;
            size -= static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd writable{fd, POLLOUT, 0};
            if (::poll(&writable, 1, kRetryMs) > 0 && (writable.revents & (POLLERR | POLLHUP)) != 0) {
                return piece.bytes.size();  // nobody can ever read it
            }
        } else {
            return n == 0 || unreadable(errno) ? piece.bytes.size() : piece.bytes.size() - size;
        }
    }
    return piece.bytes.size();
}

// A writer thread whose piece waited in vain on a stream that descriptor 2 no longer names is
// left to it (its write stays blocked there) and a new one serves descriptor 2: it ends once
// its write returns, touching nothing the new one uses but its entry among the streams still
// written.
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
            Piece piece;
            piece.bytes.swap(w.piece.bytes);  // its own: a new writer may be handed another piece
            piece.fd = std::exchange(w.piece.fd, -1);
            piece.owed = w.piece.owed;
            piece.noteLines = w.piece.noteLines;
            piece.stream = w.piece.stream;
            lock.unlock();
            const size_t sent = writeWhole(piece);
            lock.lock();
            release(piece.fd, piece.stream);
            if (piece.leavesMidLine(sent)) {
                markCut(piece.stream);
            }
            linesStopped.fetch_add(piece.linesLost(sent));
            if (w.generation != mine) {
                auto& still = w.streamsStillWritten;
                if (const auto entry = std::find(still.begin(), still.end(), piece.stream); entry != still.end()) {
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
        return nullptr;  // a lock that failed: the pieces given from now on wait out their time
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

// Whether descriptor 2 has room now (a glance: nothing is written through it).
bool roomOnDescriptor2() noexcept {
    pollfd writable{STDERR_FILENO, POLLOUT, 0};
    return ::poll(&writable, 1, 0) > 0 && (writable.revents & POLLOUT) != 0;
}

// ---- The look and the routes ----------------------------------------------------------------

enum class Route { nowhere, file, socket, afresh, writer, dropped };

struct Look {
    Route route = Route::dropped;
    int fd = -1;  // the descriptor the line goes through
    StreamId stream{};
    bool pipe = false;
};

bool writable(int fd) noexcept {
    const int access = ::fcntl(fd, F_GETFL);
    return access != -1 && (access & O_PATH) == 0 && (access & O_ACCMODE) != O_RDONLY;
}

// The master side of a terminal (`fd`, which `st` describes) is never opened afresh: that would
// open a new terminal.
bool isTerminalMaster(int fd, const struct stat& st) noexcept {
    int terminal = 0;
    return S_ISCHR(st.st_mode) && ::ioctl(fd, TIOCGPTN, &terminal) == 0;
}

// Opens the stream `fd` names afresh, non-blocking, above the standard descriptors: the same
// pipe, terminal or device, whatever descriptor 2 names by now. -1 with errno where refused.
int openAfresh(int fd) noexcept {
    char path[32];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    struct stat st {};
    return makeForALine([&path] { return aboveStandard(::open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)); },
                        false, st);
}

// The one look at descriptor 2 a line takes, and the route it picks (see the table above).
// Past a glance, the look is a duplicate of descriptor 2: what it names is what descriptor 2
// named as it was made, whatever the program does next.
Look look() noexcept {
    struct stat st {};
    if (::fstat(STDERR_FILENO, &st) != 0 || !writable(STDERR_FILENO)) {
        return {Route::nowhere};
    }
    // A file's duplicate is closed after its line, and closing any descriptor of a file frees
    // the process's POSIX locks on it: a file with a lock on it goes through descriptor 2
    // itself, as does one where no descriptor is free. (Descriptor 2 closed since the glance:
    // it may name anything by the write, and the line is dropped.)
    const bool file = S_ISREG(st.st_mode);
    errno = 0;
    const bool locked = file && mayBeLocked(STDERR_FILENO);
    const int fd = locked ? -1 : duplicate2(st);
    if (fd < 0) {
        const bool via2 = file && errno != EBADF;
        return via2 ? Look{Route::file, STDERR_FILENO, streamOf(st)} : Look{Route::dropped};
    }
    Look way{Route::writer, fd, streamOf(st), S_ISFIFO(st.st_mode)};  // as the duplicate was made
    if (!writable(fd)) {
        way.route = Route::nowhere;  // descriptor 2 was moved to such a stream since the glance
    } else if (S_ISREG(st.st_mode)) {
        way.route = Route::file;
    } else if (S_ISSOCK(st.st_mode)) {
        way.route = Route::socket;
    } else if (!writer().holding.load() && !writer().anyStillWritten.load() && !isTerminalMaster(fd, st)) {
        // While the writer thread holds a piece, the lines after it go through it too: none may
        // land inside that piece (nor inside one a left writer still writes).
        const int handle = openAfresh(fd);
        if (handle >= 0) {
            release(fd, way.stream);
            way.fd = handle;
            way.route = Route::afresh;
        } else if (errno == ENXIO && way.pipe) {
            way.route = Route::nowhere;  // a named pipe whose reader is gone: nobody can ever read it
        }
    }
    if (way.route == Route::nowhere) {
        release(fd, way.stream);
        way.fd = -1;
    }
    return way;
}

// A pipe written by the logging thread itself, where no writer thread can be started; any
// other stream is dropped there (a terminal can hold a write that poll let through until its
// reader takes more).
Sent viaPieces(const Look& way, std::string_view note, std::string_view line, int waitMs) noexcept {
    Sent sent = Sent::nothing;
    if (way.pipe) {
        sent = writeNoteThenLine(
            [&way](const char* data, size_t size, int ms) { return writePipeInPieces(way.fd, way.stream, data, size, ms); },
            way.stream, note, line, waitMs);
    }
    release(way.fd, way.stream);
    return sent;
}

// Hands the note and the line, as one piece with the look's duplicate, to the writer thread,
// and waits for it to write them within the line's time (a line with no time: kHandOverWait).
// A piece whose time runs out stays with the writer, which finishes it once the reader takes it.
// A line that finds the writer holding another piece waits its turn within that same time,
// unless a line already waited in vain for that one and the stream has no room: then it is
// dropped at once. So is a line for a stream on which a writer thread left to its piece still
// writes it. A line for another stream than the held piece's, once that piece waited in vain,
// gets a new writer thread; the held piece stays with the old one, or, where that one never even
// took it, is given up and counted. Where no writer thread can be started, the line takes the
// pieces route.
Sent viaWriter(const Look& way, std::string_view note, unsigned long noteLines, std::string_view line,
               int waitMs) noexcept {
    Descriptor2Writer& w = writer();
    const bool timed = waitMs > 0;
    const auto deadline = Clock::now() + (timed ? std::chrono::milliseconds(waitMs) : kHandOverWait);
    bool handed = false;
    try {
        std::unique_lock<std::mutex> lock(w.mutex);
        while (w.holding.load()) {
            if (w.stalled && !(way.stream == w.piece.stream)) {
                // Another stream now, and a new writer thread for it.
                if (w.piece.fd >= 0) {
                    // Its writer has not even taken the held piece (kept off the processor): the
                    // piece is given up and counted.
                    release(std::exchange(w.piece.fd, -1), w.piece.stream);
                    if (w.piece.leavesMidLine(0)) {
                        markCut(w.piece.stream);
                    }
                    linesStopped.fetch_add(w.piece.linesLost(0));
                } else {
                    // The held piece stays with the old stream, and its writer too.
                    w.streamsStillWritten.push_back(w.piece.stream);
                    w.anyStillWritten.store(true);
                }
                ++w.generation;
                w.running = false;
                w.holding.store(false);
                w.stalled = false;
                w.done = w.given;
                w.lineDone.notify_all();
                break;
            }
            if ((w.stalled && !roomOnDescriptor2()) ||
                !w.lineDone.wait_until(lock, deadline, [&] { return !w.holding.load(); })) {
                w.stalled = w.stalled || timed;
                release(way.fd, way.stream);
                return Sent::nothing;
            }
        }
        const auto& still = w.streamsStillWritten;
        if (std::find(still.begin(), still.end(), way.stream) != still.end()) {
            release(way.fd, way.stream);
            return Sent::nothing;  // it would land inside that piece
        }
        if (!w.running && !startWriter(w)) {
            lock.unlock();
            return viaPieces(way, note, line, waitMs);
        }
        Piece& piece = w.piece;
        piece.bytes.clear();
        // The newline owed goes first; the writer marks the stream mid-line again where it does
        // not go out.
        const bool owed = isMidLine(way.stream);
        piece.bytes.append(owed ? "\n" : "").append(note).append(line);
        if (owed) {
            clearCut(way.stream);
        }
        piece.owed = owed ? 1 : 0;
        piece.noteLines = noteLines;
        piece.stream = way.stream;
        piece.fd = way.fd;
        handed = true;
        w.holding.store(true);
        w.stalled = false;
        const unsigned long mine = ++w.given;
        w.lineGiven.notify_all();
        if (!w.lineDone.wait_until(lock, deadline, [&] { return w.done >= mine; }) && timed) {
            w.stalled = true;
        }
        return Sent::all;
    } catch (...) {
        if (!handed) {
            release(way.fd, way.stream);
        }
        return Sent::nothing;  // no room for the piece
    }
}

}  // namespace

unsigned long takeLinesStopped() noexcept { return linesStopped.exchange(0); }

Sent writeToStandardError(std::string_view note, unsigned long noteLines, std::string_view line,
                          int waitMs) noexcept {
    // A line with no time of its own, and the count before it, still wait a moment for room:
    // a stream full for an instant, as a busy reader leaves it, must not take the stop's line
    // before the process ends.
    const int lineWaitMs = waitMs > 0 ? waitMs : static_cast<int>(kHandOverWait.count());
    const int noteWaitMs = waitMs > 0 ? 0 : lineWaitMs;
    const Look way = look();
    const int fd = way.fd;
    switch (way.route) {
        case Route::nowhere:
            return Sent::all;
        case Route::dropped:
            return Sent::nothing;
        case Route::file: {
            const Sent sent = writeNoteThenLine(
                [fd](const char* data, size_t size, int) { return writeAsIs(fd, data, size); }, way.stream, note,
                line, waitMs);
            if (fd != STDERR_FILENO) {
                release(fd, way.stream);
            }
            return sent;
        }
        case Route::socket:
        case Route::afresh: {
            const bool socket = way.route == Route::socket;
            const Sent sent = writeNoteThenLine(
                [&way, fd, socket](const char* data, size_t size, int ms) {
                    return writeNonBlocking(fd, socket, way.stream, data, size, ms);
                },
                way.stream, note, line, lineWaitMs, noteWaitMs);
            release(fd, way.stream);
            return sent;
        }
        case Route::writer:
            return viaWriter(way, note, noteLines, line, waitMs);
    }
    return Sent::nothing;
}

}  // namespace logging::detail
