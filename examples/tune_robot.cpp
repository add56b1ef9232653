// Tunes the simulated robot end to end with the auto-tune pipeline and prints what it found.
//
//   tune_robot <table-map file> <output folder> [--real-time] [--firmware-pid]
//
// The robot (two mock motors on ports 0 and 1, the mock IMU, a differential drive and a
// wheel odometry) stands in the middle of the table. Its odometry dead-reckons the pose from
// the wheels' encoder ticks, as a robot's own odometry does, and takes the absolute heading
// from the IMU; the wheels' encoder scale (ticks_to_rad) starts 5 % off, so the encoder
// calibration has an error to find. The simulated world gives its wheels
// static and viscous friction and noisy back-EMF readings, and the wheels take up a velocity
// target 20 ms after it is sent, so every phase has something to measure. By default the engine runs on a simulated clock: every wait of the tuners moves
// the world forward at once, so the whole tuning takes a few seconds. --real-time runs the
// same tuning against the real clock (a little over two minutes). --firmware-pid also runs the
// firmware velocity-PID phase, which the default configuration leaves out.
//
// The tuners' CSV files (characterisation runs, firmware PID summary) and the velocity step
// responses recorded here before and after tuning go into the output folder.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "foundation/logging.hpp"
#include "norl-autotune/src/auto_tuner.hpp"
#include "norl-autotune/src/engine_clock.hpp"
#include "norl-drive/src/drive.hpp"
#include "norl-hal/src/Motor.hpp"
#include "norl-kinematics/DifferentialKinematics.hpp"
#include "norl-map/WorldMap.hpp"
#include "norl-odometry/IOdometry.hpp"
#include "norl-platforms/mock/core/MockOdometry.hpp"
#include "norl-platforms/mock/core/MockPlatform.hpp"
#include "norl-platforms/mock/imu/src/MPU9250.hpp"

#include "hall_robot.hpp"

using hall_robot::CurrentMotor;
using hall_robot::ForwardingMotor;
using hall_robot::HallWatch;
using platform::mock::core::MockPlatform;
namespace at = norl::autotune;

namespace {

using RealClock = std::chrono::steady_clock;

struct Options {
    std::string mapPath;
    std::filesystem::path outDir;
    bool realTime = false;
    bool firmwarePid = false;
};

std::optional<Options> parseArgs(int argc, char** argv) {
    Options options;
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--real-time") {
            options.realTime = true;
        } else if (arg == "--firmware-pid") {
            options.firmwarePid = true;
        } else if (arg.rfind("--", 0) == 0) {
            return std::nullopt;
        } else {
            positional.push_back(arg);
        }
    }
    if (positional.size() != 2) {
        return std::nullopt;
    }
    options.mapPath = positional[0];
    options.outDir = positional[1];
    return options;
}

// The wheels of the simulated robot: a little stiction, some viscous drag and back-EMF
// readings with noise.
norl::sim::SimMotorMap frictionAndNoise() {
    norl::sim::SimMotorMap motors;
    motors.coulombFriction = 20.0F;  // rad/s^2: the wheels break away at about 7 % power
    motors.viscousFriction = 0.5F;   // 1/s
    motors.bemfNoiseSigma = 1.5F;    // back-EMF units
    motors.motorTauS = 0.06F;
    return motors;
}

// The co-processor's velocity loop picks up a new target a little after it is sent (the
// link and the loop's own period). The simulated world has no such delay, so the robot's
// wheels are wrapped in this: velocity targets reach the motor `latency` later on the
// engine's clock, at the next call that reaches the motor (the chassis drive reads the
// encoders every step). Power commands, brake and off act at once and drop the targets
// still on their way.
class LaggingMotor final : public ForwardingMotor {
public:
    LaggingMotor(norl::hal::motor::IMotor& motor, std::chrono::milliseconds latency)
        : ForwardingMotor(motor), latency_(latency) {}

