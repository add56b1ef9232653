#pragma once

#include <string>

namespace norl::autotune {

// What became of a file write: `opened` once the path was found to be a regular file (or
// nothing yet) and opened; `failure` empty when every byte reached the file, otherwise why not.
struct FileWrite {
    bool opened = false;
    std::string failure;
    bool ok() const { return opened && failure.empty(); }
};

// Writes `text` to the file at `path`, created or truncated, when that is a regular file (or
// nothing yet). Whatever else is there is left alone and not opened for writing: a FIFO,
// which would block the writer until a reader came, a device, a directory.
FileWrite writeRegularFile(const std::string& path, const std::string& text);

}  // namespace norl::autotune
