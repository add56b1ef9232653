#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/logging.hpp"
#include "norl-util/service_threads.hpp"
#include "norl-util/tests/wait_for_child.hpp"

namespace {

class LoggingTest : public ::testing::Test {
protected:
    void SetUp() override { saved_ = logging::threshold(); }
    void TearDown() override { logging::set_threshold(saved_); }
    logging::Level saved_{};
};

TEST_F(LoggingTest, FormatsAndCapturesEnabledMessages) {
    logging::set_threshold(logging::Level::info);
    logging::ScopedCapture capture;
    logging::info("modules/x", "port={} inverted={} ratio={}", 3, true, 0.004363323129985824);
    logging::logf(logging::Level::debug, "modules/x", "hidden {}", 1);
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 1U);
    EXPECT_EQ(records[0].level, logging::Level::info);
    EXPECT_EQ(records[0].source, "modules/x");
    EXPECT_EQ(records[0].text, "port=3 inverted=true ratio=0.004363323129985824");
}

TEST_F(LoggingTest, ThresholdFiltersLowerLevels) {
    logging::set_threshold(logging::Level::warn);
    EXPECT_FALSE(logging::is_enabled_for(logging::Level::info, "s"));
    EXPECT_TRUE(logging::is_enabled_for(logging::Level::warn, "s"));
    EXPECT_TRUE(logging::is_enabled_for(logging::Level::error, "s"));
    logging::set_threshold(logging::Level::off);
    EXPECT_FALSE(logging::is_enabled_for(logging::Level::error, "s"));
}

// Standard error redirected to a pipe for the length of a test.
class StderrPipe {
public:
    StderrPipe() {
        EXPECT_EQ(::pipe(fds_), 0);
        saved_ = ::dup(STDERR_FILENO);
        ::dup2(fds_[1], STDERR_FILENO);
    }
    ~StderrPipe() {
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        ::close(fds_[0]);
        ::close(fds_[1]);
    }
    // Fills the pipe to the last byte; returns how many bytes that took. The pipe's writing
    // end is left blocking, or not, as another process sharing it may leave it.
    size_t fill(bool leaveNonBlocking = false) {
        ::fcntl(fds_[1], F_SETFL, O_NONBLOCK);
        const std::string chunk(4096, 'x');
        size_t total = 0;
        ssize_t n;
        while ((n = ::write(fds_[1], chunk.data(), chunk.size())) > 0) {
            total += static_cast<size_t>(n);
        }
        while (::write(fds_[1], "x", 1) > 0) {
            ++total;
        }
        if (!leaveNonBlocking) {
            ::fcntl(fds_[1], F_SETFL, 0);
        }
        return total;
    }
    // Reads exactly `size` bytes, waiting for them as a reader does.
    void take(size_t size) {
        char buffer[4096];
        while (size > 0) {
            const ssize_t n = ::read(fds_[0], buffer, std::min(size, sizeof buffer));
            if (n <= 0) {
                return;
            }
            size -= static_cast<size_t>(n);
        }
    }
    std::string read() {
        ::fcntl(fds_[0], F_SETFL, O_NONBLOCK);
        std::string text;
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(fds_[0], buffer, sizeof buffer)) > 0) {
            text.append(buffer, static_cast<size_t>(n));
        }
        return text;
    }
    int writingEnd() const { return fds_[1]; }
    // What read() returns without the bytes fill() wrote.
    std::string readLines() {
        std::string text = read();
        text.erase(std::remove(text.begin(), text.end(), 'x'), text.end());
        return text;
    }

private:
    int fds_[2] = {-1, -1};
    int saved_ = -1;
};

