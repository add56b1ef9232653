/*
 * Tests IRSensorCalibration with scripted sensors, each test in its own temporary working folder.
 * The fixture records screen state messages through the ScreenRender listener and log records
 * through a capture. This lets tests check the message sequence, the warnings in order and whether
 * the calibration file appeared. The read-only case runs in a child process, so its change of
 * folder and of user stays out of the test process.
 */
#include <gtest/gtest.h>

#include <time.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "../../norl-calibration-store/tests/ChildProcess.hpp"
#include "../../norl-calibration-store/tests/TempWorkingDir.hpp"
#include "ScriptedSensor.hpp"
#include "foundation/logging.hpp"
#include "norl-albedo/src/IRSensorCalibration.hpp"
#include "norl-calibration-store/src/CalibrationStore.hpp"
#include "norl-screen-render/ScreenRender.hpp"

using norl::calibration_store::CalibrationStore;
using norl::calibration_store::CalibrationType;
using norl::hal::screen_render::ScreenRender;
using norl::sensors::ir::IRSensor;
using norl::sensors::ir::IRSensorCalibration;

namespace {

constexpr const char* kReadData = R"({"type":"IR","state":"readData"})";
constexpr const char* kRetrying = R"({"type":"IR","state":"retrying"})";
// Alternating 100 and 900 give a range and separation of 800, enough to calibrate. A single 500
// gives a range of 0, under the 500 minimum.
const std::vector<int> kBlackAndWhite{100, 900};
const std::vector<int> kGrey{500};

// Runs each test in a temporary folder and records the screen messages.
class IRCalibration : public ::testing::Test {
protected:
    void SetUp() override {
        // The listener captures this, so TearDown removes it before the fixture and its vector are
        // gone.
        ScreenRender::instance().setStateListener([this](const std::string& s) { messages.push_back(s); });
    }
    void TearDown() override { ScreenRender::instance().setStateListener(nullptr); }

    std::vector<std::string> warnings() const {
        std::vector<std::string> out;
        for (const auto& r : capture.records()) {
            if (r.level == logging::Level::warn) {
                out.push_back(r.text);
            }
        }
        return out;
    }

    TempWorkingDir folder;
    logging::ScopedCapture capture;
    std::vector<std::string> messages;
};

// Measures CPU time of the calling thread only, so time asleep does not count; this tells a
// sleeping wait from a busy one.
double threadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

}  // namespace

TEST_F(IRCalibration, EmptyListSleepsOutTheDurationAndFails) {
    const auto start = std::chrono::steady_clock::now();
    const double cpuStart = threadCpuSeconds();
    // With no sensors and 0.2 s, collectValues sleeps out the 200 ms and returns an empty outer
    // list. calibrateSensors then fails with a warning but no retrying message.
    EXPECT_FALSE(IRSensorCalibration::calibrateSensors({}, 0.2F, false, "default"));
    const double cpu = threadCpuSeconds() - cpuStart;
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
    EXPECT_LT(cpu, 0.1) << "the wait must sleep, not spin";
    EXPECT_EQ(messages, std::vector<std::string>{kReadData});
    EXPECT_EQ(warnings(), std::vector<std::string>{"No sensor values collected."});
    EXPECT_EQ(ScreenRender::instance().currentScreenSetting(), "calibrate_sensors");
    EXPECT_TRUE(IRSensorCalibration::collectValues({}, 0.0F).empty());
}

TEST_F(IRCalibration, EmptyListWithStoredThresholdsConfirmsAtOnce) {
    // With usePre and no sensors nothing is read or stored, so the file never appears.
    EXPECT_TRUE(IRSensorCalibration::calibrateSensors({}, 5.0F, true, "default"));
    EXPECT_EQ(messages, std::vector<std::string>{R"({"type":"IR","state":"confirm","sensors":[]})"});
    EXPECT_FALSE(CalibrationStore::instance().doesFileExist());
}

