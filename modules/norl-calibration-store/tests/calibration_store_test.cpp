#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <cmath>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "TempWorkingDir.hpp"
#include "foundation/logging.hpp"
#include "norl-calibration-store/src/CalibrationStore.hpp"

using norl::calibration_store::CalibrationStore;
using norl::calibration_store::CalibrationType;

namespace {

const CalibrationStore& store() { return CalibrationStore::instance(); }

constexpr const char* kExample =
    "root:\n"
    "  ir-calibration:\n"
    "    default_port0:\n"
    "      white_tresh: 152.5\n"
    "      black_tresh: 905.25\n"
    "    default_port1:\n"
    "      white_tresh: 148\n"
    "      black_tresh: 897.5";

constexpr const char* kLegacy =
    "root:\n"
    "  ir-calibration:\n"
    "    white_tresh: 300\n"
    "    black_tresh: 2800";

}  // namespace

TEST(CalibrationStore, MissingOrEmptyFileReadsAsNothingAndIsNotCreated) {
    TempWorkingDir folder;
    for (bool empty : {false, true}) {
        if (empty) {
            writeCalibrationFile("");
        }
        EXPECT_EQ(store().getReadings(CalibrationType::IR, "default_port0"), (std::vector<float>{0.0F, 0.0F}));
        EXPECT_FALSE(store().hasReadings(CalibrationType::IR, "default_port0"));
        EXPECT_TRUE(store().getSetNames(CalibrationType::IR).empty());
        EXPECT_EQ(store().doesFileExist(), empty);
    }
}

TEST(CalibrationStore, WritesTheLayoutByteForByteAndReadsItBack) {
    TempWorkingDir folder;
    store().storeReading(905.25F, 152.5F, CalibrationType::IR, "default_port0");
    store().storeReading(897.5F, 148.0F, CalibrationType::IR, "default_port1");
    EXPECT_EQ(readCalibrationFile(), kExample);

    {
        logging::ScopedCapture capture;
        EXPECT_EQ(store().getReadings(CalibrationType::IR, "default_port0"), (std::vector<float>{152.5F, 905.25F}));
        ASSERT_EQ(capture.records().size(), 1U);
        EXPECT_EQ(capture.records()[0].text, "152.5");
        EXPECT_EQ(capture.records()[0].source, "modules/norl-calibration-store/src/CalibrationStore");
    }
    EXPECT_TRUE(store().hasReadings(CalibrationType::IR, "default_port1"));
    EXPECT_FALSE(store().hasReadings(CalibrationType::CAM, "default_port1"));
    EXPECT_EQ(store().getSetNames(CalibrationType::IR), (std::vector<std::string>{"default_port0", "default_port1"}));

    // Rewriting a set keeps its place; other types go to their own sections.
    store().storeReading(1.0F, 2.0F, CalibrationType::IR, "default_port0");
    store().storeReading(3.0F, 4.0F, CalibrationType::CAM, "front");
    store().storeReading(5.0F, 6.0F, static_cast<CalibrationType>(7), "other");
    EXPECT_EQ(readCalibrationFile(),
              "root:\n  ir-calibration:\n    default_port0:\n      white_tresh: 2\n      black_tresh: 1\n"
              "    default_port1:\n      white_tresh: 148\n      black_tresh: 897.5\n"
              "  cam-calibration:\n    front:\n      white_tresh: 4\n      black_tresh: 3\n"
              "  unknown-calibration:\n    other:\n      white_tresh: 6\n      black_tresh: 5");
}

TEST(CalibrationStore, FloatForms) {
    struct Case {
        float value;
        const char* text;
    };
    const Case cases[] = {{312.5F, "312.5"},
                          {298.0F, "298"},
                          {312.4567F, "312.456696"},
                          {0.1F, "0.100000001"},
                          {-0.5F, "-0.5"},
                          {std::numeric_limits<float>::quiet_NaN(), ".nan"},
                          {std::numeric_limits<float>::infinity(), ".inf"},
                          {-std::numeric_limits<float>::infinity(), "-.inf"}};
    TempWorkingDir folder;
    for (const auto& c : cases) {
        store().storeReading(0.0F, c.value, CalibrationType::IR, "s");
        EXPECT_EQ(readCalibrationFile(), std::string("root:\n  ir-calibration:\n    s:\n      white_tresh: ") +
                                             c.text + "\n      black_tresh: 0");
        const float back = store().getReadings(CalibrationType::IR, "s")[0];
        if (std::isnan(c.value)) {
            EXPECT_TRUE(std::isnan(back));
        } else {
            EXPECT_EQ(back, c.value) << c.text;
        }
    }
}

