/*
 * Gives each test a fresh, uniquely named temporary folder as its working directory and handles
 * the calibration file there by its bare name. TempWorkingDir remembers the current folder,
 * creates the new one and changes into it. Its destructor changes back and removes the folder with
 * everything in it. The helpers and the store's relative path point at the same file only while a
 * TempWorkingDir is alive.
 */
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

// Runs a test in a fresh temporary working folder (the calibration file lives in the
// working folder) and returns to the previous one afterwards.
class TempWorkingDir {
public:
    TempWorkingDir() : previous_(std::filesystem::current_path()) {
        std::string pattern = (std::filesystem::temp_directory_path() / "tavrin-albedo-XXXXXX").string();
        // mkdtemp fills in the X characters in place, so the pattern must be a writable string.
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        folder_ = pattern;
        std::filesystem::current_path(folder_);
    }
    ~TempWorkingDir() {
        // The error_code overloads keep the destructor from throwing; a failure to go back or to
        // remove is ignored.
        std::error_code ec;
        std::filesystem::current_path(previous_, ec);
        std::filesystem::remove_all(folder_, ec);
    }
    TempWorkingDir(const TempWorkingDir&) = delete;
    TempWorkingDir& operator=(const TempWorkingDir&) = delete;

    // Names of the entries in the folder.
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(folder_)) {
            names.push_back(e.path().filename().string());
        }
        return names;
    }

private:
    std::filesystem::path previous_;
    std::filesystem::path folder_;
};

inline const char* kCalibrationFile = "tavron.calibration.yml";

// A missing file gives an empty string, because the stream fails and the iterators are equal from
// the start.
inline std::string readCalibrationFile(const std::string& path = kCalibrationFile) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void writeCalibrationFile(const std::string& text) {
    std::ofstream out(kCalibrationFile, std::ios::binary | std::ios::trunc);
    out << text;
}