    void setSpeed(int percent) override {
        pending_.clear();
        motor_.setSpeed(percent);
    }
    void setVelocity(int velocity) override {
        deliver();
        pending_.push_back(Target{velocity, at::engineClock().now() + latency_});
    }
    void moveToPosition(int velocity, int goalPosition) override {
        pending_.clear();
        motor_.moveToPosition(velocity, goalPosition);
    }
    void moveRelative(int velocity, int deltaPosition) override {
        pending_.clear();
        motor_.moveRelative(velocity, deltaPosition);
    }
    int getPosition() const override {
        deliver();
        return motor_.getPosition();
    }
    int getBemf() const override {
        deliver();
        return motor_.getBemf();
    }
    void brake() override {
        pending_.clear();
        motor_.brake();
    }
    void off() override {
        pending_.clear();
        motor_.off();
    }

private:
    struct Target {
        int velocity;
        at::EngineClock::time_point due;
    };

    // Applies every target whose time has come, in the order sent.
    void deliver() const {
        const auto now = at::engineClock().now();
        while (!pending_.empty() && pending_.front().due <= now) {
            motor_.setVelocity(pending_.front().velocity);
            pending_.pop_front();
        }
    }

    std::chrono::milliseconds latency_;
    mutable std::deque<Target> pending_;
};

constexpr std::chrono::milliseconds kCommandLatency{20};

// The encoder scale the robot starts with, relative to the true one.
constexpr double kInitialScaleError = 1.05;

// Wheel odometry: the pose dead-reckoned from the two wheels' encoder ticks, each turned into
// radians with its motor's ticks_to_rad as it stands at that moment (so a calibration takes
// effect at once), and the absolute heading from the IMU (here the simulated world's heading,
// which the mock odometry reports). The estimate advances whenever it is read, as a
// co-processor's odometry runs on its own.
class WheelOdometry final : public norl::odometry::IOdometry {
public:
    WheelOdometry(norl::hal::motor::IMotor& left, norl::hal::motor::IMotor& right, double wheelRadius,
                  double trackWidth)
        : left_(left), right_(right), radius_(wheelRadius), track_(trackWidth),
          imu_(platform::mock::core::createMockOdometry(nullptr)) {
        lastLeft_ = left_.getPosition();
        lastRight_ = right_.getPosition();
    }

    void update(double /*dt*/) override { advance(); }
    norl::foundation::Pose getPose() override {
        advance();
        return {static_cast<float>(x_), static_cast<float>(y_), 0.0F, static_cast<float>(getHeading())};
    }
    norl::odometry::DistanceFromOrigin getDistanceFromOrigin() override {
        advance();
        return {x_, y_, std::hypot(x_, y_)};
    }
    double getHeading() override {
        advance();
        return norl::odometry::wrapAngle(theta_);
    }
    double getHeadingError(double targetHeadingRad) override {
        return norl::odometry::wrapAngle(targetHeadingRad - getHeading());
    }
    double getAbsoluteHeading() override { return imu_->getAbsoluteHeading(); }
    double getPathLength() override {
        advance();
        return path_;
    }
    void reset() override {
        advance();
        x_ = y_ = theta_ = 0.0;
    }

private:
    void advance() {
        const int left = left_.getPosition();
        const int right = right_.getPosition();
        const double dl = static_cast<double>(left - lastLeft_) * left_.getCalibration().ticks_to_rad * radius_;
        const double dr = static_cast<double>(right - lastRight_) * right_.getCalibration().ticks_to_rad * radius_;
        lastLeft_ = left;
        lastRight_ = right;
        const double ds = (dl + dr) / 2.0;
        const double dtheta = (dr - dl) / track_;
        const double mid = theta_ + dtheta / 2.0;
        x_ += ds * std::cos(mid);
        y_ += ds * std::sin(mid);
        theta_ += dtheta;
        path_ += std::fabs(ds);
    }

