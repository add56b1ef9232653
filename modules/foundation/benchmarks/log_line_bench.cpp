// What a library log line costs on standard error against the program's own write of the same
// text there: to /dev/null, and as the first line on a log file the program has just put on
// descriptor 2 (a program rotating its log), where the line costs what a later one does.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "benchmarks/ratio.hpp"
#include "foundation/logging.hpp"

namespace {

constexpr std::string_view kLine = "[INFO] modules/x: a line\n";

// Descriptor 2 on `path` (opened to append) while it lives; a `rotate` makes a new file of it.
class StandardErrorOn {
public:
    explicit StandardErrorOn(std::string path) : path_(std::move(path)), saved_(::dup(STDERR_FILENO)) {
        logging::set_threshold(logging::Level::info);
        rotate();
    }
    ~StandardErrorOn() {
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        if (path_ != "/dev/null") {
            ::unlink(path_.c_str());
        }
    }
    StandardErrorOn(const StandardErrorOn&) = delete;
    StandardErrorOn& operator=(const StandardErrorOn&) = delete;

    // Gives descriptor 2 a new file at the same path (the old one deleted), as a log rotation does.
    void rotate() {
        if (path_ != "/dev/null") {
            ::unlink(path_.c_str());
        }
        const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        ::dup2(fd, STDERR_FILENO);
        ::close(fd);
    }

private:
    std::string path_;
    int saved_;
};

std::string newLogPath() {
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir != nullptr ? dir : "/tmp") + "/tavrin-log-bench-" + std::to_string(::getpid()) + ".log";
}

void BM_OwnWriteToDevNull(benchmark::State& state) {
    const StandardErrorOn err("/dev/null");
    for (auto _ : state) {
        benchmark::DoNotOptimize(::write(STDERR_FILENO, kLine.data(), kLine.size()));
    }
}

void BM_LogLineToDevNull(benchmark::State& state) {
    const StandardErrorOn err("/dev/null");
    tavrin_bench::goal(state, "50x");
    for (auto _ : state) {
        logging::log(logging::Level::info, "modules/x", "a line");
    }
}

void BM_OwnWriteOnANewFile(benchmark::State& state) {
    StandardErrorOn err(newLogPath());
    for (auto _ : state) {
        err.rotate();
        benchmark::DoNotOptimize(::write(STDERR_FILENO, kLine.data(), kLine.size()));
    }
}

void BM_FirstLogLineOnANewFile(benchmark::State& state) {
    StandardErrorOn err(newLogPath());
    tavrin_bench::goal(state, "2x");
    for (auto _ : state) {
        err.rotate();
        logging::log(logging::Level::info, "modules/x", "a line");
    }
}

}  // namespace

TAVRIN_RATIO_BASELINE("a log line to /dev/null against the program's own write there", BM_OwnWriteToDevNull);
TAVRIN_RATIO_SUBJECT("a log line to /dev/null against the program's own write there", BM_LogLineToDevNull);
TAVRIN_RATIO_BASELINE("rotation and the first log line on the new file against rotation and a write",
                      BM_OwnWriteOnANewFile);
TAVRIN_RATIO_SUBJECT("rotation and the first log line on the new file against rotation and a write",
                     BM_FirstLogLineOnANewFile);