TEST_F(IRCalibration, NoDurationTakesNoReadingsAndRetries) {
    // Whatever its size: -1e10 s overflows the clock's nanoseconds, -1e30 s any integer.
    const float durations[] = {0.0F, -3.0F, -1e10F, -1e30F, -std::numeric_limits<float>::max()};
    std::vector<std::string> expectedWarnings;
    for (float duration : durations) {
        messages.clear();
        ScriptedSensor sensor(0, kBlackAndWhite);
        // Each sensor gets an empty list, so calibrate fails with "no values provided" and a
        // retrying message follows. The empty-list call below adds the third warning, in that
        // order.
        EXPECT_FALSE(IRSensorCalibration::calibrateSensors({&sensor}, duration, false, "default")) << duration;
        EXPECT_EQ(sensor.readsTaken(), 0U);
        EXPECT_EQ(messages, (std::vector<std::string>{kReadData, kRetrying}));
        EXPECT_EQ(IRSensorCalibration::collectValues({&sensor}, duration), std::vector<std::vector<float>>(1));
        EXPECT_TRUE(IRSensorCalibration::collectValues({}, duration).empty());
        EXPECT_FALSE(IRSensorCalibration::calibrateSensors({}, duration, false, "default"));
        expectedWarnings.insert(expectedWarnings.end(), {"Calibration aborted: no values provided.", "Retrying...",
                                                         "No sensor values collected."});
    }
    EXPECT_EQ(warnings(), expectedWarnings);
    EXPECT_FALSE(CalibrationStore::instance().doesFileExist());
}

TEST_F(IRCalibration, StopsAtTheFirstFailingSensor) {
    ScriptedSensor first(0, kBlackAndWhite);
    ScriptedSensor second(1, kGrey);
    ScriptedSensor third(2, kBlackAndWhite);
    for (ScriptedSensor* s : {&first, &second, &third}) {
        s->setCalibration(2.0F, 1.0F);
    }
    // Three sensors make each pass take at least 30 ms, leaving room in 0.1 s for the first sensor
    // to see both 100 and 900. The grey second sensor fails the range check, and the third is
    // never calibrated.
    EXPECT_FALSE(IRSensorCalibration::calibrateSensors({&first, &second, &third}, 0.1F, false, "default"));
    EXPECT_EQ(first.whiteThreshold, 100.0F);
    EXPECT_EQ(first.blackThreshold, 900.0F);
    for (ScriptedSensor* s : {&second, &third}) {
        // These are still the 2 / 1 thresholds set before the run.
        EXPECT_EQ(s->whiteThreshold, 1.0F);
        EXPECT_EQ(s->blackThreshold, 2.0F);
    }
    EXPECT_EQ(messages, (std::vector<std::string>{kReadData, kRetrying}));
    EXPECT_EQ(warnings().back(), "Retrying...");
    EXPECT_FALSE(CalibrationStore::instance().doesFileExist());
}

TEST_F(IRCalibration, SuccessStoresEverySensorAndConfirms) {
    ScriptedSensor left(0, {148, 897});
    ScriptedSensor right(3, {152, 906});
    // Each two-value script is expected to yield its own two values as centres, so the thresholds
    // are whole numbers and print without decimals.
    EXPECT_TRUE(IRSensorCalibration::calibrateSensors({&left, &right}, 0.1F, false, "lab"));
    EXPECT_EQ(messages, (std::vector<std::string>{
                            kReadData, R"({"type":"IR","state":"confirm","sensors":[{"black_thresh":897,)"
                                       R"("white_thresh":148},{"black_thresh":906,"white_thresh":152}]})"}));
    EXPECT_EQ(readCalibrationFile(),
              "root:\n  ir-calibration:\n    lab_port0:\n      white_tresh: 148\n      black_tresh: 897\n"
              "    lab_port3:\n      white_tresh: 152\n      black_tresh: 906");
    const auto& records = capture.records();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records[0].text, "Collecting Sensor Values");
    EXPECT_EQ(records[0].source, "modules/norl-albedo/src/IRSensorCalibration");

    // Reusing the stored sets, on fresh sensors that are never read.
    ScriptedSensor leftAgain(0, {0});
    ScriptedSensor rightAgain(3, {0});
    messages.clear();
    EXPECT_TRUE(IRSensorCalibration::calibrateSensors({&leftAgain, &rightAgain}, 5.0F, true, "lab"));
    EXPECT_EQ(leftAgain.readsTaken() + rightAgain.readsTaken(), 0U);
    EXPECT_EQ(rightAgain.whiteThreshold, 152.0F);
    EXPECT_EQ(rightAgain.blackThreshold, 906.0F);
    EXPECT_EQ(messages.size(), 1U);
}

