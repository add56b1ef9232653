#pragma once

#include <string>
#include <system_error>
#include <vector>

namespace norl::calibration_store {

// Selects the section of the calibration file; any other value lands in
// "unknown-calibration".
enum class CalibrationType : int { IR = 0, CAM = 1 };

// The calibration file or its folder refuses writes (permissions, a read-only file
// system); the file is left as it was.
class NotWritableError : public std::system_error {
public:
    NotWritableError(int err, const std::string& message) : std::system_error(err, std::generic_category(), message) {}
};

// Sensor thresholds kept across runs in "./tavron.calibration.yml" (relative to the
// working directory at each call):
//
//   root:
//     <section>:
//       <set name>:
//         white_tresh: <float>
//         black_tresh: <float>
//
// No cache: every call reads the whole file and every store rewrites it. A rewrite goes
// to a temporary file in the same folder that is synced and then renamed over the old
// one, so an interrupted or failed write leaves the previous file whole; when the file
// is a symbolic link, the link's target is rewritten and the link stays. Each store
// holds an advisory lock (the lock file "tavron.calibration.yml.lock" beside the file,
// removed again afterwards) for its read-modify-write, so that stores from several
// processes or threads keep every set. A document, "root", section or set that is a
// sequence or scalar where a map belongs is refused with an error and the file is left
// as it was.
class CalibrationStore {
public:
    static CalibrationStore& instance();

    bool doesFileExist() const;

    // Writes the pair under `name`, creating "root", the section and the set as needed.
    // Throws on a malformed file or when the file cannot be written: NotWritableError,
    // naming the folder or the file, when that refuses writes (a file the user may not
    // write is refused even though the folder would let it be replaced).
    void storeReading(float black, float white, CalibrationType type, const std::string& name) const;

    // {white, black}; {0, 0} when the file, the section or the set does not exist.
    std::vector<float> getReadings(CalibrationType type, const std::string& name) const;
    bool hasReadings(CalibrationType type, const std::string& name) const;
    // Keys of the section whose values are maps, in file order.
    std::vector<std::string> getSetNames(CalibrationType type) const;

    const std::string& path() const { return path_; }

private:
    CalibrationStore() = default;

    std::string path_ = "./tavron.calibration.yml";
};

}  // namespace norl::calibration_store
