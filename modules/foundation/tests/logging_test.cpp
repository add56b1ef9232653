#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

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

// A reader that takes lines, however slowly, loses none; once nobody reads, one line waits in
// vain, the lines after it are dropped at once, and the first line that finds room again is
// preceded by a warning that counts them. Capture keeps them all.
TEST_F(LoggingTest, AFullStandardErrorDropsLinesOnlyOnceNobodyReadsAndCountsThem) {
    logging::set_threshold(logging::Level::info);
    logging::ScopedCapture capture;
    StderrPipe pipe;
    const size_t filled = pipe.fill();
    std::thread slowReader([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        pipe.take(filled);
    });
    logging::log(logging::Level::info, "modules/x", "slow");
    slowReader.join();
    EXPECT_EQ(pipe.read(), "[INFO] modules/x: slow\n");

    pipe.fill();
    logging::log(logging::Level::info, "modules/x", "first");   // waits for a reader, in vain
    logging::log(logging::Level::error, "modules/x", "second");  // does not wait
    EXPECT_EQ(pipe.read().find("modules/x"), std::string::npos);
    logging::log(logging::Level::info, "modules/x", "third");
    EXPECT_EQ(pipe.read(),
              "[WARN] modules/foundation/logging: 2 log lines dropped: standard error was full\n"
              "[INFO] modules/x: third\n");
    logging::log(logging::Level::info, "modules/x", "fourth");
    EXPECT_EQ(pipe.read(), "[INFO] modules/x: fourth\n");
    EXPECT_EQ(capture.records().size(), 5U);
}

// A thread waiting to write a line to a full standard error pipe that nobody reads: it holds
// the log while it waits (until it gives up, or this object drains the pipe).
class StuckWriter {
public:
    explicit StuckWriter(StderrPipe& pipe) : pipe_(pipe) {
        pipe_.fill();
        thread_ = std::thread([this] {
            tid_.store(static_cast<long>(::syscall(SYS_gettid)));
            logging::log(logging::Level::info, "modules/x", "stuck");
            done_.store(true);
        });
        while (!waitingToWrite()) {
            std::this_thread::yield();
        }
    }
    ~StuckWriter() {
        while (!done_.load()) {
            pipe_.read();
        }
        thread_.join();
    }

private:
    bool waitingToWrite() const {
        const long tid = tid_.load();
        if (tid == 0) {
            return false;
        }
        std::ifstream wchan("/proc/self/task/" + std::to_string(tid) + "/wchan");
        std::string where;
        wchan >> where;
        return where.find("poll") != std::string::npos;
    }

    StderrPipe& pipe_;
    std::atomic<long> tid_{0};
    std::atomic<bool> done_{false};
    std::thread thread_;
};

TEST_F(LoggingTest, OnceTheProcessIsEndingNoLineWaitsForAStuckWriter) {
    logging::set_threshold(logging::Level::info);
    EXPECT_EXIT(
        {
            ::alarm(10);  // a line that waits ends the child by SIGALRM
            StderrPipe pipe;
            StuckWriter writer(pipe);
            logging::begin_exit();
            logging::log(logging::Level::info, "modules/x", "at exit");
            ::_exit(0);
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