// Every descriptor of the process in use while it lives, but the two the library holds in
// reserve, so that standard error cannot be opened afresh: lines go out through a duplicate of
// descriptor 2 made in place of one of those.
class NoFreeDescriptor {
public:
    NoFreeDescriptor() {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit lower = saved_;
        lower.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, 256);
        ::setrlimit(RLIMIT_NOFILE, &lower);
        for (int fd; (fd = ::dup(STDIN_FILENO)) >= 0;) {
            held_.push_back(fd);
        }
    }
    ~NoFreeDescriptor() {
        for (const int fd : held_) {
            ::close(fd);
        }
        ::setrlimit(RLIMIT_NOFILE, &saved_);
    }

private:
    rlimit saved_{};
    std::vector<int> held_;
};

// How a test's lines reach standard error.
enum class Path {
    openedAfresh,      // a non-blocking open of its own
    writerThread,      // a duplicate of descriptor 2, written by the library's writer thread
    noThreadToSpare,   // a duplicate of descriptor 2, where the process may start no more threads
};

// Keeps this process from starting threads (root is held to no thread limit, so it becomes
// another user first). False where threads can still be started.
bool refuseNewThreads() {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) {
        return false;
    }
    const rlimit none{0, 0};
    if (::setrlimit(RLIMIT_NPROC, &none) != 0) {
        return false;
    }
    pthread_t thread;
    if (pthread_create(&thread, nullptr, [](void*) -> void* { return nullptr; }, nullptr) == 0) {
        pthread_join(thread, nullptr);
        return false;
    }
    return true;
}

// Makes this process's lines take `path` while it lives (the refusal of threads lasts). The
// sanitizers check a thread that starts or ends through a pipe of their own: a test's threads
// start and end while no such object lives.
class PathTaken {
public:
    explicit PathTaken(Path path) {
        if (path != Path::openedAfresh) {
            noFreeDescriptor_.emplace();
        }
        taken_ = path != Path::noThreadToSpare || refuseNewThreads();
    }
    // False where the process could not take the path.
    bool taken() const { return taken_; }

private:
    std::optional<NoFreeDescriptor> noFreeDescriptor_;
    bool taken_ = true;
};

// Runs `body` in a child process (its lines and threads are its own) and returns what it
// reported. A child that has not reported within twenty seconds is killed.
std::string inChild(const std::function<std::string()>& body) {
    int result[2];
    if (::pipe(result) != 0) {
        return "no pipe";
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(result[0]);
        const std::string report = body();
        for (size_t sent = 0; sent < report.size();) {
            const ssize_t n = ::write(result[1], report.data() + sent, report.size() - sent);
            if (n <= 0) {
                break;
            }
            sent += static_cast<size_t>(n);
        }
        ::_exit(0);
    }
    ::close(result[1]);
    std::string report;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        pollfd readable{result[0], POLLIN, 0};
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(child, SIGKILL);
            report += "\nthe child did not report within 20 s";
            break;
        }
        if (::poll(&readable, 1, 100) <= 0) {
            continue;
        }
        char buffer[4096];
        const ssize_t n = ::read(result[0], buffer, sizeof buffer);
        if (n <= 0) {
            break;
        }
        report.append(buffer, static_cast<size_t>(n));
    }
    ::close(result[0]);
    if (norl::test::exitStatusOf(child) != 0) {
        report += "\nthe child failed";
    }
    return report;
}

const std::string kDroppedOne = "[WARN] modules/foundation/logging: 1 log line dropped: standard error was full\n";
const std::string kDroppedTwo = "[WARN] modules/foundation/logging: 2 log lines dropped: standard error was full\n";

// A path, and what the lines logged while nobody read standard error leave behind once a
// reader takes it again.
struct PathCase {
    const char* name;
    Path path;
    std::string afterTheReaderCameBack;
};

// A reader that takes lines, however slowly, loses none. Once nobody reads, one line waits in
// vain and the lines after it are dropped at once; the first line that goes through again is
// preceded by a warning that counts them. Where the writer thread writes descriptor 2, the line
// that waited in vain stays with it and goes out whole once the reader takes it: it is not
// dropped. Capture keeps every line.
class FullStandardError : public LoggingTest, public ::testing::WithParamInterface<PathCase> {};

