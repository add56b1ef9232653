/*
 * Tests DriveCharacterizer against a simulated robot. On the simulator it must find top speeds and
 * accelerations close to what a first-order motor lag predicts, and log a fixed banner and
 * per-axis summaries. It must reject bad configurations with std::invalid_argument before driving,
 * and let odometry errors pass through with the motors stopped. It writes CSV traces into the
 * directory named by NORL_AUTOTUNE_CSV. Fake odometries (failing, spinning, tick-rounded) go in
 * through the characterizer's constructor, and a late-waking clock goes in through
 * ScopedEngineClock; motor state and pose are read through SimRobot statics.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "foundation/logging.hpp"
#include "foundation/speed_mode.hpp"
#include "norl-autotune/src/characterize_drive.hpp"
#include "sim_robot.hpp"
#include "tuner_fakes.hpp"

using norl::autotune::AxisResult;
using norl::autotune::CharacterizeConfig;
using norl::autotune::DriveCharacterizer;
using norl::autotune::simtest::anyStartsWith;
using norl::autotune::simtest::SimRobot;
using norl::autotune::simtest::simMotorTau;
using norl::autotune::simtest::simTopSpeed;
using norl::autotune::simtest::simTopTurnRate;

namespace {

// Source path handed to logTexts with each capture, so the assertions look at the characterizer's
// own log lines.
constexpr const char* kSource = "modules/norl-autotune/src/characterize_drive";

std::vector<std::string> textsFrom(const logging::ScopedCapture& capture) {
    return norl::autotune::simtest::logTexts(capture, kSource);
}

// Least-squares slope of a first-order run-up from rest, sampled evenly between 10 % and
// 90 % of its top speed: what the acceleration fit should find on the simulated motors.
double firstOrderFitSlope(double top, double tau) {
    std::vector<double> t;
    std::vector<double> v;
    // Sampling every 2 ms from rest, the window runs from t = tau·ln(1/0.9) ≈ 0.105·tau to t =
    // tau·ln(10) ≈ 2.303·tau. The loop breaks at 90 % rather than running to 10·tau.
    for (double s = 0.0; s < 10.0 * tau; s += 0.002) {
        const double speed = top * (1.0 - std::exp(-s / tau));
        if (speed >= 0.9 * top) {
            break;
        }
        if (speed >= 0.1 * top) {
            t.push_back(s);
            v.push_back(speed);
        }
    }
    // Each term is divided by the count as it is added. If no sample fell inside the window, den
    // stays 0 and the slope comes out NaN.
    double tm = 0.0, vm = 0.0;
    for (std::size_t i = 0; i < t.size(); ++i) {
        tm += t[i] / t.size();
        vm += v[i] / t.size();
    }
    // Ordinary least-squares slope: the covariance of time and speed over the variance of time.
    double num = 0.0, den = 0.0;
    for (std::size_t i = 0; i < t.size(); ++i) {
        num += (t[i] - tm) * (v[i] - vm);
        den += (t[i] - tm) * (t[i] - tm);
    }
    return num / den;
}

class CharacterizeDriveTest : public ::testing::Test {
protected:
    SimRobot robot;
    // Declared after robot because members are built in declaration order, and the characterizer
    // keeps references to robot's drive and odometry.
    DriveCharacterizer characterizer{*robot.drive, *robot.odometry};
};

TEST_F(CharacterizeDriveTest, FindsTheTopSpeedsAndAccelerationsOfTheSimulatedRobot) {
    logging::ScopedCapture capture;
    const auto results = characterizer.characterize({"angular", "forward"}, CharacterizeConfig{});
    ASSERT_EQ(results.size(), 2U);
    EXPECT_EQ(results.begin()->first, "angular");

    const AxisResult& forward = results.at("forward");
    EXPECT_NEAR(forward.max_velocity, simTopSpeed(), 0.05 * simTopSpeed());
    // The expected acceleration is the slope of the ideal curve, fitted the same way at the
    // measured top speed, so an error in max_velocity does not also skew the acceleration check.
    const double accel = firstOrderFitSlope(forward.max_velocity, simMotorTau());
    EXPECT_NEAR(forward.acceleration, accel, 0.15 * accel);
    EXPECT_NEAR(forward.deceleration, accel, 0.15 * accel);  // the wheels slow down with the same lag

    const AxisResult& angular = results.at("angular");
    EXPECT_NEAR(angular.max_velocity, simTopTurnRate(), 0.05 * simTopTurnRate());
    const double turnAccel = firstOrderFitSlope(angular.max_velocity, simMotorTau());
    EXPECT_NEAR(angular.acceleration, turnAccel, 0.15 * turnAccel);
    EXPECT_TRUE(SimRobot::motorsStopped());

    const auto texts = textsFrom(capture);
    ASSERT_GE(texts.size(), 4U);
    // The default config shows up in the banner as 3 trials at 100 % power.
    EXPECT_EQ(texts[0], std::string(60, '='));
    EXPECT_EQ(texts[1], "  DRIVE CHARACTERIZATION (raw motor power)");
    EXPECT_EQ(texts[2], "  Trials: 3, Power: 100%");
    EXPECT_TRUE(anyStartsWith(texts, "  [forward] Trial 3/3 (power=100%)"));
    EXPECT_TRUE(anyStartsWith(texts, "  [angular] Median of 3 trials (vel spread="));
    EXPECT_TRUE(anyStartsWith(texts, "  angular: max_vel="));
    EXPECT_TRUE(anyStartsWith(texts, "    max_vel="));
    // The forward summary is the second-to-last logged line, and the angular one, in rad/s², sits
    // just before it.
    const std::string& summary = texts[texts.size() - 2];
    EXPECT_EQ(summary.find("  forward: max_vel="), 0U) << summary;
    EXPECT_NE(summary.find(" m/s, accel="), std::string::npos) << summary;
    EXPECT_NE(summary.find(" m/s²"), std::string::npos) << summary;
    EXPECT_NE(texts[texts.size() - 3].find(" rad/s²"), std::string::npos);
}

TEST_F(CharacterizeDriveTest, ShortRunUpWarnsThatNoPlateauWasFound) {
    logging::ScopedCapture capture;
    CharacterizeConfig cfg;
    cfg.trials = 1;
    cfg.accel_timeout = 0.1;  // the wheels are still speeding up when the run-up ends
    cfg.decel_timeout = 0.5;
    const AxisResult result = characterizer.characterizeAxis("forward", cfg);
    // Cut off after 0.1 s, the reported speed must lie strictly inside the 10 %–90 % band of top
    // speed, neither zero nor a plateau.
    EXPECT_GT(result.max_velocity, 0.1 * simTopSpeed());
    EXPECT_LT(result.max_velocity, 0.9 * simTopSpeed());
    EXPECT_TRUE(anyStartsWith(textsFrom(capture), "    No velocity plateau detected — using top-window median ("));
}

TEST_F(CharacterizeDriveTest, RefusedOrSkippedRequestsLeaveTheRobotStill) {
    // The pose is recorded before any request, so exact equality at the end shows that no refused
    // or skipped request moved the robot.
    const auto before = SimRobot::platform().simPose();
    {
        logging::ScopedCapture capture;
        const AxisResult result = characterizer.characterizeAxis("sideways", CharacterizeConfig{});
        // An unknown axis is not an error: it yields a zero result and exactly one log line.
        EXPECT_EQ(result.max_velocity, 0.0);
        EXPECT_EQ(textsFrom(capture), std::vector<std::string>{"Unknown axis 'sideways' — skipping"});
    }
    struct Case {
        const char* name;
        CharacterizeConfig cfg;
    };
    std::vector<Case> cases;
    // Each case starts from a default config with one change applied, labelled for SCOPED_TRACE.
    auto add = [&](const char* name, auto change) {
        CharacterizeConfig cfg;
        change(cfg);
        cases.push_back({name, cfg});
    };
    add("negative trials", [](CharacterizeConfig& c) { c.trials = -1; });
    add("infinite run-up", [](CharacterizeConfig& c) { c.accel_timeout = std::numeric_limits<double>::infinity(); });
    add("nan run-up", [](CharacterizeConfig& c) { c.accel_timeout = std::nan(""); });
    add("run-down beyond any buffer", [](CharacterizeConfig& c) { c.decel_timeout = 1e300; });
    // A zero rate together with a negative infinite run-down must still be refused rather than
    // turned into a huge or endless wait.
    add("infinite run-down at 0 Hz", [](CharacterizeConfig& c) {
        c.sample_hz = 0;
        c.decel_timeout = -std::numeric_limits<double>::infinity();
    });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THROW(characterizer.characterizeAxis("forward", c.cfg), std::invalid_argument);
        // Validation happens before any axis runs, so the skipped "sideways" ahead of "forward"
        // does not let the request through.
        EXPECT_THROW(characterizer.characterize({"sideways", "forward"}, c.cfg), std::invalid_argument);
    }
    const auto after = SimRobot::platform().simPose();
    EXPECT_EQ(after.x, before.x);
    EXPECT_EQ(after.theta, before.theta);
    EXPECT_TRUE(SimRobot::motorsStopped());
}

TEST_F(CharacterizeDriveTest, RatesBelowOneHertzAreSampledAtOneHertz) {
    // Both zero and a negative rate are treated as 1 Hz. The run-up then yields only 3 samples,
    // too few to fit, so the single trial fails and max_velocity stays 0. The run-down is set to
    // zero to keep the test short.
    for (const int hz : {0, -500}) {
        logging::ScopedCapture capture;
        CharacterizeConfig cfg;
        cfg.trials = 1;
        cfg.sample_hz = hz;
        cfg.decel_timeout = 0.0;
        const AxisResult result = characterizer.characterizeAxis("forward", cfg);
        EXPECT_EQ(result.max_velocity, 0.0);
        const auto texts = textsFrom(capture);
        EXPECT_TRUE(anyStartsWith(texts, "    Too few samples (3) in accel phase")) << hz;
        EXPECT_TRUE(anyStartsWith(texts, "  [forward] All 1 trials failed")) << hz;
    }
}

// An odometry that fails on its first distance reading, noting whether the wheels were
// driving at that moment.
class FailingOdometry final : public norl::odometry::IOdometry {
public:
    void update(double) override {}
    norl::foundation::Pose getPose() override { return {}; }
    norl::odometry::DistanceFromOrigin getDistanceFromOrigin() override {
        // Recorded so the test can tell that the failure came mid-trial, with the wheels powered,
        // and not before the motors started.
        drivingWhenItFailed = !SimRobot::motorsStopped();
        throw std::runtime_error("odometry lost");
    }
    double getHeading() override { return 0.0; }
    double getHeadingError(double target) override { return target; }
    double getAbsoluteHeading() override { return 0.0; }
    double getPathLength() override { return 0.0; }
    void reset() override {}
    bool drivingWhenItFailed = false;
};

TEST_F(CharacterizeDriveTest, AnErrorDuringATrialStopsTheMotorsAndPassesThrough) {
    FailingOdometry failing;
    DriveCharacterizer failingCharacterizer(*robot.drive, failing);
    // Caught by hand rather than with EXPECT_THROW, so the message can be checked to pass through
    // unchanged.
    try {
        failingCharacterizer.characterize({"forward"}, CharacterizeConfig{});
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "odometry lost");
    }
    EXPECT_TRUE(failing.drivingWhenItFailed);
    EXPECT_TRUE(SimRobot::motorsStopped());

    auto& speedMode = norl::foundation::SpeedModeContext::instance();
    speedMode.setSpeedModeEnabled(true);  // the mock odometry refuses its readings
    EXPECT_THROW(characterizer.characterizeAxis("forward", CharacterizeConfig{}), std::runtime_error);
    // Speed mode lives in a process-wide singleton, so it is switched back off before later tests
    // run.
    speedMode.setSpeedModeEnabled(false);
    EXPECT_TRUE(SimRobot::motorsStopped());

    CharacterizeConfig tooStrong;
    // Power above 100 % is rejected with std::out_of_range, and the motors must still end up
    // stopped.
    tooStrong.power_percent = 150;
    EXPECT_THROW(characterizer.characterize({"forward"}, tooStrong), std::out_of_range);
    EXPECT_TRUE(SimRobot::motorsStopped());
}

// An odometry whose heading turns 0.05 rad on every reading, wrapping at pi.
class SpinningOdometry final : public norl::odometry::IOdometry {
public:
    void update(double) override {}
    norl::foundation::Pose getPose() override { return {}; }
    norl::odometry::DistanceFromOrigin getDistanceFromOrigin() override { return {}; }
    // The turn rate depends on how often the heading is read: at one reading per 2 ms, 0.05 rad
    // per reading is 25 rad/s. Starting from 3.0, the third reading (3.15) passes pi and wraps to
    // about −3.133.
    double getHeading() override { return heading_ = norl::odometry::wrapAngle(heading_ + 0.05); }
    double getHeadingError(double target) override { return target - heading_; }
    double getAbsoluteHeading() override { return heading_; }
    double getPathLength() override { return 0.0; }
    void reset() override {}

private:
    double heading_ = 3.0;
};

TEST_F(CharacterizeDriveTest, AngularPositionAccumulatesAcrossTheWrapAndIsWrittenToCsv) {
    // The process id in the name keeps concurrent test runs from sharing a directory.
    const auto dir = std::filesystem::temp_directory_path() / ("characterize_csv_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    ::setenv("NORL_AUTOTUNE_CSV", dir.c_str(), 1);
    SpinningOdometry spinning;
    DriveCharacterizer spinner(*robot.drive, spinning);
    CharacterizeConfig cfg;
    cfg.trials = 1;
    cfg.decel_timeout = 0.05;
    logging::ScopedCapture capture;
    const AxisResult result = spinner.characterizeAxis("angular", cfg);
    ::unsetenv("NORL_AUTOTUNE_CSV");

    // 0.05 rad every 2 ms: a plateau from the start, and the run-down never slows.
    EXPECT_NEAR(result.max_velocity, 25.0, 1e-6);
    const auto texts = textsFrom(capture);
    // The run-down never slows, so no sample falls between 10 % and 90 % of the peak and the
    // deceleration fit is skipped.
    EXPECT_TRUE(anyStartsWith(texts, "    Decel: only 0 samples in [10%,90%] window (peak=25.0000); cannot fit"));
    const std::string decelPath = (dir / "decel_angular.csv").string();
    // 0.05 s of run-down at 2 ms per sample gives the 25 rows.
    EXPECT_TRUE(anyStartsWith(texts, "    Decel CSV written: " + decelPath + " (25 samples)"));
    // A constant speed from the first sample counts as a plateau, so no fallback warning is
    // expected.
    EXPECT_FALSE(anyStartsWith(texts, "    No velocity plateau"));

    std::ifstream accel(dir / "accel_angular.csv");
    std::string line;
    ASSERT_TRUE(std::getline(accel, line));
    EXPECT_EQ(line, "t,pos,vel");
    double previous = 0.0;
    int rows = 0;
    while (std::getline(accel, line)) {
        double t = 0.0, pos = 0.0, vel = 0.0;
        ASSERT_EQ(std::sscanf(line.c_str(), "%lf,%lf,%lf", &t, &pos, &vel), 3) << line;
        EXPECT_NEAR(pos - previous, 0.05, 1e-4) << "row " << rows;  // across 3.1 -> -3.1 too
        previous = pos;
        ++rows;
    }
    // Proof that a real run-up was written and not just the header.
    EXPECT_GT(rows, 50);
    std::filesystem::remove_all(dir);
}

// The simulated robot's odometry with the resolution of a wheel odometry: one encoder tick
// of wheel travel.
class TickOdometry final : public norl::odometry::IOdometry {
public:
    explicit TickOdometry(norl::odometry::IOdometry& inner) : inner_(inner) {}
    void update(double dt) override { inner_.update(dt); }
    norl::foundation::Pose getPose() override { return inner_.getPose(); }
    norl::odometry::DistanceFromOrigin getDistanceFromOrigin() override {
        norl::odometry::DistanceFromOrigin d = inner_.getDistanceFromOrigin();
        // Each distance is rounded to the nearest whole tick. A tick is 0.03 · 2π / 1440 ≈
        // 1.309e-4 m, so a step of a few microseconds usually reads as zero or one tick.
        d.forward = std::round(d.forward / kTickM) * kTickM;
        d.lateral = std::round(d.lateral / kTickM) * kTickM;
        return d;
    }
    double getHeading() override { return inner_.getHeading(); }
    double getHeadingError(double target) override { return inner_.getHeadingError(target); }
    double getAbsoluteHeading() override { return inner_.getAbsoluteHeading(); }
    double getPathLength() override { return inner_.getPathLength(); }
    void reset() override { inner_.reset(); }

private:
    static constexpr double kTickM = 0.03 * 2.0 * 3.14159265358979 / 1440.0;
    norl::odometry::IOdometry& inner_;
};

TEST_F(CharacterizeDriveTest, NoSpeedIsMeasuredOverTheMomentAfterALateWakeUp) {
    // The 30th sampling deadline of the run-up is missed by three periods; the next sample
    // follows 20 microseconds later, less than one encoder tick of travel.
    const auto dir = std::filesystem::temp_directory_path() / ("characterize_late_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    ::setenv("NORL_AUTOTUNE_CSV", dir.c_str(), 1);
    tuner_fakes::OversleepingClock late(robot.time.clock, tuner_fakes::OversleepingClock::once(30, std::chrono::milliseconds(6)));
    TickOdometry ticks(*robot.odometry);
    CharacterizeConfig cfg;
    cfg.trials = 1;
    cfg.accel_timeout = 0.3;
    cfg.decel_timeout = 0.05;
    {
        // The late clock is in force only inside this block, while the characterizer runs.
        const norl::autotune::ScopedEngineClock scope(late);
        DriveCharacterizer(*robot.drive, ticks).characterizeAxis("forward", cfg);
    }
    ::unsetenv("NORL_AUTOTUNE_CSV");

    // From one 2 ms sample to the next the filtered speed moves by a few hundredths of a
    // metre per second (the run-up and tick noise), not by the half a speed that a tick over
    // microseconds, or none, would make.
    std::ifstream accel(dir / "accel_forward.csv");
    std::string line;
    ASSERT_TRUE(std::getline(accel, line));
    double previous = 0.0;
    int rows = 0;
    while (std::getline(accel, line)) {
        double t = 0.0, pos = 0.0, vel = 0.0;
        ASSERT_EQ(std::sscanf(line.c_str(), "%lf,%lf,%lf", &t, &pos, &vel), 3) << line;
        // The first row has no previous speed to compare with.
        if (rows > 0) {
            // A jump of 10 % of top speed between neighbouring rows would mean the speed was taken
            // over the microsecond gap after the late wake-up.
            EXPECT_LT(std::fabs(vel - previous), 0.1 * simTopSpeed()) << "row " << rows << " t=" << t;
        }
        previous = vel;
        ++rows;
    }
    EXPECT_GT(rows, 100);
    std::filesystem::remove_all(dir);
}

}  // namespace

// A FIFO or a device in place of the run-down file is skipped, neither waited on nor
// reported as written; the run-up file is written as usual.
TEST_F(CharacterizeDriveTest, OnlyRegularFilesAreWrittenAsCsv) {
    const auto dir = std::filesystem::temp_directory_path() / ("characterize_special_" + std::to_string(::getpid()));
    for (const bool fifo : {true, false}) {
        SCOPED_TRACE(fifo ? "fifo" : "link to /dev/full");
        // Clears the special file left by the previous pass before the next kind is made.
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        const auto decel = dir / "decel_angular.csv";
        if (fifo) {
            ASSERT_EQ(::mkfifo(decel.c_str(), 0600), 0);
        } else {
            // Writes to /dev/full fail, and following the link would open a device. Either way the
            // run-down file must be skipped without being reported as written.
            std::filesystem::create_symlink("/dev/full", decel);
        }
        ::setenv("NORL_AUTOTUNE_CSV", dir.c_str(), 1);
        SpinningOdometry spinning;
        CharacterizeConfig cfg;
        cfg.trials = 1;
        cfg.decel_timeout = 0.05;
        logging::ScopedCapture capture;
        DriveCharacterizer(*robot.drive, spinning).characterizeAxis("angular", cfg);
        ::unsetenv("NORL_AUTOTUNE_CSV");

        EXPECT_FALSE(anyStartsWith(textsFrom(capture), "    Decel CSV written"));
        // The header "t,pos,vel" plus its newline is exactly 10 bytes, so a larger file holds at
        // least one data row.
        EXPECT_GT(std::filesystem::file_size(dir / "accel_angular.csv"), 10U);
    }
    std::filesystem::remove_all(dir);
}