TEST(CalibrationStore, LegacyPairBecomesTheDefaultSet) {
    TempWorkingDir folder;
    writeCalibrationFile(kLegacy);
    {
        logging::ScopedCapture capture;
        EXPECT_EQ(store().getReadings(CalibrationType::IR, "default"), (std::vector<float>{300.0F, 2800.0F}));
        EXPECT_EQ(capture.records().at(0).text, "300");
    }
    EXPECT_TRUE(store().hasReadings(CalibrationType::IR, "default"));
    EXPECT_EQ(store().getSetNames(CalibrationType::IR), std::vector<std::string>{"default"});
    EXPECT_EQ(readCalibrationFile(), kLegacy);

    store().storeReading(900.0F, 100.0F, CalibrationType::IR, "default_port0");
    EXPECT_EQ(readCalibrationFile(),
              "root:\n  ir-calibration:\n    default:\n      white_tresh: 300\n      black_tresh: 2800\n"
              "    default_port0:\n      white_tresh: 100\n      black_tresh: 900");

    // An existing "default" set takes the legacy pair in place.
    writeCalibrationFile(
        "root:\n  ir-calibration:\n    default:\n      black_tresh: 1\n      white_tresh: 2\n"
        "    white_tresh: 10\n    black_tresh: 20");
    store().storeReading(7.0F, 8.0F, CalibrationType::IR, "x");
    EXPECT_EQ(readCalibrationFile(),
              "root:\n  ir-calibration:\n    default:\n      black_tresh: 20\n      white_tresh: 10\n"
              "    x:\n      white_tresh: 8\n      black_tresh: 7");
}

TEST(CalibrationStore, KeepsUnrelatedEntriesAndSkipsNonSetEntries) {
    TempWorkingDir folder;
    writeCalibrationFile("other: [1, 2]\nroot:\n  ir-calibration:\n    note: hello\n    half:\n      white_tresh: 5\n");
    EXPECT_EQ(store().getSetNames(CalibrationType::IR), std::vector<std::string>{"half"});
    EXPECT_FALSE(store().hasReadings(CalibrationType::IR, "half"));
    EXPECT_THROW(store().getReadings(CalibrationType::IR, "half"), YAML::BadConversion);

    store().storeReading(2.0F, 1.0F, CalibrationType::IR, "full");
    EXPECT_EQ(readCalibrationFile(),
              "other: [1, 2]\nroot:\n  ir-calibration:\n    note: hello\n    half:\n      white_tresh: 5\n"
              "    full:\n      white_tresh: 1\n      black_tresh: 2");

    writeCalibrationFile("root:\n");
    store().storeReading(2.0F, 1.0F, CalibrationType::IR, "s");
    EXPECT_EQ(readCalibrationFile(), "root:\n  ir-calibration:\n    s:\n      white_tresh: 1\n      black_tresh: 2");
}

TEST(CalibrationStore, MalformedFilesAreRefusedAndLeftUnchanged) {
    const char* files[] = {
        "- 1\n- 2\n",
        "just text\n",
        "root: [1, 2]\n",
        "root: 5\n",
        "root:\n  ir-calibration: [a, b]\n",
        "root:\n  ir-calibration: 3\n",
        "root:\n  ir-calibration:\n    default_port0: [1, 2]\n",
        "root:\n  ir-calibration:\n    default_port0: 7\n",
        "root:\n  ir-calibration:\n    white_tresh: abc\n    black_tresh: 1\n",
        "root: {ir-calibration: {\n",
    };
    TempWorkingDir folder;
    for (const char* text : files) {
        writeCalibrationFile(text);
        EXPECT_THROW(store().storeReading(1.0F, 2.0F, CalibrationType::IR, "default_port0"), std::runtime_error)
            << text;
        EXPECT_THROW(store().getReadings(CalibrationType::IR, "default_port0"), std::runtime_error) << text;
        EXPECT_EQ(readCalibrationFile(), text);
        EXPECT_EQ(folder.entries(), std::vector<std::string>{kCalibrationFile});
    }
}

TEST(CalibrationStore, WriteFailureIsReportedAndKeepsTheOldFile) {
    TempWorkingDir folder;
    store().storeReading(905.25F, 152.5F, CalibrationType::IR, "default_port0");
    const std::string before = readCalibrationFile();
    ::chmod(kCalibrationFile, 0640);

    // A file-size limit below the new document makes the write fail (EFBIG), even as root.
    struct sigaction ignore {}, previousAction {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ignore, &previousAction);
    rlimit previous{};
    ::getrlimit(RLIMIT_FSIZE, &previous);
    rlimit small = previous;
    small.rlim_cur = before.size() + 8;
    ::setrlimit(RLIMIT_FSIZE, &small);
    bool threw = false;
    try {
        store().storeReading(897.5F, 148.0F, CalibrationType::IR, "default_port1");
    } catch (const std::runtime_error& e) {
        threw = true;
        EXPECT_NE(std::string(e.what()).find("Could not write the calibration file ./tavron.calibration.yml"),
                  std::string::npos)
            << e.what();
    }
    ::setrlimit(RLIMIT_FSIZE, &previous);
    ::sigaction(SIGXFSZ, &previousAction, nullptr);

    EXPECT_TRUE(threw);
    EXPECT_EQ(readCalibrationFile(), before);
    EXPECT_EQ(folder.entries(), std::vector<std::string>{kCalibrationFile});

    // A successful rewrite keeps the file's permissions.
    store().storeReading(897.5F, 148.0F, CalibrationType::IR, "default_port1");
    EXPECT_EQ(readCalibrationFile(), kExample);
    struct stat st {};
    ASSERT_EQ(::stat(kCalibrationFile, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640U);
}