TEST_P(FullStandardError, DropsLinesOnlyOnceNobodyReadsAndCountsThem) {
    logging::set_threshold(logging::Level::info);
    const std::string report = inChild([path = GetParam().path] {
        logging::ScopedCapture capture;
        StderrPipe pipe;
        int control[2];
        if (::pipe(control) != 0) {
            return std::string("no pipe");
        }
        const pid_t slowReader = ::fork();  // a process: this one may start no threads
        if (slowReader == 0) {
            size_t filled = 0;
            if (::read(control[0], &filled, sizeof filled) == static_cast<ssize_t>(sizeof filled)) {
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                pipe.take(filled);
            }
            ::_exit(0);
        }
        const PathTaken taken(path);
        if (!taken.taken()) {
            ::kill(slowReader, SIGKILL);
            return std::string("skipped");
        }
        const size_t filled = pipe.fill();
        if (::write(control[1], &filled, sizeof filled) != static_cast<ssize_t>(sizeof filled)) {
            return std::string("no reader");
        }
        logging::log(logging::Level::info, "modules/s", "slow");
        std::string report = pipe.readLines();
        norl::test::exitStatusOf(slowReader);

        pipe.fill();
        const auto start = std::chrono::steady_clock::now();
        logging::log(logging::Level::info, "modules/s", "first");   // waits for a reader, in vain
        logging::log(logging::Level::error, "modules/s", "second");  // does not wait
        if (std::chrono::steady_clock::now() - start > std::chrono::seconds(3)) {
            report += "held up\n";
        }
        report += pipe.readLines();  // the reader is back
        logging::log(logging::Level::info, "modules/s", "third");
        report += pipe.readLines();
        logging::log(logging::Level::info, "modules/s", "fourth");
        report += pipe.readLines();
        return report + "captured " + std::to_string(capture.records().size());
    });
    if (report == "skipped") {
        GTEST_SKIP() << "this process can still start threads";
    }
    EXPECT_EQ(report, "[INFO] modules/s: slow\n" + GetParam().afterTheReaderCameBack +
                          "[INFO] modules/s: third\n[INFO] modules/s: fourth\ncaptured 5");
}

INSTANTIATE_TEST_SUITE_P(
    Logging, FullStandardError,
    ::testing::Values(PathCase{"OpenedAfresh", Path::openedAfresh, kDroppedTwo},
                      PathCase{"WriterThread", Path::writerThread,
                                            "[INFO] modules/s: first\n" + kDroppedOne},
                      PathCase{"NoThreadToSpare", Path::noThreadToSpare, kDroppedTwo}),
    [](const auto& info) { return info.param.name; });

struct LongLineCase {
    const char* name;
    Path path;
    bool nonBlocking;  // another process left the shared pipe non-blocking
    bool whole;        // the line arrives whole, or cut where its time ran out
};

// A line longer than the room left in a pipe (a pipe frees room a page at a time) holds its
// thread two seconds at most. The writer thread finishes it whole once the reader takes it;
// the other paths cut it where its time ran out. Either way the next line starts on a line of
// its own.
class ALineLongerThanTheRoomLeft : public LoggingTest, public ::testing::WithParamInterface<LongLineCase> {};

