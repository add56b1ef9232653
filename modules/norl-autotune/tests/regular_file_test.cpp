#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "norl-autotune/src/regular_file.hpp"

using norl::autotune::FileWrite;
using norl::autotune::writeRegularFile;
namespace fs = std::filesystem;

namespace {

class RegularFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("regular_file_" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    static std::string read(const fs::path& path) {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    fs::path dir;
};

}  // namespace

TEST_F(RegularFileTest, WritesNewAndExistingFilesWhole) {
    const fs::path path = dir / "table.csv";
    EXPECT_TRUE(writeRegularFile(path.string(), "a longer first text\n").ok());
    const FileWrite second = writeRegularFile(path.string(), "t,pos\n");
    EXPECT_TRUE(second.ok()) << second.failure;
    EXPECT_EQ(read(path), "t,pos\n");  // truncated, not overwritten in place
}

// Nothing but a regular file is opened for writing: a FIFO without a reader would block the
// writer for ever, a device or folder is no place for a table.
TEST_F(RegularFileTest, OtherKindsOfFileAreLeftAlone) {
    const fs::path fifo = dir / "fifo.csv";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path full = dir / "full.csv";
    fs::create_symlink("/dev/full", full);
    const fs::path folder = dir / "folder.csv";
    fs::create_directories(folder);
    for (const fs::path& path : {fifo, full, folder, dir / "missing" / "x.csv"}) {
        const FileWrite written = writeRegularFile(path.string(), "t,pos\n");
        EXPECT_FALSE(written.opened) << path;
        EXPECT_FALSE(written.failure.empty()) << path;
    }
    EXPECT_EQ(fs::status(fifo).type(), fs::file_type::fifo);
}

// A write that stops short (here at the file-size limit, as on a full disk) is a failure.
TEST_F(RegularFileTest, AWriteThatStopsShortIsAFailure) {
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    const auto previous = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    small.rlim_cur = 4;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const FileWrite written = writeRegularFile((dir / "big.csv").string(), "t,pos,vel\n");
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous);
    EXPECT_TRUE(written.opened);
    EXPECT_FALSE(written.ok());
    EXPECT_FALSE(written.failure.empty());
}
