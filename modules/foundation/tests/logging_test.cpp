#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/logging.hpp"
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
    // Fills the pipe to the last byte; returns how many bytes that took.
    size_t fill() {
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
        ::fcntl(fds_[1], F_SETFL, 0);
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

private:
    int fds_[2] = {-1, -1};
    int saved_ = -1;
};

TEST_F(LoggingTest, NoWaitLogWritesTheWholeLineOrNothing) {
    logging::set_threshold(logging::Level::info);
    {
        StderrPipe pipe;
        logging::log_nowait(logging::Level::info, "modules/x", "written");
        EXPECT_EQ(pipe.read(), "[INFO] modules/x: written\n");
    }
    StderrPipe full;
    full.fill();
    logging::ScopedCapture capture;
    logging::log_nowait(logging::Level::info, "modules/x", "dropped");  // would block forever on a full pipe
    EXPECT_EQ(full.read().find("dropped"), std::string::npos);
    ASSERT_EQ(capture.records().size(), 1U);  // still captured
}

// Every descriptor of the process in use while it lives, so that standard error cannot be
// opened afresh: lines must go out through descriptor 2 itself.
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

// A reader that takes lines, however slowly, loses none; once nobody reads, one line waits in
// vain, the lines after it are dropped at once, and the first line that finds room again is
// preceded by a warning that counts them. Capture keeps them all. The same holds whether
// standard error can be opened afresh or not.
class FullStandardError : public LoggingTest, public ::testing::WithParamInterface<bool> {};

TEST_P(FullStandardError, DropsLinesOnlyOnceNobodyReadsAndCountsThem) {
    logging::set_threshold(logging::Level::info);
    logging::ScopedCapture capture;
    StderrPipe pipe;
    std::atomic<size_t> filled{0};
    std::atomic<bool> taken{false};
    std::atomic<bool> descriptorsFree{false};
    // Started and ended while descriptors are free: the sanitizers check a thread's state
    // through a pipe of their own.
    std::thread slowReader([&] {
        while (filled.load() == 0) {
            std::this_thread::yield();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        pipe.take(filled.load());
        taken.store(true);
        while (!descriptorsFree.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    std::optional<NoFreeDescriptor> noFreeDescriptor;
    if (GetParam()) {
        noFreeDescriptor.emplace();
    }
    filled.store(pipe.fill());
    logging::log(logging::Level::info, "modules/x", "slow");
    while (!taken.load()) {
        std::this_thread::yield();
    }
    EXPECT_EQ(pipe.read(), "[INFO] modules/x: slow\n");

    pipe.fill();
    const auto start = std::chrono::steady_clock::now();
    logging::log(logging::Level::info, "modules/x", "first");   // waits for a reader, in vain
    logging::log(logging::Level::error, "modules/x", "second");  // does not wait
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    EXPECT_EQ(pipe.read().find("modules/x"), std::string::npos);
    logging::log(logging::Level::info, "modules/x", "third");
    EXPECT_EQ(pipe.read(),
              "[WARN] modules/foundation/logging: 2 log lines dropped: standard error was full\n"
              "[INFO] modules/x: third\n");
    logging::log(logging::Level::info, "modules/x", "fourth");
    EXPECT_EQ(pipe.read(), "[INFO] modules/x: fourth\n");
    noFreeDescriptor.reset();
    descriptorsFree.store(true);
    slowReader.join();
    EXPECT_EQ(capture.records().size(), 5U);
}

INSTANTIATE_TEST_SUITE_P(Logging, FullStandardError, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "NoFreeDescriptor" : "OpenedAfresh"; });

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
class StuckWriter {
public:
    explicit StuckWriter(StderrPipe& pipe) : pipe_(pipe) {
        pipe_.fill();
        thread_ = std::thread([this] {
            started_.store(true);
            logging::log(logging::Level::info, "modules/x", "stuck");
            done_.store(true);
        });
        while (!started_.load()) {
            std::this_thread::yield();
        }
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
    std::atomic<bool> done_{false};
    std::thread thread_;
};

TEST_F(LoggingTest, OnceTheProcessIsEndingNoLineWaitsForAStuckWriter) {
    logging::set_threshold(logging::Level::info);
    EXPECT_EXIT(
        {
            StderrPipe pipe;
            StuckWriter writer(pipe);
            EXPECT_TRUE(writer.stillStuck());
            logging::begin_exit();
            logging::log(logging::Level::info, "modules/x", "at exit");
            ::_exit(writer.stillStuck() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(LoggingTest, AChildForkedWhileAWriterIsStuckLogsItsOwnLines) {
    logging::set_threshold(logging::Level::info);
    StderrPipe pipe;
    StuckWriter writer(pipe);
    int childErr[2];
    ASSERT_EQ(::pipe(childErr), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(childErr[1], STDERR_FILENO);
        logging::log(logging::Level::info, "modules/x", "from the child");
        ::_exit(0);
    }
    ::close(childErr[1]);
    ASSERT_GT(child, 0);
    EXPECT_EQ(norl::test::exitStatusOf(child), 0);
    EXPECT_TRUE(writer.stillStuck());
    char buffer[256];
    const ssize_t n = ::read(childErr[0], buffer, sizeof buffer);
    ::close(childErr[0]);
    EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0U), "[INFO] modules/x: from the child\n");
}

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
