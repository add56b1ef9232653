// The calibration file round trip (store a pair, read it back) against writing the same
// bytes with the same durable replace (temporary file, sync, rename, folder sync) and
// reading them back.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include "benchmarks/ratio.hpp"
#include "norl-calibration-store/src/CalibrationStore.hpp"
#include "norl-calibration-store/tests/TempWorkingDir.hpp"

namespace {

using norl::calibration_store::CalibrationStore;
using norl::calibration_store::CalibrationType;

std::string readWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void durableReplace(const std::string& path, const std::string& text) {
    std::string temp = path + ".XXXXXX";
    const int fd = ::mkstemp(temp.data());
    if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) || ::fsync(fd) != 0 ||
        ::close(fd) != 0 || ::rename(temp.c_str(), path.c_str()) != 0) {
        throw std::runtime_error("baseline write failed");
    }
    const int dirFd = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
}

void BM_RawFileRoundTrip(benchmark::State& state) {
    TempWorkingDir scratch;  // the calibration file lives in the working folder
    CalibrationStore::instance().storeReading(80.5F, 900.25F, CalibrationType::IR, "left");
    const std::string text = readWhole(CalibrationStore::instance().path());
    for (auto _ : state) {
        durableReplace("raw.yml", text);
        benchmark::DoNotOptimize(readWhole("raw.yml"));
    }
}

void BM_CalibrationRoundTrip(benchmark::State& state) {
    TempWorkingDir scratch;  // the calibration file lives in the working folder
    CalibrationStore& store = CalibrationStore::instance();
    float black = 80.5F;
    for (auto _ : state) {
        store.storeReading(black, 900.25F, CalibrationType::IR, "left");
        benchmark::DoNotOptimize(store.getReadings(CalibrationType::IR, "left"));
        black += 0.5F;
    }
}

}  // namespace

TAVRIN_RATIO_BASELINE("calibration file round trip against the same bytes written and read raw",
                      BM_RawFileRoundTrip);
TAVRIN_RATIO_SUBJECT("calibration file round trip against the same bytes written and read raw",
                     BM_CalibrationRoundTrip);