    norl::hal::motor::IMotor& left_;
    norl::hal::motor::IMotor& right_;
    double radius_;
    double track_;
    std::shared_ptr<norl::odometry::IOdometry> imu_;
    int lastLeft_ = 0;
    int lastRight_ = 0;
    double x_ = 0.0;
    double y_ = 0.0;
    double theta_ = 0.0;
    double path_ = 0.0;
};

// The drive's velocity loops before tuning: a weak proportional loop with unit feed-forward.
norl::drive::ChassisVelocityControlConfig startingGains() {
    norl::drive::ChassisVelocityControlConfig gains;
    gains.vx = {{0.5, 0.0, 0.0}, {0.0, 1.0, 0.0}};
    gains.vy = gains.vx;
    gains.wz = gains.vx;
    return gains;
}

// Simulated and real time at the start of each phase, taken from the confirm callback.
class PhaseTimer {
public:
    explicit PhaseTimer(at::SimulatedClock* sim) : sim_(sim) {}

    void start(const std::string& key) { marks_.push_back({key, simNow(), RealClock::now()}); }
    void finish() { end_ = {"", simNow(), RealClock::now()}; }

    void print() const {
        std::printf("\n%-22s %12s %12s %10s\n", "phase", "robot s", "real s", "ratio");
        for (std::size_t i = 0; i < marks_.size(); ++i) {
            const Mark& next = i + 1 < marks_.size() ? marks_[i + 1] : end_;
            printRow(marks_[i].key, next.sim - marks_[i].sim, seconds(next.real - marks_[i].real));
        }
        if (!marks_.empty()) {
            printRow("total", end_.sim - marks_.front().sim, seconds(end_.real - marks_.front().real));
        }
    }

    double simTotal() const { return marks_.empty() ? 0.0 : end_.sim - marks_.front().sim; }
    double realTotal() const { return marks_.empty() ? 0.0 : seconds(end_.real - marks_.front().real); }

private:
    struct Mark {
        std::string key;
        double sim;
        RealClock::time_point real;
    };

    static double seconds(RealClock::duration d) { return std::chrono::duration<double>(d).count(); }
    static void printRow(const std::string& key, double sim, double real) {
        // A phase that took no time (it only computes) has no ratio.
        if (sim < 0.005 || real <= 0.0) {
            std::printf("%-22s %12.2f %12.3f %10s\n", key.c_str(), sim, real, "-");
        } else {
            std::printf("%-22s %12.2f %12.3f %9.0fx\n", key.c_str(), sim, real, sim / real);
        }
    }
    double simNow() const {
        if (sim_ != nullptr) {
            return std::chrono::duration<double>(sim_->elapsed()).count();
        }
        return seconds(RealClock::now().time_since_epoch());
    }

    at::SimulatedClock* sim_;
    std::vector<Mark> marks_;
    Mark end_{};
};