TEST_P(ALineLongerThanTheRoomLeft, HoldsItsThreadTwoSecondsAtMostAndLeavesTheNextLineApart) {
    logging::set_threshold(logging::Level::info);
    const std::string longLine = "[INFO] modules/s: " + std::string(40000, 'y') + "\n";
    const std::string report = inChild([&longLine, c = GetParam()] {
        StderrPipe pipe;
        const PathTaken taken(c.path);
        if (!taken.taken()) {
            return std::string("skipped");
        }
        pipe.fill(c.nonBlocking);
        pipe.take(8192);
        const auto start = std::chrono::steady_clock::now();
        logging::log(logging::Level::info, "modules/s", longLine.substr(18, 40000));
        std::string report = std::chrono::steady_clock::now() - start > std::chrono::seconds(3) ? "held up\n" : "";
        report += pipe.readLines();  // the reader is back
        logging::log(logging::Level::info, "modules/s", "after");
        return report + pipe.readLines();
    });
    if (report == "skipped") {
        GTEST_SKIP() << "this process can still start threads";
    }
    const auto summary = [&report] { return report.substr(0, 100) + " ... " + report.substr(report.size() - 200); };
    if (GetParam().whole) {
        EXPECT_TRUE(report == longLine + "[INFO] modules/s: after\n") << summary();
    } else {
        const std::string after = "\n" + kDroppedOne + "[INFO] modules/s: after\n";
        ASSERT_LT(report.size(), longLine.size() + after.size()) << summary();
        EXPECT_EQ(report.substr(0, 19), "[INFO] modules/s: y");
        EXPECT_EQ(report.substr(report.size() - after.size()), after);
        EXPECT_EQ(report.find_first_not_of('y', 18), report.size() - after.size());
    }
}

INSTANTIATE_TEST_SUITE_P(Logging, ALineLongerThanTheRoomLeft,
                         ::testing::Values(LongLineCase{"OpenedAfresh", Path::openedAfresh, false, false},
                                           LongLineCase{"WriterThread", Path::writerThread, false, true},
                                           LongLineCase{"WriterThreadNonBlocking", Path::writerThread, true, true},
                                           LongLineCase{"NoThreadToSpare", Path::noThreadToSpare, false, false}),
                         [](const auto& info) { return info.param.name; });

// The writer thread counts as a service thread while it runs, and ends once it has had no
// line for a while: a process whose own threads have all ended then ends, as it would without
// the library.
TEST_F(LoggingTest, TheWriterThreadEndsOnceIdleAndKeepsNoProcessAlive) {
    logging::set_threshold(logging::Level::info);
    const pid_t child = ::fork();
    if (child == 0) {
        StderrPipe pipe;
        const PathTaken taken(Path::writerThread);
        logging::log(logging::Level::info, "modules/s", "through the writer");
        if (norl::util::serviceThreads().running != 1 || pipe.read() != "[INFO] modules/s: through the writer\n") {
            ::_exit(1);
        }
        ::syscall(SYS_exit, 0);  // this thread alone ends (pthread_exit would unwind into the test's frame)
    }
    ASSERT_GT(child, 0);
    EXPECT_EQ(norl::test::exitStatusOf(child), 0);
}

// A line logged without waiting goes out at once where standard error has room. On a full
// pipe it is dropped and counted, or, where the writer thread writes descriptor 2, left with
// the writer, which writes it whole once the reader takes it. Capture keeps it either way.
class NoWaitLog : public LoggingTest, public ::testing::WithParamInterface<PathCase> {};

TEST_P(NoWaitLog, NeverWaitsForAReader) {
    logging::set_threshold(logging::Level::info);
    const std::string report = inChild([path = GetParam().path] {
        logging::ScopedCapture capture;
        StderrPipe pipe;
        const PathTaken taken(path);
        if (!taken.taken()) {
            return std::string("skipped");
        }
        logging::log_nowait(logging::Level::info, "modules/s", "written");
        std::string report = pipe.read();
        pipe.fill();
        const auto start = std::chrono::steady_clock::now();
        logging::log_nowait(logging::Level::info, "modules/s", "on a full pipe");  // would block for good
        if (std::chrono::steady_clock::now() - start > std::chrono::seconds(1)) {
            report += "waited\n";
        }
        report += pipe.readLines();  // the reader is back
        logging::log(logging::Level::info, "modules/s", "then");
        return report + pipe.readLines() + "captured " + std::to_string(capture.records().size());
    });
    EXPECT_EQ(report, "[INFO] modules/s: written\n" + GetParam().afterTheReaderCameBack +
                          "[INFO] modules/s: then\ncaptured 3");
}