TEST_F(IRCalibration, StoredThresholdsMissingGiveZeros) {
    ScriptedSensor a(0, {0});
    ScriptedSensor b(1, {0});
    a.setCalibration(5.0F, 4.0F);
    // Nothing is stored under "default", so both sensors end at zero thresholds, overwriting a's 5
    // / 4. Storing those zeros creates both sets.
    EXPECT_TRUE(IRSensorCalibration::calibrateSensors({&a, &b}, 5.0F, true, "default"));
    EXPECT_EQ(a.whiteThreshold, 0.0F);
    EXPECT_EQ(a.blackThreshold, 0.0F);
    EXPECT_EQ(messages, std::vector<std::string>{R"({"type":"IR","state":"confirm","sensors":[)"
                                                 R"({"black_thresh":0,"white_thresh":0},)"
                                                 R"({"black_thresh":0,"white_thresh":0}]})"});
    EXPECT_EQ(CalibrationStore::instance().getSetNames(CalibrationType::IR),
              (std::vector<std::string>{"default_port0", "default_port1"}));
}

// Robots often run from read-only places: there stored thresholds are still taken (the
// file is not rewritten, with a warning), while new thresholds that cannot be kept fail.
TEST_F(IRCalibration, ReadOnlyPlacesKeepStoredThresholdsAndRefuseNewOnes) {
    namespace fs = std::filesystem;
    // 152.5 and 905.25 are exact in float, so the child can compare the loaded thresholds with !=.
    const std::string stored = "root:\n  ir-calibration:\n    lab_port0:\n      white_tresh: 152.5\n      black_tresh: 905.25";
    const auto ro = fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read | fs::perms::group_exec |
                    fs::perms::others_read | fs::perms::others_exec;
    struct Case {
        const char* what;
        fs::perms folder;
        fs::perms file;
        const char* refusal;  // how the write failure names the place
    };
    const Case cases[] = {
        {"a folder that cannot be written", ro, fs::perms::all, "the folder "},
        {"a read-only file", fs::perms::all, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read,
         "the file "},
    };
    // Lets users other than the owner pass through the working folder into place.
    fs::permissions(".", fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add);
    for (const Case& c : cases) {
        fs::create_directory("place");
        std::ofstream("place/tavron.calibration.yml") << stored;
        fs::permissions("place/tavron.calibration.yml", c.file);
        fs::permissions("place", c.folder);
        // Child exit codes: 2 means it could not enter place or switch user, 3 means the stored
        // thresholds were not set and confirmed, and 4 means a wrong warning. 5 means new
        // thresholds did not throw, 6 means the error did not name the place, and 0 means success.
        const int status = waitChild(startChild([&] {
            if (::chdir("place") != 0 || !actAsAnOrdinaryUser()) {
                return 2;
            }
            ScriptedSensor reused(0, {0});
            if (!IRSensorCalibration::calibrateSensors({&reused}, 0.0F, true, "lab") || reused.whiteThreshold != 152.5F ||
                reused.blackThreshold != 905.25F || messages.back().find("confirm") == std::string::npos) {
                return 3;
            }
            const std::string warning = "Stored thresholds set; the calibration file was not rewritten: "
                                        "Could not write the calibration file ./tavron.calibration.yml: " +
                                        std::string(c.refusal);
            // rfind(warning, 0) == 0 is a starts-with check; the store's message goes on past the
            // part checked here.
            if (warnings().size() != 1 || warnings()[0].rfind(warning, 0) != 0) {
                std::fprintf(stderr, "child: warnings %zu\n", warnings().size());
                return 4;
            }
            ScriptedSensor fresh(0, kBlackAndWhite);
            try {
                // New thresholds cannot be kept, so the NotWritableError is rethrown. It is caught
                // here as std::runtime_error and must name the same place.
                IRSensorCalibration::calibrateSensors({&fresh}, 0.05F, false, "lab");
            } catch (const std::runtime_error& e) {
                return std::string(e.what()).find(c.refusal) != std::string::npos ? 0 : 6;
            }
            return 5;
        }));
        EXPECT_EQ(status, 0) << c.what;
        fs::permissions("place", fs::perms::owner_all, fs::perm_options::add);
        // After owner rights return, the stored text must be unchanged and no other file may be
        // left in place.
        EXPECT_EQ(readCalibrationFile("place/tavron.calibration.yml"), stored) << c.what;
        std::vector<std::string> left;
        for (const auto& entry : fs::directory_iterator("place")) {
            left.push_back(entry.path().filename().string());
        }
        EXPECT_EQ(left, std::vector<std::string>{kCalibrationFile}) << c.what;
        fs::remove_all("place");
    }
}

