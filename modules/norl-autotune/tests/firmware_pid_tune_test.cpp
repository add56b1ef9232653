/*
 * Tests FirmwarePidTuner against FakeMotors whose readings come from a scripted Plant, and end to
 * end against the mock platform simulation. As the tests check it, the tuner puts starter gains on
 * a motor that has none and identifies the plant from open-loop power steps. It then derives CHR
 * gains, compares baseline and tuned ISE from closed-loop velocity runs, keeps the tuned gains
 * only on enough improvement and writes a summary CSV. Other tests cover refusal of bad durations,
 * selection by the speed map, power clamping, braking on errors and CSV paths that are not regular
 * files. Every run uses a SimulatedClock, so long steps cost no real time.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

#include "fake_motor.hpp"
#include "foundation/logging.hpp"
#include "norl-autotune/src/engine_clock.hpp"
#include "norl-autotune/src/firmware_pid_tune.hpp"
#include "norl-autotune/src/identification.hpp"
#include "norl-hal/src/Motor.hpp"
#include "norl-platforms/mock/core/MockPlatform.hpp"
#include "norl-platforms/mock/imu/src/MPU9250.hpp"
#include "sim_robot.hpp"

namespace fs = std::filesystem;
using norl::autotune::FirmwarePidConfig;
using norl::autotune::FirmwarePidResult;
using norl::autotune::FirmwarePidTuner;
using norl::autotune::ScopedEngineClock;
using norl::autotune::SimulatedClock;
using norl::autotune::testing::FakeMotor;

namespace {

// The log source that logged() filters on.
constexpr const char* kSource = "modules/norl-autotune/src/firmware_pid_tune";

// A file that cannot be opened gives an empty vector, because the first getline fails.
std::vector<std::string> readLines(const fs::path& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// Plain comma split with no quoting. A trailing empty field is dropped, so "a,b," gives two
// fields.
std::vector<std::string> split(const std::string& line) {
    std::vector<std::string> fields;
    std::stringstream ss(line);
    for (std::string f; std::getline(ss, f, ',');) {
        fields.push_back(f);
    }
    return fields;
}

bool logged(const logging::ScopedCapture& capture, const std::string& prefix) {
    return norl::autotune::simtest::anyStartsWith(norl::autotune::simtest::logTexts(capture, kSource), prefix);
}

// A plant for the tuner: open loop, the wheel settles at gain x power with a 0.2 s lag after
// 30 ms of dead time, the gain of trial k being `gains[k]`; closed loop, it reads 0 for
// `settleS` seconds and then the target, the settling time scaled by `tunedRatio` whenever
// the motor runs gains other than `prior`.
struct Plant {
    // 120/70 makes a 70 % power step settle at 120.
    std::vector<double> gains{120.0 / 70.0};
    double settleS = 2.0;
    double tunedRatio = 1.0;
    float prior[3] = {0.3F, 2.0F, 0.0F};

    // The plant is copied into the lambda, so changing this Plant after attach has no effect on
    // the motor. Every reading is recomputed from the motor's current state.
    void attach(FakeMotor& m) const {
        Plant p = *this;
        m.bemf = [p](const FakeMotor& self) {
            const double t = self.secondsSinceCommand();
            if (self.mode == FakeMotor::Mode::Power) {
                // The trial number is the count of nonzero powers set so far, so the k-th
                // open-loop step uses gains[k-1], wrapping round the list.
                int trial = 0;
                for (int s : self.speeds) {
                    trial += s != 0 ? 1 : 0;
                }
                const double k = p.gains[static_cast<std::size_t>(trial - 1) % p.gains.size()];
                // For k = 120/70 at 70 % power, 0.23 s after the command: 120 × (1 − e^−1) = 75.9,
                // rounded to 76.
                const double y = t < 0.03 ? 0.0 : k * self.command * (1.0 - std::exp(-(t - 0.03) / 0.2));
                return static_cast<int>(std::lround(y));
            }
            if (self.mode == FakeMotor::Mode::Velocity) {
                // Exact float match: any gains other than the prior ones count as tuned.
                const bool onPrior = self.kp == p.prior[0] && self.ki == p.prior[1] && self.kd == p.prior[2];
                const double settle = onPrior ? p.settleS : p.settleS * p.tunedRatio;
                // The error equals the target until settle and is zero afterwards, so ISE grows
                // with the settle time and tunedRatio sets the tuned-to-baseline ISE ratio.
                return t < settle ? 0 : self.command;
            }
            return 0;
        };
    }
};

// SetUp shortens steps to 3 s and coasts to 0.2 s. dir is named by process id and test name, and
// it is cleared both before and after each test.
class FirmwarePidTest : public ::testing::Test {
protected:
    void SetUp() override {
        cfg.step_duration_s = 3.0;
        cfg.coast_duration_s = 0.2;
        dir = fs::temp_directory_path() /
              ("fwpid_" + std::to_string(::getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    SimulatedClock sim;
    ScopedEngineClock scope{sim};
    FirmwarePidConfig cfg;
    fs::path dir;
};

// The tuned-to-baseline ISE ratio decides acceptance: 0.97 is kept while 0.985 and 1.0 are
// refused, so the threshold lies between 0.97 and 0.985.
TEST_F(FirmwarePidTest, StartersChrFromTheAveragedResponseAndTheAcceptanceRule) {
    struct Case {
        double ratio;
        bool accepted;
    };
    for (const Case c : {Case{0.97, true}, Case{0.985, false}, Case{1.0, false}}) {
        SCOPED_TRACE(c.ratio);
        FakeMotor m(2);
        m.kp = 0.005F;  // this small counts as no gains at all
        Plant plant;
        plant.gains = {100.0 / 70.0, 120.0 / 70.0, 140.0 / 70.0};  // averages to 120 at 70 %
        plant.tunedRatio = c.ratio;
        plant.attach(m);
        logging::ScopedCapture capture;
        // An empty speed map tunes every non-null motor, and the results are keyed by port.
        const auto results = FirmwarePidTuner({&m}, nullptr).tune({}, cfg);
        ASSERT_EQ(results.size(), 1U);
        const FirmwarePidResult& r = results.at(2);

        EXPECT_EQ(m.events[0], "gains");  // the starters, before anything moves
        EXPECT_TRUE(logged(capture,
                           "[FirmwarePidTuner] port=2 no prior firmware PID gains — applying starters kp=0.3 ki=2 kd=0"));
        EXPECT_NEAR(r.plant.Ks, 120.0 / 70.0, 0.01);
        // The expected gains come from the same CHR formula, with scales 0.6, 0.6 and 0.3, applied
        // to the identified plant.
        const auto chr = norl::autotune::computeChrGains(r.plant, 0.6, 0.6, 0.3);
        EXPECT_EQ(r.kp, static_cast<float>(chr.kp));
        EXPECT_EQ(r.ki, static_cast<float>(chr.ki));
        EXPECT_EQ(r.kd, static_cast<float>(chr.kd));
        EXPECT_GT(r.kp, 0.0F);
        EXPECT_EQ(std::count(m.events.begin(), m.events.end(), "velocity 60"), 6);  // 3 baseline + 3 tuned
        // Three open-loop trials at 70 % power.
        EXPECT_EQ(std::count(m.speeds.begin(), m.speeds.end(), 70), 3);
        EXPECT_GT(r.baseline_ise, 0.0);
        EXPECT_NEAR(r.tuned_ise / r.baseline_ise, c.ratio, 0.002);
        EXPECT_EQ(r.accepted, c.accepted);
        if (c.accepted) {
            EXPECT_EQ(m.kp, r.kp);
            EXPECT_EQ(m.ki, r.ki);
            EXPECT_EQ(m.kd, r.kd);
        } else {  // back on the starters
            EXPECT_EQ(m.kp, 0.3F);
            EXPECT_EQ(m.ki, 2.0F);
            EXPECT_EQ(m.kd, 0.0F);
        }
        // An accepted tune ends with the last brake; a refused one ends by writing the starter
        // gains back.
        EXPECT_TRUE(m.lastEventIs(c.accepted ? "brake" : "gains"));
        EXPECT_EQ(m.brakes, 3 + 6);  // one per plant trial and per validation run
    }
}

// A motor reading zero gives a tail mean of 0, under 7, so identification stops there. The result
// carries zeros, no velocity run happens and the prior gains 1.5 and 0.5 are written back.
TEST_F(FirmwarePidTest, NoUsableResponseRestoresThePriorGainsWithoutValidating) {
    FakeMotor still(0);  // never turns
    still.kp = 1.5F;
    still.ki = 0.5F;
    logging::ScopedCapture capture;
    const FirmwarePidResult r = FirmwarePidTuner({}, nullptr).tuneMotor(&still, 0, cfg);
    EXPECT_EQ(r.motor_port, 0);
    EXPECT_EQ(r.plant.method, "insufficient_response");
    EXPECT_EQ(r.kp, 0.0F);
    EXPECT_EQ(r.baseline_ise, 0.0);
    EXPECT_FALSE(r.accepted);
    EXPECT_TRUE(logged(capture, "[FirmwarePidTuner] port=0 insufficient raw PWM response: tail=0.00 < 7.00"));
    for (const std::string& e : still.events) {
        EXPECT_EQ(e.rfind("velocity", 0), std::string::npos) << e;
    }
    EXPECT_TRUE(still.lastEventIs("gains"));
    EXPECT_EQ(still.kp, 1.5F);
    EXPECT_EQ(still.ki, 0.5F);
}

// The speed map's keys pick the ports. {1, 7} tunes only port 1: port 7 has no motor and is
// ignored, and port 0 is skipped with a log. An empty map tunes both non-null motors.
TEST_F(FirmwarePidTest, SelectionByTheKeysOfTheSpeedMap) {
    cfg.plant_trials = 1;
    cfg.validation_trials = 1;
    FakeMotor a(0);
    FakeMotor b(1);
    Plant().attach(a);
    Plant().attach(b);
    FirmwarePidTuner tuner({&a, nullptr, &b}, nullptr);
    logging::ScopedCapture capture;
    auto results = tuner.tune({{1, 900}, {7, 5}}, cfg);
    ASSERT_EQ(results.size(), 1U);
    EXPECT_EQ(results.at(1).motor_port, 1);
    EXPECT_TRUE(a.events.empty());
    EXPECT_TRUE(logged(capture, "[FirmwarePidTuner] port=0 no max_bemf_speed — skipping"));

    results = tuner.tune({}, cfg);
    EXPECT_EQ(results.size(), 2U);

    // A list holding only null motors yields no results and a warning. tuneMotor on a null motor
    // returns port -1.
    results = FirmwarePidTuner({nullptr}, nullptr).tune({}, cfg);
    EXPECT_TRUE(results.empty());
    EXPECT_TRUE(logged(capture, "[FirmwarePidTuner] no motors with usable max-BEMF speeds"));
    EXPECT_EQ(FirmwarePidTuner({}, nullptr).tuneMotor(nullptr, 100, cfg).motor_port, -1);
}

// Power above 100 % is clamped to 100, and power below −100 % to −100. Zero power skips
// identification entirely, leaving plant.method empty and the starter gains in place.
TEST_F(FirmwarePidTest, PowerOfTheTrialsIsClampedAndZeroSkips) {
    cfg.plant_trials = 1;
    cfg.validation_trials = 0;  // counts as one
    for (const auto& [raw, applied] : std::vector<std::pair<int, int>>{{150, 100}, {-150, -100}, {0, 0}}) {
        FakeMotor m(3);
        Plant().attach(m);
        cfg.raw_pwm_percent = raw;
        const auto results = FirmwarePidTuner({&m}, nullptr).tune({}, cfg);
        ASSERT_EQ(results.size(), 1U);
        if (applied == 0) {
            EXPECT_TRUE(m.speeds.empty());
            EXPECT_EQ(results.at(3).plant.method, "");
            EXPECT_EQ(m.kp, 0.3F);  // the starters stay
            continue;
        }
        ASSERT_FALSE(m.speeds.empty());
        EXPECT_EQ(m.speeds.front(), applied);
        EXPECT_EQ(std::count_if(m.events.begin(), m.events.end(),
                                [](const std::string& e) { return e.rfind("velocity ", 0) == 0; }),
                  2);  // one baseline and one tuned run
    }
}

// Non-finite or huge durations are refused by tune and tuneMotor and by the step-response runners
// called directly. A target list shorter than the motor list is refused too, and no motor records
// any event.
TEST_F(FirmwarePidTest, RefusesBadDurationsAndShortTargetListsBeforeAnythingMoves) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Each config breaks one duration and leaves the other fields at their defaults.
    std::vector<FirmwarePidConfig> bad(4);
    bad[0].step_duration_s = nan;
    bad[1].step_duration_s = inf;
    bad[2].coast_duration_s = -inf;
    bad[3].step_duration_s = 1e300;
    FakeMotor m(0);
    FirmwarePidTuner tuner({&m}, nullptr);
    for (const FirmwarePidConfig& k : bad) {
        EXPECT_THROW(tuner.tune({}, k), std::invalid_argument);
        EXPECT_THROW(tuner.tuneMotor(&m, 10, k), std::invalid_argument);
    }
    EXPECT_THROW(tuner.runParallelStepResponse({&m}, {10}, inf, 200), std::invalid_argument);
    EXPECT_THROW(tuner.runStepResponse(&m, 10, nan, 200, ""), std::invalid_argument);
    FakeMotor n(1);
    // Two motors with a single target.
    EXPECT_THROW(tuner.runParallelStepResponse({&m, &n}, {10}, 0.1, 200), std::invalid_argument);
    EXPECT_TRUE(m.events.empty());
    EXPECT_TRUE(n.events.empty());
    // An empty motor list returns an empty result instead of throwing.
    EXPECT_TRUE(tuner.runParallelStepResponse({}, {}, 0.1, 200).empty());

    // A null motor still gets a run entry with its own target. A sample rate of 0 runs at 1 Hz, so
    // 0.1 s yields one sample.
    const auto runs = tuner.runParallelStepResponse({&m, nullptr}, {10, 20, 30}, 0.1, 0);  // extra targets unused
    ASSERT_EQ(runs.size(), 2U);
    EXPECT_EQ(runs[0].times.size(), 1U);  // 1 Hz for 0.1 s
    EXPECT_EQ(runs[1].commanded, std::vector<double>{20.0});
    EXPECT_TRUE(m.lastEventIs("brake"));
}

// In each pass the second motor throws after 20 readings, in power mode in one pass and velocity
// mode in the other. The tuner must brake both motors and let the same exception type out.
TEST_F(FirmwarePidTest, AnErrorBrakesEveryMotorAndPassesUnchanged) {
    for (const auto failIn : {FakeMotor::Mode::Power, FakeMotor::Mode::Velocity}) {
        FakeMotor good(0);
        FakeMotor bad(1);
        Plant().attach(good);
        Plant plant;
        plant.attach(bad);
        // Wraps the plant's reading so that normal readings still come from the plant.
        const auto inner = bad.bemf;
        bad.bemf = [inner, failIn](const FakeMotor& self) {
            if (self.mode == failIn && self.readsSinceCommand > 20) {
                throw std::runtime_error("firmware gone");
            }
            return inner(self);
        };
        EXPECT_THROW(FirmwarePidTuner({&good, &bad}, nullptr).tune({}, cfg), std::runtime_error);
        EXPECT_TRUE(good.lastEventIs("brake"));
        EXPECT_TRUE(bad.lastEventIs("brake"));
    }
}

// Nested folders are created for the summary. Rows come out in port order even though the still
// motor is listed first, and its failed row is all zeros after the port and method.
TEST_F(FirmwarePidTest, SummaryFileInCreatedFoldersAndAReportedFailure) {
    cfg.plant_trials = 1;
    cfg.validation_trials = 1;
    FakeMotor turning(0);
    FakeMotor still(1);
    Plant plant;
    // The tuned settle time is halved, so the ISE ratio is 0.5 and the tune is accepted (row[1] is
    // 1).
    plant.tunedRatio = 0.5;
    plant.attach(turning);
    cfg.csv_dir = (dir / "out" / "fw").string();
    const auto results = FirmwarePidTuner({&still, &turning}, nullptr).tune({}, cfg);
    const auto lines = readLines(dir / "out" / "fw" / "firmware_pid_summary.csv");
    ASSERT_EQ(lines.size(), 3U);
    EXPECT_EQ(lines[0], "port,accepted,plant_method,Ks,Tu,Tg,kp,ki,kd,baseline_ise,tuned_ise");
    const auto row = split(lines[1]);
    ASSERT_EQ(row.size(), 11U);
    const FirmwarePidResult& r = results.at(0);
    EXPECT_EQ(row[0], "0");
    EXPECT_EQ(row[1], "1");
    EXPECT_EQ(row[2], r.plant.method);
    EXPECT_NEAR(std::stod(row[3]), r.plant.Ks, 1e-5 * r.plant.Ks);
    EXPECT_NEAR(std::stod(row[6]), r.kp, 1e-5 * r.kp);
    EXPECT_NEAR(std::stod(row[9]), r.baseline_ise, 1e-5 * r.baseline_ise);
    EXPECT_NEAR(std::stod(row[10]), r.tuned_ise, 1e-5 * r.tuned_ise);
    EXPECT_EQ(lines[2], "1,0,insufficient_response,0,0,0,0,0,0,0,0");

    // A folder that cannot be made: the result still comes back, and the warning says where and why.
    fs::create_directories(dir);
    // A plain file where a folder is needed makes directory creation fail for the second run.
    std::ofstream(dir / "plain_file") << "x";
    cfg.csv_dir = (dir / "plain_file" / "fw").string();
    logging::ScopedCapture capture;
    FakeMotor again(0);
    plant.attach(again);
    const auto kept = FirmwarePidTuner({&again}, nullptr).tune({}, cfg);
    EXPECT_TRUE(kept.at(0).accepted);
    bool reported = false;
    for (const auto& rec : capture.records()) {
        if (rec.level == logging::Level::warn &&
            rec.text.rfind("[FirmwarePidTuner] could not open summary CSV: " + cfg.csv_dir +
                               "/firmware_pid_summary.csv (",
                           0) == 0) {
            reported = rec.text.size() > cfg.csv_dir.size() + 70;  // a reason follows the path
        }
    }
    EXPECT_TRUE(reported);
}

// The simulated table: two wheels whose firmware follows velocity targets directly.
class FirmwarePidSimTest : public ::testing::Test {
protected:
    // Places the simulated robot at (100, 100) with heading 0. TearDown detaches the sim so the
    // platform singleton is clean for the next test.
    void SetUp() override {
        platform::mock::core::MockPlatform::instance().configureSim(
            norl::sim::RobotConfig{}, norl::sim::SimMotorMap{}, norl::map::WorldMap{},
            norl::sim::Pose2D{100.0F, 100.0F, 0.0F});
        dir = fs::temp_directory_path() / ("fwpid_sim_" + std::to_string(::getpid()));
        fs::remove_all(dir);
    }
    void TearDown() override {
        platform::mock::core::MockPlatform::instance().detachSim();
        fs::remove_all(dir);
    }
    fs::path dir;
};

// Real Motor and IMU objects on the mock platform. Both ports must identify a positive gain, a
// positive kp and nonzero ISEs, and the summary must hold a header and two rows.
TEST_F(FirmwarePidSimTest, TunesBothWheelsEndToEndAndWritesItsFiles) {
    SimulatedClock sim;
    ScopedEngineClock scope(sim);
    norl::hal::motor::Motor left(0, false, {});
    norl::hal::motor::Motor right(1, false, {});
    norl::hal::imu::IMU imu;
    FirmwarePidConfig cfg;
    cfg.step_duration_s = 1.0;
    cfg.coast_duration_s = 0.3;
    cfg.plant_trials = 2;
    cfg.validation_trials = 1;
    cfg.csv_dir = dir.string();
    FirmwarePidTuner tuner({&left, &right}, &imu);
    const auto results = tuner.tune({}, cfg);
    ASSERT_EQ(results.size(), 2U);
    for (const auto& [port, r] : results) {
        SCOPED_TRACE(port);
        EXPECT_EQ(r.motor_port, port);
        EXPECT_GT(r.plant.Ks, 0.0);
        EXPECT_GT(r.kp, 0.0F);
        EXPECT_GT(r.baseline_ise, 0.0);
        EXPECT_GT(r.tuned_ise, 0.0);
    }
    EXPECT_EQ(readLines(dir / "firmware_pid_summary.csv").size(), 3U);

    // A 0.5 s run at 100 Hz gives 50 samples. The file holds a comment line with the run settings,
    // the column header and 50 data rows, 52 lines in all, and each row has the header's 14
    // columns.
    const auto data = tuner.runStepResponse(&left, 12, 0.5, 100, (dir / "runs" / "left.csv").string());
    ASSERT_EQ(data.times.size(), 50U);
    EXPECT_NEAR(data.measured.back(), 12.0, 2.0);
    const auto lines = readLines(dir / "runs" / "left.csv");
    ASSERT_EQ(lines.size(), 52U);
    EXPECT_EQ(lines[0].rfind("# motor_port=0 bemf_target=12 duration_s=0.5 sample_hz=100 kp_active=", 0), 0U);
    EXPECT_NE(lines[0].find(" has_imu=1"), std::string::npos);
    EXPECT_EQ(lines[1],
              "t,target,this_motor_bemf,bemf_port0,pos_port0,bemf_port1,pos_port1,imu_heading,imu_gx,imu_gy,imu_gz,"
              "imu_ax,imu_ay,imu_az");
    EXPECT_EQ(split(lines[51]).size(), 14U);
    // Everything, tuning included, must take under 60 s of simulated time.
    EXPECT_LT(sim.elapsed(), std::chrono::seconds(60));
}

}  // namespace

// A FIFO or a device in place of a CSV file is refused with the warning, never waited on.
TEST_F(FirmwarePidTest, OnlyRegularFilesAreWrittenAsCsv) {
    // For a FIFO and for a symlink to /dev/full, both the summary path and the sample path must be
    // refused with warnings, while tuning still returns its result.
    cfg.plant_trials = 1;
    cfg.validation_trials = 1;
    for (const bool fifo : {true, false}) {
        SCOPED_TRACE(fifo ? "fifo" : "link to /dev/full");
        fs::remove_all(dir);
        fs::create_directories(dir);
        const fs::path summary = dir / "firmware_pid_summary.csv";
        const fs::path samples = dir / "samples.csv";
        for (const fs::path& path : {summary, samples}) {
            if (fifo) {
                ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
            } else {
                fs::create_symlink("/dev/full", path);
            }
        }
        FakeMotor m(0);
        Plant().attach(m);
        cfg.csv_dir = dir.string();
        logging::ScopedCapture capture;
        // tune and runStepResponse are both called on a const tuner.
        const FirmwarePidTuner tuner({&m}, nullptr);
        EXPECT_EQ(tuner.tune({}, cfg).size(), 1U);
        tuner.runStepResponse(&m, 10, 0.05, 100, samples.string());
        EXPECT_TRUE(logged(capture, "[FirmwarePidTuner] could not open summary CSV: " + summary.string() +
                                        " (not a regular file)"));
        EXPECT_TRUE(logged(capture, "[FirmwarePidTuner] could not open CSV for writing: " + samples.string()));
    }
}