INSTANTIATE_TEST_SUITE_P(Logging, NoWaitLog,
                         ::testing::Values(PathCase{"OpenedAfresh", Path::openedAfresh, kDroppedOne},
                                           PathCase{"WriterThread", Path::writerThread,
                                                      "[INFO] modules/s: on a full pipe\n"}),
                         [](const auto& info) { return info.param.name; });

// A line logged without waiting is left with the writer thread on a full pipe that another
// process left non-blocking. Once the program gives descriptor 2 another stream, the writer
// stops that line (counted as dropped) and the lines logged after it reach the new stream: none
// is lost waiting its time out behind the old one.
TEST_F(LoggingTest, ALineLeftWithTheWriterStopsOnceDescriptor2NamesAnotherStream) {
    logging::set_threshold(logging::Level::info);
    const std::string report = inChild([] {
        StderrPipe pipe;
        int next[2];
        if (::pipe(next) != 0) {
            return std::string("no pipe");
        }
        std::string report;
        {
            const PathTaken taken(Path::writerThread);
            pipe.fill(true);
            logging::log_nowait(logging::Level::info, "modules/s", "left with the writer");
            ::dup2(next[1], STDERR_FILENO);
            logging::log(logging::Level::info, "modules/s", "next");
            logging::log(logging::Level::info, "modules/s", "then");
        }
        ::fcntl(next[0], F_SETFL, O_NONBLOCK);
        char buffer[4096];
        for (ssize_t n; (n = ::read(next[0], buffer, sizeof buffer)) > 0;) {
            report.append(buffer, static_cast<size_t>(n));
        }
        // The count of the stopped line comes before whichever line follows the stop.
        const size_t note = report.find(kDroppedOne);
        if (note == std::string::npos) {
            return report + "no count of the stopped line";
        }
        return report.erase(note, kDroppedOne.size());
    });
    EXPECT_EQ(report, "[INFO] modules/s: next\n[INFO] modules/s: then\n");
}

