/*
 * Exercises the store's singleton against real files. Each test builds a TempWorkingDir so the
 * store's relative path lands in a fresh folder, seeds or inspects the file as raw text, and
 * compares bytes exactly. The cases cover missing and empty files, the written layout and float
 * spellings, the legacy flat pair, unrelated and malformed content, write failures, symbolic
 * links, two concurrent writer processes, and refusals seen by an unprivileged user. Cases that
 * need another process or user run in forked children through startChild and are judged only by
 * exit status.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "ChildProcess.hpp"
#include "TempWorkingDir.hpp"
#include "foundation/logging.hpp"
#include "norl-calibration-store/src/CalibrationStore.hpp"

using norl::calibration_store::CalibrationStore;
using norl::calibration_store::CalibrationType;

namespace {

// Every test shares the one instance; its only state is the fixed relative path, so the current
// working folder decides which file it touches.
const CalibrationStore& store() { return CalibrationStore::instance(); }

// The exact text left by storing port0 and then port1 into an empty folder: white before black,
// and no trailing newline.
constexpr const char* kExample =
    "root:\n"
    "  ir-calibration:\n"
    "    default_port0:\n"
    "      white_tresh: 152.5\n"
    "      black_tresh: 905.25\n"
    "    default_port1:\n"
    "      white_tresh: 148\n"
    "      black_tresh: 897.5";

// The old layout with the pair placed directly under the section; reads treat it as the set
// "default".
constexpr const char* kLegacy =
    "root:\n"
    "  ir-calibration:\n"
    "    white_tresh: 300\n"
    "    black_tresh: 2800";

}  // namespace

TEST(CalibrationStore, MissingOrEmptyFileReadsAsNothingAndIsNotCreated) {
    TempWorkingDir folder;
    // The first pass has no file, and the second has an empty one that reads the same;
    // doesFileExist is true only in the second pass, which shows that reads never create the file.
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
        // getReadings logs exactly one record, the white value, tagged with the store's source
        // path.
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
    // An enum value outside IR and CAM goes to "unknown-calibration"; new sections are appended
    // after the existing ones.
    store().storeReading(5.0F, 6.0F, static_cast<CalibrationType>(7), "other");
    // Rewriting default_port0 changes only its values and keeps it first.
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
    // Each value is stored as white and must be written in exactly this spelling: whole numbers
    // drop the decimal point, others get enough digits to read back equal (0.1F is written
    // 0.100000001), and NaN and the infinities use YAML's forms.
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
        // Index 0 is white. NaN needs isnan, because NaN never compares equal to itself.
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
        // The flat pair answers for "default" in {white, black} order, and the logged record is
        // the white value.
        EXPECT_EQ(store().getReadings(CalibrationType::IR, "default"), (std::vector<float>{300.0F, 2800.0F}));
        EXPECT_EQ(capture.records().at(0).text, "300");
    }
    EXPECT_TRUE(store().hasReadings(CalibrationType::IR, "default"));
    EXPECT_EQ(store().getSetNames(CalibrationType::IR), std::vector<std::string>{"default"});
    // Reading leaves the legacy layout untouched on disk.
    EXPECT_EQ(readCalibrationFile(), kLegacy);

    // The first store turns the flat pair into a "default" set placed first and then appends the
    // new set.
    store().storeReading(900.0F, 100.0F, CalibrationType::IR, "default_port0");
    EXPECT_EQ(readCalibrationFile(),
              "root:\n  ir-calibration:\n    default:\n      white_tresh: 300\n      black_tresh: 2800\n"
              "    default_port0:\n      white_tresh: 100\n      black_tresh: 900");

    // An existing "default" set takes the legacy pair in place.
    writeCalibrationFile(
        "root:\n  ir-calibration:\n    default:\n      black_tresh: 1\n      white_tresh: 2\n"
        "    white_tresh: 10\n    black_tresh: 20");
    // With a "default" set already present, the flat values 10 and 20 replace its values, but its
    // own key order (black first) is kept.
    store().storeReading(7.0F, 8.0F, CalibrationType::IR, "x");
    EXPECT_EQ(readCalibrationFile(),
              "root:\n  ir-calibration:\n    default:\n      black_tresh: 20\n      white_tresh: 10\n"
              "    x:\n      white_tresh: 8\n      black_tresh: 7");
}

TEST(CalibrationStore, KeepsUnrelatedEntriesAndSkipsNonSetEntries) {
    TempWorkingDir folder;
    writeCalibrationFile("other: [1, 2]\nroot:\n  ir-calibration:\n    note: hello\n    half:\n      white_tresh: 5\n");
    // Only map-valued keys count as sets: the scalar "note" is skipped, while "half" is listed
    // even though it lacks black_tresh.
    EXPECT_EQ(store().getSetNames(CalibrationType::IR), std::vector<std::string>{"half"});
    // hasReadings needs both thresholds; getReadings on the incomplete set throws yaml-cpp's
    // conversion error rather than returning zeros.
    EXPECT_FALSE(store().hasReadings(CalibrationType::IR, "half"));
    EXPECT_THROW(store().getReadings(CalibrationType::IR, "half"), YAML::BadConversion);

    // The unrelated top-level sequence and the non-set entries are written back in their original
    // form.
    store().storeReading(2.0F, 1.0F, CalibrationType::IR, "full");
    EXPECT_EQ(readCalibrationFile(),
              "other: [1, 2]\nroot:\n  ir-calibration:\n    note: hello\n    half:\n      white_tresh: 5\n"
              "    full:\n      white_tresh: 1\n      black_tresh: 2");

    // A "root" key with an empty value is filled in rather than refused.
    writeCalibrationFile("root:\n");
    store().storeReading(2.0F, 1.0F, CalibrationType::IR, "s");
    EXPECT_EQ(readCalibrationFile(), "root:\n  ir-calibration:\n    s:\n      white_tresh: 1\n      black_tresh: 2");
}

TEST(CalibrationStore, MalformedFilesAreRefusedAndLeftUnchanged) {
    // Each text has a sequence, a scalar or a non-number where a map or number belongs, or cannot
    // be parsed at all.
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
        // A refused store changes nothing on disk.
        EXPECT_EQ(readCalibrationFile(), text);
        // No lock or temporary file is left beside it.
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
    // Exceeding the size limit raises SIGXFSZ, which would end the process; ignoring it turns the
    // overflow into a failed write.
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ignore, &previousAction);
    rlimit previous{};
    ::getrlimit(RLIMIT_FSIZE, &previous);
    rlimit small = previous;
    // Eight bytes above the current file's size leaves too little room for the document with a
    // second set, so writing the temporary file fails.
    small.rlim_cur = before.size() + 8;
    ::setrlimit(RLIMIT_FSIZE, &small);
    bool threw = false;
    try {
        store().storeReading(897.5F, 148.0F, CalibrationType::IR, "default_port1");
    } catch (const std::runtime_error& e) {
        threw = true;
        // The message must name the relative path the store uses.
        EXPECT_NE(std::string(e.what()).find("Could not write the calibration file ./tavron.calibration.yml"),
                  std::string::npos)
            << e.what();
    }
    ::setrlimit(RLIMIT_FSIZE, &previous);
    ::sigaction(SIGXFSZ, &previousAction, nullptr);

    EXPECT_TRUE(threw);
    // The failed write left the old file whole, and the temporary file was removed.
    EXPECT_EQ(readCalibrationFile(), before);
    EXPECT_EQ(folder.entries(), std::vector<std::string>{kCalibrationFile});

    // A successful rewrite keeps the file's permissions.
    store().storeReading(897.5F, 148.0F, CalibrationType::IR, "default_port1");
    EXPECT_EQ(readCalibrationFile(), kExample);
    // The rename puts a new file in place, so the 0640 mode set earlier must have been carried
    // over to it.
    struct stat st {};
    ASSERT_EQ(::stat(kCalibrationFile, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640U);
}

namespace {

namespace fs = std::filesystem;

// Like readCalibrationFile, but for any path; opening a link reads its target.
std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Sorted, so the comparisons do not depend on the order of directory entries.
std::vector<std::string> sortedEntries(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) {
        names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The file after storing only default_port0 into an empty file.
const std::string kFirstSet = "root:\n  ir-calibration:\n    default_port0:\n      white_tresh: 152.5\n      black_tresh: 905.25";

}  // namespace

TEST(CalibrationStore, WritesThroughSymbolicLinks) {
    TempWorkingDir folder;
    fs::create_directory("real");
    std::ofstream("real/cal.yml").close();  // an existing, empty target
    fs::create_symlink("real/cal.yml", kCalibrationFile);  // relative to the link's folder
    store().storeReading(905.25F, 152.5F, CalibrationType::IR, "default_port0");
    store().storeReading(897.5F, 148.0F, CalibrationType::IR, "default_port1");
    EXPECT_TRUE(fs::is_symlink(kCalibrationFile));
    EXPECT_EQ(readText("real/cal.yml"), kExample);
    // Only the link and the target folder remain, and no temporary or lock file is left in either
    // folder.
    EXPECT_EQ(sortedEntries("."), (std::vector<std::string>{"real", kCalibrationFile}));
    EXPECT_EQ(sortedEntries("real"), std::vector<std::string>{"cal.yml"});

    // A chain of links (the first absolute) ending in a dangling one: its target is created.
    fs::remove(kCalibrationFile);
    // The calibration file points by absolute path to real/chain, which points relatively to the
    // not yet existing real/new.yml.
    fs::create_symlink(fs::absolute("real/chain"), kCalibrationFile);
    fs::create_symlink("new.yml", "real/chain");
    // A chain of links that ends nowhere reads like a missing file.
    EXPECT_EQ(store().getReadings(CalibrationType::IR, "default_port0"), (std::vector<float>{0.0F, 0.0F}));
    store().storeReading(905.25F, 152.5F, CalibrationType::IR, "default_port0");
    EXPECT_TRUE(fs::is_symlink(kCalibrationFile));
    EXPECT_TRUE(fs::is_symlink("real/chain"));
    EXPECT_EQ(readText("real/new.yml"), kFirstSet);
    EXPECT_EQ(store().getReadings(CalibrationType::IR, "default_port0"), (std::vector<float>{152.5F, 905.25F}));
    EXPECT_EQ(sortedEntries("real"), (std::vector<std::string>{"cal.yml", "chain", "new.yml"}));

    // Links that lead round in a circle are refused.
    fs::remove("real/chain");
    // real/chain now points back to the calibration file, so resolving the links goes round a loop
    // and fails.
    fs::create_symlink(fs::absolute(kCalibrationFile), "real/chain");
    EXPECT_THROW(store().storeReading(1.0F, 2.0F, CalibrationType::IR, "x"), std::system_error);
}

TEST(CalibrationStore, WritersInTwoProcessesKeepEverySet) {
    TempWorkingDir folder;
    constexpr int kSetsPerWriter = 40;
    // Each child stores 40 sets with names unique to its id; any lost update from overlapping
    // read-modify-write cycles would show up as a missing set.
    auto writer = [](int id) {
        return [id] {
            for (int i = 0; i < kSetsPerWriter; ++i) {
                store().storeReading(static_cast<float>(i), static_cast<float>(id), CalibrationType::IR,
                                     "writer" + std::to_string(id) + "_" + std::to_string(i));
            }
            return 0;
        };
    };
    const pid_t first = startChild(writer(0));
    const pid_t second = startChild(writer(1));
    EXPECT_EQ(waitChild(first), 0);
    EXPECT_EQ(waitChild(second), 0);
    // Both writers' sets must all be present: 2 × 40 = 80.
    EXPECT_EQ(store().getSetNames(CalibrationType::IR).size(), 2U * kSetsPerWriter);
    EXPECT_EQ(folder.entries(), std::vector<std::string>{kCalibrationFile});  // no lock or temporary file left
}

TEST(CalibrationStore, AFolderThatCannotBeWrittenIsNamed) {
    TempWorkingDir folder;
    fs::create_directory("locked");
    // Read and enter only: the store can find the folder but cannot create its temporary file
    // there.
    fs::permissions("locked", fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                  fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
    // mkdtemp makes the test folder private to its owner; without these bits the child could not
    // reach "locked" after dropping privileges.
    fs::permissions(".", fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add);
    // Resolved here because the message names the folder's full path.
    const std::string lockedPath = fs::canonical("locked").string();
    // Exit codes: 0 for the expected message, 2 when chdir fails, 3 when privileges cannot be
    // dropped, 4 when nothing is thrown, 5 for any other message.
    const int status = waitChild(startChild([&] {
        if (::chdir("locked") != 0) {
            return 2;
        }
        if (!actAsAnOrdinaryUser()) {
            return 3;
        }
        try {
            store().storeReading(1.0F, 2.0F, CalibrationType::IR, "default_port0");
        } catch (const std::system_error& e) {
            const std::string expected = std::string("Could not write the calibration file ./tavron.calibration.yml: ") +
                                         "the folder " + lockedPath + " cannot be written";
            // rfind from position 0 checks that the message starts with the expected text.
            if (std::string(e.what()).rfind(expected, 0) == 0) {
                return 0;
            }
            std::fprintf(stderr, "child: %s\n", e.what());
            return 5;
        }
        return 4;
    }));
    EXPECT_EQ(status, 0);
    // Nothing, not even a lock file, was created in the refused folder.
    EXPECT_TRUE(fs::is_empty("locked"));
}

TEST(CalibrationStore, AFileTheUserMayNotWriteIsRefusedAndKept) {
    TempWorkingDir folder;
    // A folder anyone may write in, holding a calibration file that its owner made read-only.
    fs::create_directory("open");
    // Anyone may create and rename files here, so only the file's own mode can refuse the store.
    fs::permissions("open", fs::perms::all);
    fs::permissions(".", fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add);
    const std::string file = "open/" + std::string(kCalibrationFile);
    std::ofstream(file) << kFirstSet;
    // As root, the file is handed to the same user the child switches to, so that the file belongs
    // to the child's user.
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
    }
    // Read-only for everyone, including its owner.
    fs::permissions(file, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    const std::string filePath = fs::canonical(file).string();
    const int status = waitChild(startChild([&] {
        if (::chdir("open") != 0 || !actAsAnOrdinaryUser()) {
            return 2;
        }
        try {
            store().storeReading(897.5F, 148.0F, CalibrationType::IR, "default_port1");
        } catch (const norl::calibration_store::NotWritableError& e) {
            const std::string expected = "Could not write the calibration file ./tavron.calibration.yml: the file " +
                                         filePath + " cannot be written: ";
            // The refusal must be NotWritableError with EACCES and must name the resolved file,
            // even though the folder would allow a rename over it.
            if (std::string(e.what()).rfind(expected, 0) == 0 && e.code() == std::errc::permission_denied) {
                return 0;
            }
            std::fprintf(stderr, "child: %s\n", e.what());
            return 5;
        }
        return 4;
    }));
    EXPECT_EQ(status, 0);
    // The contents, the folder's entries and the read-only mode all stay as they were.
    EXPECT_EQ(readText(file), kFirstSet);
    EXPECT_EQ(sortedEntries("open"), std::vector<std::string>{kCalibrationFile});
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
}
