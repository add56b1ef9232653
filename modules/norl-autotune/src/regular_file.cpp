#include "norl-autotune/src/regular_file.hpp"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace norl::autotune {

namespace {

constexpr const char* kNotARegularFile = "not a regular file";

std::string lastError() { return std::strerror(errno); }

}  // namespace

FileWrite writeRegularFile(const std::string& path, const std::string& text) {
    // Opened without blocking and without truncating, so that whatever is at the path can be
    // looked at before anything is done to it. A FIFO without a reader fails here (ENXIO).
    FileWrite result;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
    if (fd < 0) {
        result.failure = errno == ENXIO ? kNotARegularFile : lastError();
        return result;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        result.failure = kNotARegularFile;
        ::close(fd);
        return result;
    }
    result.opened = true;
    std::string& failure = result.failure;
    if (::ftruncate(fd, 0) != 0) {
        failure = lastError();
    }
    const char* data = text.data();
    std::size_t left = failure.empty() ? text.size() : 0;
    while (left > 0) {
        const ssize_t n = ::write(fd, data, left);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            failure = lastError();
            break;
        }
        data += n;
        left -= static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0 && failure.empty()) {
        failure = lastError();
    }
    return result;
}

}  // namespace norl::autotune