// In real time the world moves on whenever something reads it; between readings (a tuner
// sleeping with the wheels turning) this thread keeps it moving every 2 ms.
class RealTimeTicker {
public:
    RealTimeTicker()
        : thread_([this] {
              while (!stop_.load()) {
                  MockPlatform::instance().autoTickIfEnabled();
                  std::this_thread::sleep_for(std::chrono::milliseconds(2));
              }
          }) {}
    ~RealTimeTicker() {
        stop_.store(true);
        thread_.join();
    }
    RealTimeTicker(const RealTimeTicker&) = delete;
    RealTimeTicker& operator=(const RealTimeTicker&) = delete;

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// How far a motor's encoder scale is off the true one, in percent.
double scaleErrorPct(const norl::hal::motor::IMotor& motor, double trueScale) {
    return (motor.getCalibration().ticks_to_rad / trueScale - 1.0) * 100.0;
}

void printResult(const at::AutoTuneResult& r, const at::AutoTuneConfig& cfg,
                 const norl::motion::UnifiedMotionPidConfig& motion, const norl::drive::Drive& drive,
                 const norl::hal::motor::IMotor& wheel, double trueScale, double scaleErrorBefore) {
    std::printf("\n== velocity filter (ran: %s)\n", r.vel_lpf_ran ? "yes" : "no");
    for (const auto& [port, v] : r.vel_lpf) {
        std::printf("  motor %d: vel_lpf_alpha %.2f -> %.2f (score %.4f, applied %s)\n", port, v.initial_alpha,
                    v.tuned_alpha, v.min_score, v.applied ? "yes" : "no");
    }
    std::printf("== static friction (ran: %s)\n", r.static_friction_ran ? "yes" : "no");
    for (const auto& [port, s] : r.static_friction) {
        std::printf("  motor %d: breakaway at %d %% forward, %d %% backward (average %d %%, measured %s)\n", port,
                    s.ks_positive_pct, s.ks_negative_pct, s.ks_avg_pct, s.measured ? "yes" : "no");
    }
    std::printf("== firmware velocity PID (ran: %s)\n", r.firmware_pid_ran ? "yes" : "no");
    for (const auto& [port, f] : r.firmware_pid) {
        std::printf("  motor %d: plant %s Ks=%.3f Tu=%.3f s Tg=%.3f s; kp=%.3f ki=%.3f kd=%.3f; ISE %.1f -> %.1f (%s)\n",
                    port, f.plant.method.c_str(), f.plant.Ks, f.plant.Tu, f.plant.Tg, f.kp, f.ki, f.kd, f.baseline_ise,
                    f.tuned_ise, f.accepted ? "accepted" : "rejected");
    }
    if (r.firmware_pid_ran) {
        std::printf("  tuned gains are accepted where they lower the ISE by more than %g %% of the baseline\n",
                    cfg.firmware_pid_cfg.min_ise_improvement * 100.0);
    }
    const at::EncoderCalResult& e = r.encoder_cal;
    std::printf("== encoder calibration (ran: %s)\n", r.encoder_cal_ran ? "yes" : "no");
    if (e.success) {
        std::printf("  IMU turned %.3f rad, the wheel odometry %.3f rad (%+.2f %%): scale %.5f, ticks_to_rad %.7f / %.7f\n",
                    e.imu_total_angle_rad, e.odom_total_angle_rad,
                    (e.odom_total_angle_rad / e.imu_total_angle_rad - 1.0) * 100.0, e.scale_factors[0],
                    e.ticks_to_rad[0], e.ticks_to_rad[1]);
        std::printf("  encoder scale error: %+.2f %% before, %+.3f %% after calibration\n",
                    scaleErrorBefore, scaleErrorPct(wheel, trueScale));
    } else if (r.encoder_cal_ran) {
        std::printf("  failed: %s\n", e.failure_reason.c_str());
    }
    std::printf("== drive characterisation (ran: %s)\n", r.characterize_ran ? "yes" : "no");
    if (r.characterize_ran) {
        std::printf("  top speeds are the median of each run's fastest 20 %% of samples: the wheel approaches its\n"
                    "  top speed exponentially and the sampled speed keeps moving by more than the plateau test\n"
                    "  allows, so every trial warns \"No velocity plateau detected\" and takes that median\n");
    }
    for (const auto& [axis, a] : r.characterize) {
        const char* unit = axis == "angular" ? "rad" : "m";
        std::printf("  %-8s top speed %.3f %s/s, acceleration %.2f %s/s^2, deceleration %.2f %s/s^2\n", axis.c_str(),
                    a.max_velocity, unit, a.acceleration, unit, a.deceleration, unit);
    }
    std::printf("== chassis velocity loops (ran: %s)\n", r.velocity_ran ? "yes" : "no");
    for (const auto& [axis, v] : r.velocity) {
        std::printf("  %-3s plant %s Ks=%.3f Tu=%.3f s Tg=%.3f s; kp=%.3f ki=%.3f kd=%.4f; ISE %.5f -> %.5f (%s)\n",
                    axis.c_str(), v.plant.method.c_str(), v.plant.Ks, v.plant.Tu, v.plant.Tg, v.pid.kp, v.pid.ki,
                    v.pid.kd, v.baseline_ise, v.tuned_ise, v.accepted ? "accepted" : "kept the old gains");
    }
    const auto printGains = [](const char* label, const norl::drive::ChassisVelocityControlConfig& g) {
        std::printf("  %s: vx kp=%.3f ki=%.3f kd=%.4f, wz kp=%.3f ki=%.3f kd=%.4f\n", label, g.vx.pid.kp,
                    g.vx.pid.ki, g.vx.pid.kd, g.wz.pid.kp, g.wz.pid.ki, g.wz.pid.kd);
    };
    printGains("drive before", startingGains());
    printGains("drive now", drive.getVelocityControlConfig());
    std::printf("== motion PIDs (ran: %s)\n", r.motion_ran ? "yes" : "no");
    for (const auto& [param, m] : r.motion) {
        std::printf("  %-8s kp %.3f -> %.3f, kd %.3f -> %.3f, score %.3f -> %.3f after %d iterations\n",
                    param.c_str(), m.initial_kp, m.final_kp, m.initial_kd, m.final_kd, m.initial_score,
                    m.final_score, m.iterations);
    }
    std::printf("== motion tolerances (ran: %s)\n", r.tolerances_ran ? "yes" : "no");
    std::printf("  distance %.4f m (%s), heading %.4f rad (%s)\n", motion.distance_tolerance_m,
                r.tolerances.distance_updated ? "derived" : "unchanged", motion.heading_tolerance_rad,
                r.tolerances.angle_updated ? "derived" : "unchanged");
}

void writeStepCsv(const std::filesystem::path& path, const at::StepResponseData& data) {
    std::ofstream out(path);
    out << "t,commanded,measured\n";
    for (std::size_t i = 0; i < data.times.size(); ++i) {
        out << data.times[i] << ',' << data.commanded[i] << ',' << data.measured[i] << '\n';
    }
}

// Replays the velocity tuner's step response of each tuned axis with the gains the drive had
// before tuning and with the tuned ones, so the two can be drawn side by side.
void recordVelocitySteps(norl::drive::Drive& drive, norl::odometry::IOdometry& odometry,
                         const at::AutoTuneResult& result, const at::AutoTuneConfig& cfg,
                         const norl::drive::ChassisVelocityControlConfig& before, const std::filesystem::path& dir) {
    const at::VelocityTuner tuner(drive, odometry);
    const norl::drive::ChassisVelocityControlConfig tuned = drive.getVelocityControlConfig();
    static const std::map<std::string, std::string> measuredAxis = {{"vx", "forward"}, {"wz", "angular"}};
    for (const auto& [axis, source] : measuredAxis) {
        const auto top = result.characterize.find(source);
        if (result.velocity.count(axis) == 0 || top == result.characterize.end()) {
            continue;
        }
        const double command = top->second.max_velocity * cfg.velocity_cfg.step_command_frac;
        for (const auto& [label, gains] : {std::pair{"before", before}, std::pair{"after", tuned}}) {
            drive.setVelocityControlConfig(gains);
            drive.resetVelocityControllers();
            writeStepCsv(dir / ("velocity_step_" + axis + "_" + label + ".csv"),
                         tuner.runStepResponse(axis, command, cfg.velocity_cfg.step_duration_s,
                                               cfg.velocity_cfg.sample_hz));
        }
    }
    drive.setVelocityControlConfig(tuned);
    drive.resetVelocityControllers();
}

// One closed-loop firmware step response per tuned motor, at the tuner's validation target.
void recordFirmwareSteps(norl::drive::Drive& drive, const at::AutoTuneResult& result, const at::AutoTuneConfig& cfg,
                         const std::filesystem::path& dir) {
    const std::vector<norl::hal::motor::IMotor*> motors = drive.getKinematics().getMotors();
    const at::FirmwarePidTuner tuner(motors, &drive.getImu());
    for (norl::hal::motor::IMotor* motor : motors) {
        const auto found = result.firmware_pid.find(motor->getPort());
        if (found == result.firmware_pid.end() || found->second.plant.Ks <= 0.0) {
            continue;
        }
        const double target =
            std::round(found->second.plant.Ks * cfg.firmware_pid_cfg.raw_pwm_percent * cfg.firmware_pid_cfg.step_fraction);
        const std::string path = (dir / ("firmware_step_port" + std::to_string(motor->getPort()) + ".csv")).string();
        tuner.runStepResponse(motor, static_cast<int>(target), cfg.firmware_pid_cfg.step_duration_s,
                              cfg.firmware_pid_cfg.sample_hz, path);
    }
}

// A file of a tuning run: what the tuners and this program write, and the plots of them.
bool isRunFile(const std::filesystem::path& path, const char* extension) {
    const std::string name = path.filename().string();
    bool ours = false;
    for (const char* prefix : {"accel_", "decel_", "velocity_step_", "firmware_", "characterize_"}) {
        ours = ours || name.rfind(prefix, 0) == 0;
    }
    return ours && path.extension() == extension;
}

// What went wrong in the tuning: every phase the configuration enabled must have run and
// found what it measures. The tuners' own decisions (gains rejected or kept) are results,
// not failures.
std::vector<std::string> phaseFailures(const at::AutoTuneResult& r, const at::AutoTuneConfig& cfg) {
    std::vector<std::string> failures;
    const auto positive = [](double value) { return std::isfinite(value) && value > 0.0; };
    if (cfg.tune_vel_lpf && !r.vel_lpf_ran) {
        failures.emplace_back("velocity filter: skipped, the back-EMF did not respond");
    }
    if (cfg.tune_static_friction) {
        if (r.static_friction.empty()) {
            failures.emplace_back("static friction: no motor measured");
        }
        for (const auto& [port, s] : r.static_friction) {
            if (!s.measured) {
                failures.push_back(fmt::format("static friction: no breakaway found on motor {}", port));
            }
        }
    }
    if (cfg.tune_firmware_pid) {
        if (!r.firmware_pid_ran) {
            failures.emplace_back("firmware velocity PID: did not run");
        }
        for (const auto& [port, f] : r.firmware_pid) {
            if (!positive(f.plant.Ks)) {
                failures.push_back(fmt::format("firmware velocity PID: no plant identified on motor {}", port));
            }
        }
    }
    if (cfg.tune_encoder_cal && !r.encoder_cal.success) {
        failures.push_back("encoder calibration failed: " + r.encoder_cal.failure_reason);
    }
    if (cfg.tune_characterize) {
        if (r.characterize.empty()) {
            failures.emplace_back("drive characterisation: no axis measured");
        }
        for (const auto& [axis, a] : r.characterize) {
            if (!positive(a.max_velocity) || !positive(a.acceleration) || !positive(a.deceleration)) {
                failures.push_back("drive characterisation: no top speed, acceleration or deceleration on " + axis);
            }
        }
    }
    if (cfg.tune_velocity) {
        if (r.velocity.empty()) {
            failures.emplace_back("chassis velocity loops: no axis tuned");
        }
        for (const auto& [axis, v] : r.velocity) {
            if (!positive(v.plant.Ks)) {
                failures.push_back("chassis velocity loops: no plant identified on " + axis);
            }
        }
    }
    if (cfg.tune_motion) {
        if (r.motion.empty()) {
            failures.emplace_back("motion PIDs: no parameter tuned");
        }
        for (const auto& [param, m] : r.motion) {
            if (!std::isfinite(m.final_score)) {
                failures.push_back("motion PIDs: no finite score for " + param);
            }
        }
    }
    if (cfg.tune_tolerances && !r.tolerances_ran) {
        failures.emplace_back("motion tolerances: did not run");
    }
    return failures;
}

int run(const Options& options) {
    norl::map::WorldMap table;
    table.loadFtmap(options.mapPath);
    std::filesystem::create_directories(options.outDir);
    // Files of an earlier run would be drawn as if they were this run's: remove those (and
    // only those) this program and the plotting script write.
    for (const auto& entry : std::filesystem::directory_iterator(options.outDir)) {
        if (entry.is_regular_file() && (isRunFile(entry.path(), ".csv") || isRunFile(entry.path(), ".png"))) {
            std::filesystem::remove(entry.path());
        }
    }
    const std::string outDir = std::filesystem::absolute(options.outDir).string();
    setenv("NORL_AUTOTUNE_CSV", outDir.c_str(), 1);

    MockPlatform& mock = MockPlatform::instance();
    const norl::sim::RobotConfig robot;
    const norl::sim::Pose2D centre{table.tableWidthCm / 2.0F, table.tableHeightCm / 2.0F, 0.0F};
    mock.configureSim(robot, frictionAndNoise(), table, centre);
    std::printf("table %.0f x %.0f cm; robot at (%.0f, %.0f) cm; wheels with stiction, drag and back-EMF noise\n",
                table.tableWidthCm, table.tableHeightCm, centre.x, centre.y);

    // On the simulated clock every wait of the tuners steps the world; in real time the
    // world follows the platform's own clock.
    std::unique_ptr<at::SimulatedClock> sim;
    std::unique_ptr<at::ScopedEngineClock> scope;
    std::unique_ptr<RealTimeTicker> ticker;
    if (options.realTime) {
        mock.setAutoTickEnabled(true);
        ticker = std::make_unique<RealTimeTicker>();
        std::printf("running in real time\n");
    } else {
        sim = std::make_unique<at::SimulatedClock>();
        scope = std::make_unique<at::ScopedEngineClock>(*sim);
        std::printf("running on the simulated clock\n");
    }

    norl::hal::motor::Motor leftMotor(0, false, {});
    norl::hal::motor::Motor rightMotor(1, false, {});
    // The encoder scale the robot believes in starts off by a known factor.
    const double trueScale = static_cast<double>(frictionAndNoise().radPerTick);
    for (norl::hal::motor::Motor* motor : {&leftMotor, &rightMotor}) {
        norl::foundation::MotorCalibration calibration = motor->getCalibration();
        calibration.ticks_to_rad = trueScale * kInitialScaleError;
        motor->setCalibration(calibration);
    }
    const double scaleErrorBefore = scaleErrorPct(leftMotor, trueScale);
    std::printf("encoder scale: ticks_to_rad %.7f, %+.2f %% off the wheels' true %.7f\n",
                leftMotor.getCalibration().ticks_to_rad, scaleErrorBefore, trueScale);
    HallWatch watch(table, robot);
    CurrentMotor leftWheel(leftMotor, watch);
    CurrentMotor rightWheel(rightMotor, watch);
    LaggingMotor left(leftWheel, kCommandLatency);
    LaggingMotor right(rightWheel, kCommandLatency);
    norl::hal::imu::IMU imu;
    const norl::drive::ChassisVelocityControlConfig before = startingGains();
    norl::drive::Drive drive(std::make_unique<norl::kinematics::differential::DifferentialKinematics>(
                                 &left, &right, robot.trackWidthM, robot.wheelRadiusM),
                             before, imu);
    WheelOdometry odometry(leftWheel, rightWheel, robot.wheelRadiusM, robot.trackWidthM);
    norl::motion::UnifiedMotionPidConfig motion;

    at::AutoTuneConfig cfg;
    cfg.tune_firmware_pid = options.firmwarePid;
    cfg.firmware_pid_cfg.csv_dir = outDir;
    // The encoder calibration spins on the drive's starting loops, which are not tuned yet:
    // against the wheels' friction they turn at about 60 % of a 1 rad/s command, and the
    // calibrator gives up after 1.5 times the nominal time of its 4 pi. At 2 rad/s friction
    // takes a smaller share and the spin completes in time.
    cfg.encoder_cal_cfg.angular_velocity_rad_s = 2.0;

    at::AutoTuner tuner(drive, odometry, motion);
    PhaseTimer timer(sim.get());
    tuner.setConfirmCallback([&timer, &watch](const std::string& key) {
        timer.start(key);
        watch.startPhase(key);
        std::printf("phase %s ...\n", key.c_str());
        std::fflush(stdout);
    });
    logging::start_capture();
    const at::AutoTuneResult result = tuner.tuneAll(cfg);
    timer.finish();
    std::size_t implausible = 0;
    for (const logging::Record& record : logging::captured()) {
        implausible += record.text.find("implausible delta") != std::string::npos ? 1U : 0U;
    }
    logging::stop_capture();
    logging::clear_captured();

    printResult(result, cfg, motion, drive, leftMotor, trueScale, scaleErrorBefore);
    timer.print();
    std::printf("\nwhole tuning: %.1f s of robot time in %.2f s of real time (%.0f times real time)\n",
                timer.simTotal(), timer.realTotal(), timer.realTotal() > 0 ? timer.simTotal() / timer.realTotal() : 0.0);
    std::printf("on the %s clock: motion starting scores", options.realTime ? "real" : "simulated");
    for (const auto& [param, m] : result.motion) {
        std::printf(" %s %.3f", param.c_str(), m.initial_score);
    }
    std::printf(", final scores");
    for (const auto& [param, m] : result.motion) {
        std::printf(" %s %.3f", param.c_str(), m.final_score);
    }
    std::printf("; %zu implausible encoder-delta warnings\n", implausible);

    watch.startPhase("the step-response recordings");
    recordVelocitySteps(drive, odometry, result, cfg, before, options.outDir);
    if (cfg.tune_firmware_pid) {
        recordFirmwareSteps(drive, result, cfg, options.outDir);
    }
    drive.hardStop();
    ticker.reset();
    scope.reset();
    sim.reset();
    mock.setAutoTickEnabled(false);
    mock.detachSim();

    std::printf("CSV files in %s:\n", outDir.c_str());
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(options.outDir)) {
        if (isRunFile(entry.path(), ".csv")) {
            names.push_back(entry.path().filename().string());
        }
    }
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        std::printf("  %s\n", name.c_str());
    }

    std::vector<std::string> failures = phaseFailures(result, cfg);
    std::printf("walls: the robot's centre came within %.2f m of a wall (during %s)\n", watch.closestCm() / 100.0F,
                watch.closestPhase().c_str());
    if (const std::optional<HallWatch::Touch>& touch = watch.touch()) {
        failures.push_back(fmt::format("the robot touched a wall during {}, at ({:.0f}, {:.0f}) cm", touch->phase,
                                       touch->pose.x, touch->pose.y));
    }
    if (!failures.empty()) {
        std::fflush(stdout);
        for (const std::string& failure : failures) {
            std::fprintf(stderr, "tune_robot: FAILED: %s\n", failure.c_str());
        }
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::optional<Options> options = parseArgs(argc, argv);
    if (!options) {
        std::fprintf(stderr, "usage: %s <table-map file> <output folder> [--real-time] [--firmware-pid]\n", argv[0]);
        return 2;
    }
    // The tuners narrate every step at info level; unless asked otherwise, show warnings only.
    if (std::getenv("TAVRIN_LOG_LEVEL") == nullptr) {
        logging::set_threshold(logging::Level::warn);
    }
    try {
        return run(*options);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tune_robot: %s\n", e.what());
        return 1;
    }
}
