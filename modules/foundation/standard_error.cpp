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
// descriptor of the library's own that the line goes through: a duplicate of descriptor 2
// made by the look, or a handle opened afresh from that duplicate. Whatever the program does
// to descriptor 2 afterwards, the line goes to the stream looked at or nowhere.
//
//   route    taken where descriptor 2 is           written through          descriptor 2 moved     its wait
//                                                                            meanwhile
//   nowhere  closed, open for reading only or      nothing: the line        -                      none
//            as a path only; a named pipe with     counts as sent (Python's
//            no reader, where it would be opened   own writes get nothing
//            afresh                                there either)
//   file     a regular file                        the kept duplicate of    the line goes to the   none: a file takes
//                                                  its open file (its       file looked at         it at once
//                                                  offset, O_APPEND)
//   socket   a socket                              the duplicate, sent      the line goes to the   poll for room, the
//                                                  with MSG_DONTWAIT        socket looked at       line's time
//   afresh   a pipe, terminal or other device      a non-blocking handle    the line goes to the   poll for room, the
//            this process may open again, while    opened through /proc     stream looked at       line's time
//            no writer thread holds a piece and    from the duplicate
//            no left writer still writes one
//   writer   a pipe, terminal or device it cannot  a duplicate the writer   the writer stops the   the logging thread
//            open again (another user's, no        thread makes and proves  line at its next try:  waits the line's
//            /proc, no descriptor free but the     names the line's stream, nothing reaches the    time (50 ms for a
//            reserve, the master side of a         as the program left its  new stream             line with none of
//            terminal); any pipe, terminal or      flags (blocking or not)                         its own); the
//            device, whatever its stream, while                                                    writer finishes the
//            the writer thread holds a piece or                                                    piece later
//            a left writer still writes one
//   pieces   as for writer, where no thread can    a duplicate, at most     the line goes to the   poll for room, the
//            be started, and a pipe                PIPE_BUF bytes after     pipe looked at         line's time (a piece
//                                                  each poll                                       may block past it
//                                                                                                  where another writer
//                                                                                                  of the pipe takes
//                                                                                                  the room first)
//   dropped  no descriptor to be had, for a        nothing: the line is     -                      none
//            socket or a file not yet kept; as     dropped and counted
//            for pieces but no pipe; the stream
//            of a held piece that already waited
//            in vain, while it has no room; a
//            stream a left writer still writes
//
// A regular file's duplicate is kept, not closed: it is found again (kcmp) while descriptor 2
// shares its open file, and let go only once descriptor 2 has left that file and the process
// holds no POSIX lock on it. The other descriptors live for the one line. All are made above
// descriptor 2 (0 to 2 are the program's to reopen). Where no descriptor is free, a duplicate
// (never a handle opened afresh) takes the place of one of two the library holds in reserve,
// taken back once a descriptor is free again.
#include "foundation/standard_error.hpp"

#include <fcntl.h>
#include <limits.h>
#include <linux/kcmp.h>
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
// write again.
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