// Descriptor 2 a data file while it lives, and a thread of the program that points it at a full
// pipe nobody reads for an instant, again and again.
class FileWithAFullPipeComingAndGoing {
public:
    FileWithAFullPipeComingAndGoing() {
        pipe_.fill();
        full_ = ::dup(STDERR_FILENO);
        data_ = std::tmpfile();
        if (full_ < 0 || data_ == nullptr) {
            return;
        }
        file_ = ::fileno(data_);
        ::dup2(file_, STDERR_FILENO);
        mover_ = std::thread([this] {
            while (!done_.load()) {
                ::dup2(full_, STDERR_FILENO);
                ::dup2(file_, STDERR_FILENO);
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
        });
    }
    ~FileWithAFullPipeComingAndGoing() {
        done_.store(true);
        if (mover_.joinable()) {
            mover_.join();
        }
    }
    FileWithAFullPipeComingAndGoing(const FileWithAFullPipeComingAndGoing&) = delete;
    FileWithAFullPipeComingAndGoing& operator=(const FileWithAFullPipeComingAndGoing&) = delete;

    bool moving() const { return mover_.joinable(); }

private:
    StderrPipe pipe_;
    int full_ = -1;
    std::FILE* data_ = nullptr;
    int file_ = -1;
    std::atomic<bool> done_{false};
    std::thread mover_;
};

// A thread of the program points descriptor 2 at a full pipe that nobody reads for an instant,
// again and again, where a data file stands otherwise, while another thread logs. A line looked
// at as for the file never waits on the pipe: the logging thread gets through its lines.
TEST_F(LoggingTest, ALineForAFileNeverWaitsOnAFullPipeMovedOntoDescriptor2) {
    logging::set_threshold(logging::Level::info);
    const std::string report = inChild([] {
        FileWithAFullPipeComingAndGoing stream;
        if (!stream.moving()) {
            return std::string("no descriptor");
        }
        for (int i = 0; i < 20000; ++i) {
            logging::log_nowait(logging::Level::info, "modules/x", "a line");
        }
        return std::string();
    });
    EXPECT_EQ(report, "");
}

// As above, where no descriptor is free (the file's duplicate takes the place of one the library
// holds in reserve), with threads to spare or none: no line waits on the pipe.
class FileWithNoFreeDescriptor : public LoggingTest, public ::testing::WithParamInterface<bool> {};

TEST_P(FileWithNoFreeDescriptor, NoLineWaitsOnAFullPipeMovedOntoDescriptor2) {
    logging::set_threshold(logging::Level::info);
    const std::string report = inChild([path = GetParam() ? Path::noThreadToSpare : Path::writerThread] {
        FileWithAFullPipeComingAndGoing stream;
        if (!stream.moving()) {
            return std::string("no descriptor");
        }
        int waited = 0;  // lines that waited their time out
        {
            const PathTaken taken(path);
            if (!taken.taken()) {
                return std::string("skip");
            }
            for (int i = 0; i < 10000; ++i) {
                const auto start = std::chrono::steady_clock::now();
                logging::log(logging::Level::info, "modules/x", "a line");
                waited += std::chrono::steady_clock::now() - start > std::chrono::seconds(1);
            }
        }
        return std::to_string(waited) + " lines waited";
    });
    if (report == "skip") {
        GTEST_SKIP() << "this process can still start threads";
    }
    // The first line held for good waits its time out, and maybe one for the pipe's own stream.
    EXPECT_TRUE(report == "0 lines waited" || report == "1 lines waited" || report == "2 lines waited") << report;
}

INSTANTIATE_TEST_SUITE_P(Logging, FileWithNoFreeDescriptor, ::testing::Bool(), [](const auto& info) {
    return std::string(info.param ? "NoThreadToSpareEither" : "ThreadsToSpare");
});

// Without a thread to spare (another user on root's pipe, which it cannot open afresh), the
// logging thread writes the pipe itself, while a thread of the program points descriptor 2 at
// another, full pipe for an instant, again and again: no line waits on that one for good.
TEST_F(LoggingTest, APipeWrittenWithoutAThreadNeverWaitsOnAFullPipeMovedOntoDescriptor2) {
    logging::set_threshold(logging::Level::info);
    const std::string report = inChild([] {
        StderrPipe pipe;
        ::fcntl(STDERR_FILENO, F_SETPIPE_SZ, 1 << 20);  // room for every line: nobody reads it
        StderrPipe other;
        other.fill();
        const int full = ::dup(STDERR_FILENO);
        ::dup2(pipe.writingEnd(), STDERR_FILENO);
        const int mine = ::dup(STDERR_FILENO);
        std::atomic<bool> logged{false};
        std::thread mover([&] {
            while (!logged.load()) {
                ::dup2(full, STDERR_FILENO);
                ::dup2(mine, STDERR_FILENO);
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
        });
        const bool noThread = refuseNewThreads();
        for (int i = 0; noThread && i < 2000; ++i) {
            logging::log_nowait(logging::Level::info, "modules/x", "a line");
        }
        logged.store(true);
        mover.join();
        return std::string(noThread ? "" : "skip");
    });
    if (report == "skip") {
        GTEST_SKIP() << "this process can still start threads";
    }
    EXPECT_EQ(report, "");
}

// A regular file on descriptor 2 gets the lines at descriptor 2's own offset, between the
// program's own writes, through a duplicate of descriptor 2, also where no descriptor is free
// (the duplicate takes the place of one the library holds in reserve).
class RegularFileStandardError : public LoggingTest, public ::testing::WithParamInterface<Path> {};

TEST_P(RegularFileStandardError, GetsTheLinesBetweenTheProgramsOwnWrites) {
    logging::set_threshold(logging::Level::info);
    const std::string report = inChild([path = GetParam()] {
        std::FILE* data = std::tmpfile();  // not opened to append: descriptor 2's offset counts
        if (data == nullptr) {
            return std::string("no file");
        }
        const int saved = ::dup(STDERR_FILENO);
        ::dup2(::fileno(data), STDERR_FILENO);
        {
            const PathTaken taken(path);
            if (!taken.taken()) {
                return std::string("skip");
            }
            ::write(STDERR_FILENO, "a\n", 2);
            logging::log(logging::Level::info, "modules/x", "logged");
            ::write(STDERR_FILENO, "b\n", 2);
            logging::log_nowait(logging::Level::info, "modules/x", "logged without waiting");
            ::write(STDERR_FILENO, "c\n", 2);
        }
        ::dup2(saved, STDERR_FILENO);
        std::string text(256, '\0');
        text.resize(static_cast<size_t>(std::max<ssize_t>(0, ::pread(::fileno(data), text.data(), text.size(), 0))));
        return text;
    });
    if (report == "skip") {
        GTEST_SKIP() << "this process can still start threads";
    }
    EXPECT_EQ(report, "a\n[INFO] modules/x: logged\nb\n[INFO] modules/x: logged without waiting\nc\n");
}

INSTANTIATE_TEST_SUITE_P(Logging, RegularFileStandardError,
                         ::testing::Values(Path::openedAfresh, Path::writerThread), [](const auto& info) {
                             return std::string(info.param == Path::openedAfresh ? "ADuplicate" : "NoFreeDescriptor");
                         });

// A line that a socket takes only in part leaves the stream mid-line: the next line that goes
// through, after lines that went nowhere, starts on a line of its own.
TEST_F(LoggingTest, ALineCutPartWayIsNotContinuedByTheNext) {
    logging::set_threshold(logging::Level::info);
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    const int saved = ::dup(STDERR_FILENO);
    ::dup2(fds[0], STDERR_FILENO);
    const auto readAll = [&] {
        std::string text;
        char buffer[65536];
        ssize_t n;
        while ((n = ::recv(fds[1], buffer, sizeof buffer, MSG_DONTWAIT)) > 0) {
            text.append(buffer, static_cast<size_t>(n));
        }
        return text;
    };
    const std::string chunk(100, 'x');
    while (::send(fds[0], chunk.data(), chunk.size(), MSG_DONTWAIT) > 0) {
    }
    char some[300];
    ASSERT_EQ(::recv(fds[1], some, sizeof some, 0), 300);
    logging::log_nowait(logging::Level::info, "modules/x", std::string(1 << 20, 'y'));  // taken in part
    logging::log_nowait(logging::Level::info, "modules/x", "nowhere");
    const std::string cut = readAll();
    logging::log(logging::Level::info, "modules/x", "next");
    const std::string after = readAll();
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    ::close(fds[0]);
    ::close(fds[1]);
    ASSERT_NE(cut.find("[INFO] modules/x: yyy"), std::string::npos);
    EXPECT_EQ(after,
              "\n[WARN] modules/foundation/logging: 2 log lines dropped: standard error was full\n"
              "[INFO] modules/x: next\n");
}

// A thread writing a line to a full standard error pipe that nobody reads: it holds the log
// while it waits (until it gives up after two seconds, or this object drains the pipe).
// `beforeItWrites` runs once the thread has started (the sanitizers check a new thread through
// a pipe of their own, so a test takes away the free descriptors only then).
class StuckWriter {
public:
    StuckWriter(StderrPipe& pipe, const std::function<void()>& beforeItWrites) : pipe_(pipe) {
        pipe_.fill();
        thread_ = std::thread([this] {
            started_.store(true);
            while (!go_.load()) {
                std::this_thread::yield();
            }
            logging::log(logging::Level::info, "modules/x", "stuck");
            done_.store(true);
        });
        while (!started_.load()) {
            std::this_thread::yield();
        }
        beforeItWrites();
        go_.store(true);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // well inside its two seconds
    }
    ~StuckWriter() {
        while (!done_.load()) {
            pipe_.read();
        }
        thread_.join();
    }
    // The writer's call has not returned: whatever was done meanwhile did not wait for it.
    bool stillStuck() const { return !done_.load(); }

private:
    StderrPipe& pipe_;
    std::atomic<bool> started_{false};
    std::atomic<bool> go_{false};
    std::atomic<bool> done_{false};
    std::thread thread_;
};

class StuckWriterTest : public LoggingTest, public ::testing::WithParamInterface<Path> {};

// Runs `logALine` in a child while a StuckWriter holds the log there, its lines taking `path`:
// "did not wait" when the call returned with the writer still stuck.
std::string whileAWriterIsStuck(Path path, const std::function<void()>& logALine) {
    return inChild([&] {
        StderrPipe pipe;
        std::optional<StuckWriter> writer;
        std::optional<PathTaken> taken;  // ends before the writer
        writer.emplace(pipe, [&] { taken.emplace(path); });
        if (!writer->stillStuck()) {
            return std::string("not stuck");
        }
        logALine();
        return std::string(writer->stillStuck() ? "did not wait" : "waited");
    });
}

TEST_P(StuckWriterTest, OnceTheProcessIsEndingNoLineWaitsForIt) {
    logging::set_threshold(logging::Level::info);
    const std::string report = whileAWriterIsStuck(GetParam(), [] {
        logging::begin_exit();
        logging::log(logging::Level::info, "modules/x", "at exit");
    });
    EXPECT_EQ(report, "did not wait");
}

// The stop on a signal logs so: its line goes out, or is dropped, without the log's lock.
TEST_P(StuckWriterTest, ALineLoggedWithoutWaitingDoesNotWaitForIt) {
    logging::set_threshold(logging::Level::info);
    const std::string report = whileAWriterIsStuck(
        GetParam(), [] { logging::log_nowait(logging::Level::info, "modules/x", "without waiting"); });
    EXPECT_EQ(report, "did not wait");
}

TEST_P(StuckWriterTest, AChildForkedMeanwhileLogsItsOwnLines) {
    logging::set_threshold(logging::Level::info);
    const std::string report = inChild([path = GetParam()] {
        StderrPipe pipe;
        int childErr[2];
        if (::pipe(childErr) != 0) {
            return std::string("no pipe");
        }
        std::optional<StuckWriter> writer;
        std::optional<PathTaken> taken;  // ends before the writer
        writer.emplace(pipe, [&] { taken.emplace(path); });
        const pid_t child = ::fork();
        if (child == 0) {
            ::dup2(childErr[1], STDERR_FILENO);
            logging::log(logging::Level::info, "modules/x", "from the child");
            ::_exit(0);
        }
        ::close(childErr[1]);
        std::string report = norl::test::exitStatusOf(child) == 0 ? "" : "the child failed\n";
        if (!writer->stillStuck()) {
            report += "the parent's writer is not stuck\n";
        }
        char buffer[256];
        const ssize_t n = ::read(childErr[0], buffer, sizeof buffer);
        return report + std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0U);
    });
    EXPECT_EQ(report, "[INFO] modules/x: from the child\n");
}

INSTANTIATE_TEST_SUITE_P(Logging, StuckWriterTest, ::testing::Values(Path::openedAfresh, Path::writerThread),
                         [](const auto& info) { return info.param == Path::openedAfresh ? "OpenedAfresh" : "WriterThread"; });

TEST(LoggingLevels, ParsesNamesIgnoringCase) {
    struct Case {
        const char* name;
        bool ok;
        logging::Level level;
    };
    const Case cases[] = {{"debug", true, logging::Level::debug}, {"INFO", true, logging::Level::info},
                          {"Warning", true, logging::Level::warn}, {"warn", true, logging::Level::warn},
                          {"error", true, logging::Level::error},  {"off", true, logging::Level::off},
                          {"loud", false, logging::Level::info},   {"", false, logging::Level::info}};
    for (const auto& c : cases) {
        logging::Level level = logging::Level::info;
        EXPECT_EQ(logging::parse_level(c.name, level), c.ok) << c.name;
        EXPECT_EQ(level, c.level) << c.name;
    }
}

}  // namespace
