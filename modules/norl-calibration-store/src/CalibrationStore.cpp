#include "norl-calibration-store/src/CalibrationStore.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <filesystem>
#include <limits>
#include <locale>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include <yaml-cpp/yaml.h>

#include "foundation/logging.hpp"

namespace norl::calibration_store {
namespace {

constexpr const char* kSource = "modules/norl-calibration-store/src/CalibrationStore";
constexpr const char* kWhiteKey = "white_tresh";
constexpr const char* kBlackKey = "black_tresh";
constexpr const char* kLegacySetName = "default";

const char* sectionKey(CalibrationType type) {
    switch (type) {
        case CalibrationType::IR:
            return "ir-calibration";
        case CalibrationType::CAM:
            return "cam-calibration";
    }
    return "unknown-calibration";
}

// A single-precision value as the file stores it: nine significant digits in general
// notation, ".nan", ".inf" and "-.inf" for the special values.
std::string formatFloat(float value) {
    if (std::isnan(value)) {
        return ".nan";
    }
    if (std::isinf(value)) {
        return value < 0 ? "-.inf" : ".inf";
    }
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out.precision(std::numeric_limits<float>::max_digits10);
    out << value;
    return out.str();
}

// A node that holds sets or pairs must be a map, or null (which becomes a map).
void requireMap(const YAML::Node& node, const std::string& what, const std::string& path) {
    if (node.IsDefined() && !node.IsMap() && !node.IsNull()) {
        throw std::runtime_error("Malformed calibration file " + path + ": " + what + " is not a map");
    }
}

// Older files keep one pair directly in the section; it becomes the set "default".
void migrateLegacyPair(YAML::Node section, const std::string& path) {
    const YAML::Node white = section[kWhiteKey];
    const YAML::Node black = section[kBlackKey];
    if (!white.IsDefined() || !black.IsDefined() || !white.IsScalar()) {
        return;
    }
    const float whiteValue = white.as<float>();
    const float blackValue = black.as<float>();
    section.remove(kWhiteKey);
    section.remove(kBlackKey);
    YAML::Node set = section[kLegacySetName];
    requireMap(set, std::string("set \"") + kLegacySetName + "\"", path);
    set[kWhiteKey] = formatFloat(whiteValue);
    set[kBlackKey] = formatFloat(blackValue);
}

namespace fs = std::filesystem;

// Write failures that come from the place rather than from the write: the file or its
// folder refuses writes (permissions, a read-only file system).
bool refusedByThePlace(int err) { return err == EACCES || err == EPERM || err == EROFS; }

enum class Place { Folder, File };

// Throws the error for a calibration file that cannot be written. When the folder (or
// the file itself) refuses writes, the message names it as an absolute path and the
// error is a NotWritableError.
[[noreturn]] void throwWriteError(int err, const std::string& shownPath, const fs::path& target,
                                  Place place = Place::Folder) {
    std::string message = "Could not write the calibration file " + shownPath;
    if (!refusedByThePlace(err)) {
        throw std::system_error(err, std::generic_category(), message);
    }
    fs::path refusing = target;
    if (place == Place::Folder) {
        refusing = target.parent_path();
        if (refusing.empty()) {
            refusing = ".";
        }
    }
    std::error_code ec;
    fs::path shown = fs::weakly_canonical(fs::absolute(refusing, ec), ec);
    message += std::string(place == Place::Folder ? ": the folder " : ": the file ") +
               (ec ? refusing : shown).string() + " cannot be written";
    throw NotWritableError(err, message);
}

// The file a rewrite replaces: the calibration path with symbolic links followed to
// their end, a dangling one included (its target is then created), so that a rewrite
// changes the link's target instead of replacing the link.
fs::path resolveLinks(const std::string& path) {
    constexpr int kMaxLinks = 40;
    fs::path target = path;
    for (int links = 0;; ++links) {
        std::error_code ec;
        if (!fs::is_symlink(fs::symlink_status(target, ec))) {
            return target;
        }
        if (links == kMaxLinks) {
            throw std::system_error(ELOOP, std::generic_category(), "Could not resolve the calibration file " + path);
        }
        const fs::path next = fs::read_symlink(target);
        target = next.is_absolute() ? next : target.parent_path() / next;
    }
}

// An advisory lock on a lock file beside the calibration file, held for one
// read-modify-write so that writers in other processes (and threads) do not lose each
// other's sets. The holder removes the lock file on release; a waiter that then finds
// the name gone or pointing elsewhere starts over with the current file.
class WriteLock {
public:
    WriteLock(const fs::path& target, const std::string& shownPath) : path_(target.string() + ".lock") {
        for (;;) {
            fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
            if (fd_ < 0) {
                throwWriteError(errno, shownPath, target);
            }
            int rc = 0;
            while ((rc = ::flock(fd_, LOCK_EX)) != 0 && errno == EINTR) {
            }
            if (rc != 0) {
                const int err = errno;
                ::close(fd_);
                throw std::system_error(err, std::generic_category(), "Could not lock the calibration file " + shownPath);
            }
            struct stat held {};
            struct stat named {};
            if (::fstat(fd_, &held) == 0 && ::stat(path_.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
                held.st_ino == named.st_ino) {
                return;
            }
            ::close(fd_);
        }
    }
    ~WriteLock() {
        ::unlink(path_.c_str());
        ::close(fd_);
    }
    WriteLock(const WriteLock&) = delete;
    WriteLock& operator=(const WriteLock&) = delete;

private:
    std::string path_;
    int fd_ = -1;
};

// Writes `text` to a temporary file beside `target`, syncs it and renames it over
// `target`. On failure the temporary file is removed and `target` is left untouched.
// Errors name the calibration file as the caller knows it, `shownPath`.
void replaceFile(const fs::path& target, const std::string& shownPath, const std::string& text) {
    const std::string path = target.string();
    std::string temp = path + ".XXXXXX";
    const int fd = ::mkstemp(temp.data());
    if (fd < 0) {
        throwWriteError(errno, shownPath, target);
    }
    auto fail = [&](int err, bool open) {
        if (open) {
            ::close(fd);
        }
        ::unlink(temp.c_str());
        if (refusedByThePlace(err)) {
            throwWriteError(err, shownPath, target);
        }
        throw std::system_error(err, std::generic_category(), "Could not write the calibration file " + shownPath);
    };

    // Keep the permissions of the file being replaced (mkstemp creates 0600).
    struct stat old {};
    if (::stat(path.c_str(), &old) == 0 && ::fchmod(fd, old.st_mode & 07777) != 0) {
        fail(errno, true);
    }
    const char* data = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, data, left);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail(errno, true);
        }
        data += n;
        left -= static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) {
        fail(errno, true);
    }
    if (::close(fd) != 0) {
        fail(errno, false);
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        fail(errno, false);
    }
    // Make the rename itself durable; a folder that cannot be synced changes nothing.
    std::string folder = target.parent_path().string();
    if (folder.empty()) {
        folder = ".";
    }
    const int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
}

}  // namespace