int millisecondsUntil(Clock::time_point deadline) noexcept {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// ---- The library's own descriptors ----------------------------------------------------------

// The descriptors of the library's own, under one lock held briefly, never while writing (a
// fork waits for it, so a child finds them whole):
//   - files: the duplicates of the regular files descriptor 2 named. Closing one would free the
//     process's POSIX locks on its file, so one is closed only once descriptor 2 no longer
//     shares its open file and the process holds no such lock on the file (see sweepFiles);
//   - lines: the duplicates and handles made for a line in flight (pipes, sockets, terminals,
//     never a regular file): a child forked meanwhile closes its copies, which would otherwise
//     keep the stream open for as long as the child lives;
//   - reserve: two memfds of the library's own, which nothing of the program's can be, given
//     up for a duplicate where no other descriptor is free (one for a writer thread left to
//     its piece on a stream nobody reads, one for the next line) and taken back after.
struct OwnDescriptors {
    // A descriptor of the library's own and what it named as it was made: one that names
    // another stream by now was closed by the program (closing every descriptor, say), and its
    // number may be the program's.
    struct Own {
        int fd = -1;
        StreamId id{};
        bool ours() const noexcept { return names(fd, id); }
    };
    norl::util::ForkSafe<std::mutex> mutex;
    std::vector<Own> files;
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

// Fills the reserve where descriptors are free. Called with the lock held. A number that no
// longer names the memfd made for it was closed by the program (closing every descriptor, say):
// it may be the program's now, and is forgotten.
void takeReserve(OwnDescriptors& d) noexcept {
    for (auto& reserve : d.reserve) {
        if (!reserve.ours()) {
            const int fd = aboveStandard(static_cast<int>(::syscall(SYS_memfd_create, "tavrin-log-reserve", MFD_CLOEXEC)));
            reserve = {fd, identity(fd)};
        }
    }
}

// Frees a descriptor of the reserve for one about to be made. Called with the lock held.
bool giveUpReserve(OwnDescriptors& d) noexcept {
    for (auto& reserve : d.reserve) {
        const auto given = std::exchange(reserve, {});
        if (given.ours()) {
            ::close(given.fd);
            return true;
        }
    }
    return false;
}

// Makes a descriptor with `make` (-1 where none can be had), for a duplicate giving up the
// reserve where no other is free, and counts it among the lines' descriptors. Returns it with
// what it names.
template <typename Make>
OwnDescriptors::Own makeForALine(const Make& make, bool duplicate) noexcept {
    OwnDescriptors& d = own();
    try {
        std::lock_guard<std::mutex> lock(d.mutex);
        d.lines.reserve(d.lines.size() + 1);
        int fd = make();
        if (fd < 0 && errno == EMFILE && duplicate && giveUpReserve(d)) {
            fd = make();
        }
        const OwnDescriptors::Own made{fd, identity(fd)};
        if (fd >= 0) {
            d.lines.push_back(made);
        }
        return made;
    } catch (...) {
        return {};  // no room to count it
    }
}

// A duplicate of descriptor 2, above it (fd -1 where no descriptor can be had).
OwnDescriptors::Own duplicate2() noexcept {
    return makeForALine([] { return ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1); }, true);
}

// Whether `a` and `b` share one open file (and so one offset). Where the kernel does not tell
// (kcmp refused), the same file with the same flags counts as the same open file.
bool sameOpenFile(int a, int b) noexcept {
    const pid_t self = ::getpid();
    const long compared = ::syscall(SYS_kcmp, self, self, KCMP_FILE, a, b);
    if (compared >= 0) {
        return compared == 0;
    }
    struct stat sa {};
    struct stat sb {};
    return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && streamOf(sa) == streamOf(sb) &&
           ::fcntl(a, F_GETFL) == ::fcntl(b, F_GETFL);
}

// /proc/locks, where it can be read.
bool readLocks(std::string& text) noexcept {
    const int fd = ::open("/proc/locks", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) {
        text.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return n == 0;
}

// This process as /proc numbers it (/proc/self): not getpid() in a process namespace whose
// /proc is another's.
long pidAsProcSees() noexcept {
    char self[32] = {};
    const ssize_t length = ::readlink("/proc/self", self, sizeof self - 1);
    return length > 0 ? std::atol(self) : static_cast<long>(::getpid());
}

// Whether process `pid` holds a POSIX lock on `file`, as /proc/locks (`locks`) tells: "1: POSIX
// ADVISORY WRITE <pid> <major>:<minor>:<inode> <start> <end>". True where a line cannot be read.
bool holdsPosixLockOn(const std::string& locks, long pid, const struct stat& file) noexcept {
    for (size_t start = 0; start < locks.size();) {
        const size_t end = std::min(locks.find('\n', start), locks.size());
        const std::string_view line(locks.data() + start, end - start);
        start = end + 1;
        const size_t posix = line.find(" POSIX ");
        if (posix == std::string_view::npos) {
            continue;
        }
        char fields[256] = {};
        line.copy(fields, std::min(line.size() - posix, sizeof fields - 1), posix);
        long holder = 0;
        unsigned major = 0;
        unsigned minor = 0;
        unsigned long inode = 0;
        if (std::sscanf(fields, " POSIX %*s %*s %ld %x:%x:%lu", &holder, &major, &minor, &inode) != 4) {
            return true;
        }
        if (holder == pid && major == ::major(file.st_dev) && minor == ::minor(file.st_dev) && inode == file.st_ino) {
            return true;
        }
    }
    return false;
}

// Whether the program closed the library's descriptors behind its back (as it closes every
// descriptor above the standard ones before it turns into a daemon): the reserve no longer
// names what it made. Called with the lock held.
bool closedByTheProgram(const OwnDescriptors& d) noexcept {
    for (const auto& reserve : d.reserve) {
        if (reserve.fd >= 0 && !reserve.ours()) {
            return true;
        }
    }
    return false;
}

// Lets go of the kept duplicates that descriptor 2 no longer shares and whose files this
// process holds no POSIX lock on: closing them frees nothing of the program's, and a program
// that gives descriptor 2 one file after another (rotating its log) keeps no descriptor, nor the
// disk space of a file it deleted, for each. (A lock the program takes on such a file at the
// very moment of the sweep is freed with it.) A kept number that is no longer the library's is
// forgotten, never closed; so is every one once the program has closed the library's
// descriptors. Called with the lock held, as a new file is kept.
void sweepFiles(OwnDescriptors& d) noexcept {
    auto& files = d.files;
    if (closedByTheProgram(d)) {
        files.clear();
        return;
    }
    std::string locks;
    const bool locksRead = readLocks(locks);
    const long pid = pidAsProcSees();
    for (auto kept = files.begin(); kept != files.end();) {
        struct stat st {};
        if (!kept->ours() || ::fstat(kept->fd, &st) != 0) {
            kept = files.erase(kept);
            continue;
        }
        if (!locksRead || sameOpenFile(STDERR_FILENO, kept->fd) || holdsPosixLockOn(locks, pid, st)) {
            ++kept;
            continue;
        }
        ::close(kept->fd);
        kept = files.erase(kept);
    }
}

void forget(std::vector<OwnDescriptors::Own>& own, int fd) noexcept {
    const auto entry = std::find_if(own.begin(), own.end(), [fd](const auto& o) { return o.fd == fd; });
    if (entry != own.end()) {
        own.erase(entry);
    }
}

// Keeps a duplicate of a regular file, and lets go of those no longer needed.
void keepFile(int fd) noexcept {
    OwnDescriptors& d = own();
    try {
        std::lock_guard<std::mutex> lock(d.mutex);
        forget(d.lines, fd);
        sweepFiles(d);
        d.files.push_back({fd, identity(fd)});
        takeReserve(d);
    } catch (...) {
        // No room to remember it: it stays open all the same.
    }
}

// Lets go of a descriptor the library made for a line, which named `stream` as it was made:
// closed, or kept where that is a regular file (descriptor 2 was moved to one as it was made).
// One that names another stream by now is the program's: it closed the library's (closing
// every descriptor, say) and its own took the number. Takes the reserve back where it was
// given up.
void release(int fd, const StreamId& stream) noexcept {
    struct stat st {};
    const bool ours = fd >= 0 && ::fstat(fd, &st) == 0 && streamOf(st) == stream;
    if (ours && S_ISREG(st.st_mode)) {
        keepFile(fd);
        return;
    }
    OwnDescriptors& d = own();
    std::lock_guard<std::mutex> lock(d.mutex);
    forget(d.lines, fd);
    if (ours) {
        ::close(fd);
    }
    takeReserve(d);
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

// The kept duplicate of the open file descriptor 2 names, or -1.
int keptDuplicateOf2() noexcept {
    OwnDescriptors& d = own();
    std::lock_guard<std::mutex> lock(d.mutex);
    for (const auto& kept : d.files) {
        if (kept.ours() && sameOpenFile(STDERR_FILENO, kept.fd)) {
            return kept.fd;
        }
    }
    return -1;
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

// A regular file: it never waits for a reader.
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
            return Written::whole;  // a broken stream (its reader is gone): nothing to wait for
        }
    }
    return Written::whole;
}

// A pipe that may block, without a writer thread: a pipe takes a write of at most PIPE_BUF
// bytes at once whenever poll reports room (unless another writer takes that room first).
// Marks `stream` mid-line as writeNonBlocking does.
Written writePipeInPieces(int fd, const StreamId& stream, const char* data, size_t size, int waitMs) noexcept {
    const auto deadline = Clock::now() + std::chrono::milliseconds(waitMs);
    const size_t total = size;
    while (size > 0) {
        if (size < total) {
            markCut(stream);
            if (!names(fd, stream)) {
                return Written::cut;  // the program closed it meanwhile
            }
        }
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
            return Written::whole;  // a broken stream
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
// and the line.
struct Piece {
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
//   piece               viaWriter                         runWriter (moves its   the piece to write, and
//                                                         bytes out), the child  its stream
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
    takeReserve(d);
    return true;
}();

// Writes all of the piece through `fd`, a duplicate of descriptor 2 that names the piece's
// stream, as the reader takes it, leaving the flags as the program left them. Where another
// process made the stream non-blocking, waits for room a short while and tries again whether
// poll reported room or not: a terminal can take a write while poll does not report room. Before each try it looks whether descriptor 2 still names
// the piece's stream: where the program has given descriptor 2 another stream meanwhile, the
// piece stops there (its stream may never be read again). Ends early otherwise only on a
// stream that nobody can ever read. Returns how much went out where it stopped, and all of it
// otherwise.
size_t writeWhole(int fd, const Piece& piece) noexcept {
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
            return piece.bytes.size();  // a broken stream (EPIPE, EIO)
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
            piece.owed = w.piece.owed;
            piece.noteLines = w.piece.noteLines;
            piece.stream = w.piece.stream;
            // Its own duplicate, made now and written only where it names the piece's stream:
            // descriptor 2 may name another by now. (No descriptor to be had: the piece is lost.)
            const auto [fd, made] = duplicate2();
            lock.unlock();
            const size_t sent = made == piece.stream ? writeWhole(fd, piece) : 0;
            lock.lock();
            release(fd, made);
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
    return makeForALine([&path] { return aboveStandard(::open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)); },
                        false)
        .fd;
}

// The one look at descriptor 2 a line takes, and the route it picks (see the table above).
// The look is a duplicate of descriptor 2 where one can be had (a kept one for a regular
// file): what it names is what descriptor 2 named as it was made, whatever the program does
// next. Without one, only a glance at descriptor 2 remains, and only the writer thread, which
// makes a duplicate of its own and proves it, can still take the line.
Look look() noexcept {
    struct stat st {};
    if (::fstat(STDERR_FILENO, &st) != 0 || !writable(STDERR_FILENO)) {
        return {Route::nowhere};
    }
    int fd = S_ISREG(st.st_mode) ? keptDuplicateOf2() : -1;
    const bool kept = fd >= 0;
    if (!kept) {
        fd = duplicate2().fd;
    }
    if (fd < 0) {
        const bool writerMayProve = !S_ISREG(st.st_mode) && !S_ISSOCK(st.st_mode);
        return {writerMayProve ? Route::writer : Route::dropped, -1, streamOf(st), S_ISFIFO(st.st_mode)};
    }
    ::fstat(fd, &st);  // what descriptor 2 named as the duplicate was made
    Look way{Route::writer, fd, streamOf(st), S_ISFIFO(st.st_mode)};
    const bool canWrite = writable(fd);  // descriptor 2 may have been moved to such a stream since the glance
    if (S_ISREG(st.st_mode)) {
        if (!kept) {
            keepFile(fd);
        }
        way.route = canWrite ? Route::file : Route::nowhere;
        return way;
    }
    if (S_ISSOCK(st.st_mode) && canWrite) {
        way.route = Route::socket;
        return way;
    }
    if (!canWrite) {
        way.route = Route::nowhere;
    } else if (!writer().holding.load() && !writer().anyStillWritten.load() && !isTerminalMaster(fd, st)) {
        // While the writer thread holds a piece, the lines after it go through it too: none may
        // land inside that piece (nor inside one a left writer still writes).
        const int handle = openAfresh(fd);
        if (handle >= 0) {
            release(fd, way.stream);
            way.fd = handle;
            way.route = Route::afresh;
            return way;
        }
        if (errno == ENXIO && way.pipe) {
            way.route = Route::nowhere;  // a named pipe whose reader is gone: nobody can ever read it
        }
    }
    release(fd, way.stream);  // the writer thread makes its own
    way.fd = -1;
    return way;
}

// A pipe written by the logging thread itself, where no writer thread can be started; any
// other stream is dropped there (a terminal can hold a write that poll let through until its
// reader takes more).
Sent viaPieces(const Look& way, std::string_view note, std::string_view line, int waitMs) noexcept {
    Sent sent = Sent::nothing;
    const auto [fd, made] = duplicate2();
    if (way.pipe && made == way.stream) {
        sent = writeNoteThenLine(
            [&way, fd](const char* data, size_t size, int ms) {
                return writePipeInPieces(fd, way.stream, data, size, ms);
            },
            way.stream, note, line, waitMs);
    }
    release(fd, made);
    return sent;
}

// Hands the note and the line, as one piece, to the writer thread, and waits for it to write
// them within the line's time (a line with no time: kHandOverWait). A piece whose time runs
// out stays with the writer, which finishes it once the reader takes it. A line that finds the
// writer holding another piece waits its turn within that same time, unless a line already
// waited in vain for that one and the stream has no room: then it is dropped at once. So is a
// line for a stream on which a writer thread left to its piece still writes it.
Sent viaWriter(const Look& way, std::string_view note, unsigned long noteLines, std::string_view line,
               int waitMs) noexcept {
    Descriptor2Writer& w = writer();
    const bool timed = waitMs > 0;
    const auto deadline = Clock::now() + (timed ? std::chrono::milliseconds(waitMs) : kHandOverWait);
    try {
        std::unique_lock<std::mutex> lock(w.mutex);
        while (w.holding.load()) {
            if (w.stalled && !(way.stream == w.piece.stream)) {
                // Another stream now: the held piece stays with the old one, and its writer too.
                w.streamsStillWritten.push_back(w.piece.stream);
                w.anyStillWritten.store(true);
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
                return Sent::nothing;
            }
        }
        const auto& still = w.streamsStillWritten;
        if (std::find(still.begin(), still.end(), way.stream) != still.end()) {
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
        piece.owed = isMidLine(way.stream) ? 1 : 0;
        if (piece.owed > 0) {
            piece.bytes.push_back('\n');
            clearCut(way.stream);
        }
        piece.bytes.append(note).append(line);
        piece.noteLines = noteLines;
        piece.stream = way.stream;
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
        case Route::file:
            return writeNoteThenLine([fd](const char* data, size_t size, int) { return writeAsIs(fd, data, size); },
                                     way.stream, note, line, waitMs);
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