TEST_F(IRCalibration, ConfirmMessagePrintsSixSignificantDigits) {
    ScriptedSensor a(0, {0});
    ScriptedSensor b(1, {0});
    a.setCalibration(905.25F, 152.5F);
    b.setCalibration(1234567.0F, 312.4567F);
    // At six significant digits 1234567 becomes 1.23457e+06 and 312.4567 becomes 312.457, while
    // 905.25 and 152.5 print in full.
    EXPECT_EQ(IRSensorCalibration::confirmMessage({&a, &b}),
              R"({"type":"IR","state":"confirm","sensors":[{"black_thresh":905.25,"white_thresh":152.5},)"
              R"({"black_thresh":1.23457e+06,"white_thresh":312.457}]})");
}

TEST_F(IRCalibration, RefusesUnusableDurations) {
    ScriptedSensor sensor(0, kBlackAndWhite);
    // NaN and both infinities fail the finiteness check, and 1e9 and twice the maximum exceed the
    // limit. Negative infinity is refused although finite negatives are accepted.
    const float bad[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                         -std::numeric_limits<float>::infinity(), 1e9F,
                         IRSensorCalibration::kMaxDurationSeconds * 2.0F};
    for (float duration : bad) {
        EXPECT_THROW(IRSensorCalibration::collectValues({&sensor}, duration), std::invalid_argument) << duration;
        EXPECT_THROW(IRSensorCalibration::calibrateSensors({&sensor}, duration, false, "default"),
                     std::invalid_argument)
            << duration;
    }
    // Each throw comes before any reading or screen message.
    EXPECT_EQ(sensor.readsTaken(), 0U);
    EXPECT_TRUE(messages.empty());
}

TEST_F(IRCalibration, CollectsOneReadingPerSensorPerPass) {
    ScriptedSensor a(0, {1, 2, 3});
    ScriptedSensor b(1, {7});
    // Every pass reads both sensors with a 10 ms pause after each. Passes therefore start at 0, at
    // 20 ms or later and at 40 ms or later, and a fourth cannot start before the 50 ms deadline,
    // giving at most 3 readings each.
    const auto values = IRSensorCalibration::collectValues({&a, &b}, 0.05F);
    ASSERT_EQ(values.size(), 2U);
    ASSERT_GE(values[0].size(), 1U);
    EXPECT_EQ(values[0].size(), values[1].size());
    EXPECT_LE(values[0].size(), 3U);  // each pass takes at least 20 ms
    EXPECT_EQ(values[0][0], 1.0F);
    EXPECT_EQ(values[1], std::vector<float>(values[1].size(), 7.0F));
}