CalibrationStore& CalibrationStore::instance() {
    static CalibrationStore store;
    return store;
}

bool CalibrationStore::doesFileExist() const {
    std::error_code ec;
    const auto status = std::filesystem::status(path_, ec);
    return std::filesystem::status_known(status) && status.type() != std::filesystem::file_type::not_found;
}

namespace {

// The migrated section of `type` as the readers see it, or nothing when the file is
// missing or empty, or "root" or the section is absent.
std::optional<YAML::Node> loadSection(const CalibrationStore& store, CalibrationType type) {
    const std::string& path = store.path();
    if (!store.doesFileExist() || std::filesystem::file_size(path) == 0) {
        return std::nullopt;
    }
    YAML::Node doc = YAML::LoadFile(path);
    requireMap(doc, "the document", path);
    YAML::Node root = doc["root"];
    if (!root.IsDefined()) {
        return std::nullopt;
    }
    requireMap(root, "\"root\"", path);
    const char* key = sectionKey(type);
    YAML::Node section = root[key];
    if (!section.IsDefined()) {
        return std::nullopt;
    }
    requireMap(section, std::string("section \"") + key + "\"", path);
    migrateLegacyPair(section, path);
    return section;
}

// The set `name` of a loaded section, or nothing when it is absent.
std::optional<YAML::Node> findSet(YAML::Node section, const std::string& name, const std::string& path) {
    YAML::Node set = section[name];
    if (!set.IsDefined()) {
        return std::nullopt;
    }
    requireMap(set, "set \"" + name + "\"", path);
    return set;
}

}  // namespace

void CalibrationStore::storeReading(float black, float white, CalibrationType type, const std::string& name) const {
    const fs::path target = resolveLinks(path_);
    const WriteLock lock(target, path_);
    // Create a missing file, and try an existing one for writing: the rename below would
    // replace a file that the user may not write, so such a file is refused here as
    // writing into it would be.
    struct stat existing {};
    const bool exists = ::stat(target.c_str(), &existing) == 0;
    if (!exists || S_ISREG(existing.st_mode)) {
        const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666);
        if (fd < 0) {
            throwWriteError(errno, path_, target, exists ? Place::File : Place::Folder);
        }
        ::close(fd);
    }
    const auto size = fs::file_size(target);
    YAML::Node doc;
    if (size != 0) {
        doc = YAML::LoadFile(target.string());
    }
    requireMap(doc, "the document", path_);
    if (!doc["root"].IsDefined()) {
        doc["root"] = YAML::Node(YAML::NodeType::Map);
    }
    YAML::Node root = doc["root"];
    requireMap(root, "\"root\"", path_);

    const char* key = sectionKey(type);
    if (!root[key].IsDefined()) {
        root[key] = YAML::Node(YAML::NodeType::Map);
    }
    YAML::Node section = root[key];
    requireMap(section, std::string("section \"") + key + "\"", path_);
    migrateLegacyPair(section, path_);

    if (!section[name].IsDefined()) {
        section[name] = YAML::Node(YAML::NodeType::Map);
    }
    YAML::Node set = section[name];
    requireMap(set, "set \"" + name + "\"", path_);
    set[kWhiteKey] = formatFloat(white);
    set[kBlackKey] = formatFloat(black);

    YAML::Emitter out;
    out << doc;
    if (!out.good()) {
        throw std::runtime_error("Could not write the calibration file " + path_ + ": " + out.GetLastError());
    }
    replaceFile(target, path_, std::string(out.c_str(), out.size()));
}

std::vector<float> CalibrationStore::getReadings(CalibrationType type, const std::string& name) const {
    const auto section = loadSection(*this, type);
    if (!section) {
        return {0.0F, 0.0F};
    }
    auto set = findSet(*section, name, path_);
    if (!set) {
        return {0.0F, 0.0F};
    }
    // Non-const lookups: a missing key then fails as a conversion error.
    YAML::Node white = (*set)[kWhiteKey];
    YAML::Node black = (*set)[kBlackKey];
    if (logging::is_enabled_for(logging::Level::info, kSource)) {
        logging::log(logging::Level::info, kSource, white.IsScalar() ? white.Scalar() : std::string());
    }
    return {white.as<float>(), black.as<float>()};
}

bool CalibrationStore::hasReadings(CalibrationType type, const std::string& name) const {
    const auto section = loadSection(*this, type);
    if (!section) {
        return false;
    }
    const auto set = findSet(*section, name, path_);
    return set && (*set)[kWhiteKey].IsDefined() && (*set)[kBlackKey].IsDefined();
}

std::vector<std::string> CalibrationStore::getSetNames(CalibrationType type) const {
    std::vector<std::string> names;
    const auto section = loadSection(*this, type);
    if (!section) {
        return names;
    }
    for (auto it = section->begin(); it != section->end(); ++it) {
        if (it->first.IsScalar() && it->second.IsMap()) {
            names.push_back(it->first.Scalar());
        }
    }
    return names;
}

}  // namespace norl::calibration_store
