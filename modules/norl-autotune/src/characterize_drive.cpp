/*
 * Measures, for each named chassis axis, the top speed, acceleration and deceleration the drive
 * reaches under a fixed raw power command. DriveCharacterizer::characterize walks the axes, and
 * characterizeAxis runs the configured trials. Each trial resets odometry, applies power, samples
 * the run-up with samplePhase until the speed levels off or the timeout passes, then brakes and
 * samples the run-down. computeVelocities then recomputes the speeds, and topSpeed, accelerationOf
 * and decelerationOf reduce each trial to one result; the axis result is the median over the
 * trials that reached a positive speed. planSampling refuses unusable settings before anything
 * moves, and checkCharacterizeConfig exposes that check on its own.
 */
#include "norl-autotune/src/characterize_drive.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <string_view>

#include "foundation/logging.hpp"
#include "norl-autotune/src/engine_clock.hpp"
#include "norl-autotune/src/regular_file.hpp"
#include "norl-autotune/src/sampling.hpp"

namespace norl::autotune {

namespace {

constexpr std::string_view kSource = "modules/norl-autotune/src/characterize_drive";

// One reading of the axis position; vel is filled by samplePhase's stop rule while sampling and is
// overwritten by computeVelocities afterwards.
struct Sample {
    double t;
    double pos;
    double vel;
};
using Samples = std::vector<Sample>;

// direction is the unit chassis command handed to applyPowerCommand; angular makes AxisPosition
// unwrap the heading, and lateral picks the lateral distance component.
struct Axis {
    foundation::ChassisVelocity direction;
    bool angular;
    bool lateral;
};

// For any name other than the three known ones, axis is left untouched and false is returned;
// characterizeAxis turns that into an empty result without moving.
bool lookupAxis(const std::string& name, Axis& axis) {
    if (name == "forward") {
        axis = {{1.0, 0.0, 0.0}, false, false};
    } else if (name == "lateral") {
        axis = {{0.0, 1.0, 0.0}, false, true};
    } else if (name == "angular") {
        axis = {{0.0, 0.0, 1.0}, true, false};
    } else {
        return false;
    }
    return true;
}

const char* velocityUnit(bool angular) { return angular ? "rad/s" : "m/s"; }
const char* accelerationUnit(bool angular) { return angular ? "rad/s²" : "m/s²"; }

// Takes the values by copy because it sorts them. Example: {3,1,2} sorts to {1,2,3}, mid=1, giving
// 2; {1,2,3,4} gives 0.5*(2+3)=2.5; an empty list gives 0.
double median(std::vector<double> values) {
    if (values.empty()) {
        return 0.0;
    }
    std::sort(values.begin(), values.end());
    const std::size_t mid = values.size() / 2;
    return values.size() % 2 == 1 ? values[mid] : 0.5 * (values[mid - 1] + values[mid]);
}

// Least-squares slope of v over t; 0 when the times do not spread.
double slope(const std::vector<double>& t, const std::vector<double>& v) {
    // Example: t={0,1,2}, v={0,2,4} have means 1 and 2, num=(-1)(-2)+0+(1)(2)=4 and den=2, so the
    // slope is 2.
    const double n = static_cast<double>(t.size());
    double tMean = 0.0;
    double vMean = 0.0;
    for (std::size_t i = 0; i < t.size(); ++i) {
        tMean += t[i];
        vMean += v[i];
    }
    tMean /= n;
    vMean /= n;
    double num = 0.0;
    double den = 0.0;
    for (std::size_t i = 0; i < t.size(); ++i) {
        num += (t[i] - tMean) * (v[i] - vMean);
        den += (t[i] - tMean) * (t[i] - tMean);
    }
    return den <= 1e-12 ? 0.0 : num / den;
}

// Position along one axis; the angular position accumulates the heading changes so that
// it does not wrap.
class AxisPosition {
public:
    AxisPosition(odometry::IOdometry& odometry, const Axis& axis) : odometry_(odometry), axis_(axis) {}

    // Called right after the power command, so the first angular read returns the turn since that
    // moment and not the absolute heading.
    void startAngle() {
        previousHeading_ = odometry_.getHeading();
        accumulated_ = 0.0;
    }

    double read() {
        if (axis_.angular) {
            const double h = odometry_.getHeading();
            // The difference is taken the short way round: previous 3.1 and h=-3.1 give d=-6.2,
            // then d≈0.083, so the accumulated angle keeps rising past pi.
            double d = h - previousHeading_;
            if (d > 3.14159265358979) {
                d -= 6.28318530717958;
            } else if (d < -3.14159265358979) {
                d += 6.28318530717958;
            }
            accumulated_ += d;
            previousHeading_ = h;
            return accumulated_;
        }
        // Linear axes read straight from the odometry origin, which characterizeAxis resets before
        // every trial.
        const auto distance = odometry_.getDistanceFromOrigin();
        return axis_.lateral ? distance.lateral : distance.forward;
    }

private:
    odometry::IOdometry& odometry_;
    Axis axis_;
    double previousHeading_ = 0.0;
    double accumulated_ = 0.0;
};

// Samples one phase for at most `limitS` seconds on absolute deadlines. With the stop rule
// the phase ends once the filtered speed has not grown by more than 1 % for 100 ms.
Samples samplePhase(AxisPosition& position, std::int32_t rate, double limitS, std::size_t reserve, bool stopRule) {
    Samples samples;
    samples.reserve(reserve);
    EngineClock& clock = engineClock();
    const auto start = clock.now();
    // The pacer waits for deadlines counted from start, so one late wake-up does not push back
    // every later sample.
    Pacer pacer(start, samplePeriodUs(rate));
    double estimate = 0.0;
    double peak = 0.0;
    double peakTime = 0.0;
    bool estimating = false;
    std::size_t from = 0;  // the sample the next speed is measured from
    // t is re-read after every wait, so the loop ends before sampling at the first wake-up at or
    // past limitS.
    for (double t = secondsBetween(start, clock.now()); t < limitS; t = secondsBetween(start, clock.now())) {
        const double pos = position.read();
        samples.push_back({t, pos, 0.0});
        if (stopRule && samples.size() >= 2) {
            const Sample& previous = samples[from];
            const double dt = t - previous.t;
            double raw = estimate;
            // A step shorter than shortestMeasuredStep (right after a late wake-up) is measured
            // together with the next one.
            if (dt >= shortestMeasuredStep(rate)) {
                raw = (pos - previous.pos) / dt;
                from = samples.size() - 1;
            }
            // The first measured speed seeds both the filter and the peak, so the filter does not
            // climb up from zero; on this pass the blend below leaves it unchanged.
            if (!estimating) {
                estimating = true;
                peak = std::fabs(raw);
                peakTime = t;
                estimate = raw;
            }
            estimate = 0.3 * raw + 0.7 * estimate;
            samples.back().vel = estimate;
            // The peak only moves when the estimate beats it by more than 1 %, so slow creeping
            // does not keep resetting peakTime.
            if (std::fabs(estimate) > 1.01 * peak) {
                peak = std::fabs(estimate);
                peakTime = t;
            }
            // The 0.005 floor keeps a robot that is not moving from stopping early. Example: peak
            // 0.5 set at t=1.0 and the estimate stays between 0.35 and 0.505, so sampling ends at
            // the first sample with t at or past 1.1.
            if (std::fabs(estimate) >= 0.7 * peak && peak > 0.005 && t - peakTime >= 0.1) {
                break;
            }
        }
        pacer.wait();
    }
    return samples;
}

// Replaces the sampled velocities by an exponentially filtered finite difference, each over
// at least `minStep` seconds.
void computeVelocities(Samples& samples, double minStep) {
    // With fewer than two samples, every vel is left as it was.
    if (samples.size() < 2) {
        return;
    }
    const double dt0 = samples[1].t - samples[0].t;
    // A first step shorter than minStep starts the filter at 0 rather than at a noisy quotient of
    // a tiny interval.
    double v = dt0 >= minStep ? (samples[1].pos - samples[0].pos) / dt0 : 0.0;
    samples[0].vel = v;
    std::size_t from = 0;
    for (std::size_t k = 1; k < samples.size(); ++k) {
        // The difference spans back to the last sample used, so short steps are merged until
        // minStep is covered; between those samples the last filtered value is repeated.
        const double dt = samples[k].t - samples[from].t;
        if (dt >= minStep) {
            v = 0.7 * v + 0.3 * (samples[k].pos - samples[from].pos) / dt;
            from = k;
        }
        samples[k].vel = v;
    }
}

// Top speed: the median over a plateau of 20 settled samples and everything after it, or,
// without a plateau, the median of the fastest fifth of the samples.
double topSpeed(const Samples& run) {
    const std::size_t n = run.size();
    double peak = 0.0;
    for (const Sample& s : run) {
        peak = std::max(peak, std::fabs(s.vel));
    }
    // The plateau search needs at least 22 samples; shorter runs go straight to the fallback
    // below.
    if (n >= 22) {
        // A settled sample is at least 70 % of the peak (and above 0.005) and changes by less than
        // 0.005 per second against the previous sample; samples with almost equal times are
        // skipped without breaking the streak.
        const double threshold = std::max(0.7 * peak, 0.005);
        int length = 0;
        for (std::size_t k = 2; k < n; ++k) {
            const double dt = run[k].t - run[k - 1].t;
            if (dt < 1e-6) {
                continue;
            }
            if (std::fabs(run[k].vel) >= threshold && std::fabs(run[k].vel - run[k - 1].vel) / dt < 0.005) {
                // On the 20th settled sample in a row, the plateau runs from the first of those 20
                // (k-19) to the end of the run, later unsettled samples included.
                if (++length == 20) {
                    std::vector<double> plateau;
                    for (std::size_t j = k - 19; j < n; ++j) {
                        plateau.push_back(std::fabs(run[j].vel));
                    }
                    return median(std::move(plateau));
                }
            } else {
                length = 0;
            }
        }
    }
    // Only samples faster than 0.005 count. With 10 of them, first=floor(8)=8 and the median of
    // the two fastest is returned; with none, median returns 0 and the trial is treated as failed.
    std::vector<double> moving;
    for (const Sample& s : run) {
        if (std::fabs(s.vel) > 0.005) {
            moving.push_back(std::fabs(s.vel));
        }
    }
    std::sort(moving.begin(), moving.end());
    const auto first = static_cast<std::ptrdiff_t>(std::floor(0.8 * static_cast<double>(moving.size())));
    const double top = median(std::vector<double>(moving.begin() + first, moving.end()));
    logging::warn(kSource, "    No velocity plateau detected — using top-window median ({:.4f}) instead of max ({:.4f})",
                  top, peak);
    return top;
}

// Slope of the run-up between 10 % and 90 % of the top speed.
double accelerationOf(const Samples& run, double maxVelocity) {
    if (maxVelocity < 0.005) {
        return 0.0;
    }
    std::vector<double> t;
    std::vector<double> v;
    for (const Sample& s : run) {
        const double speed = std::fabs(s.vel);
        // Collection stops at the first sample reaching 90 %, so only the first rise is fitted and
        // not dips after the plateau.
        if (speed >= 0.9 * maxVelocity) {
            break;
        }
        if (speed >= 0.1 * maxVelocity) {
            t.push_back(s.t);
            v.push_back(speed);
        }
    }
    if (t.size() >= 3) {
        return slope(t, v);
    }
    // With fewer than three points in the window (a very steep rise), the top speed is divided by
    // the time of the fastest sample: 0.6 m/s first reached at 0.3 s gives 2 m/s².
    double fastest = -1.0;
    double fastestTime = 0.0;
    for (const Sample& s : run) {
        if (std::fabs(s.vel) > fastest) {
            fastest = std::fabs(s.vel);
            fastestTime = s.t;
        }
    }
    return fastestTime > 1e-6 ? maxVelocity / fastestTime : 0.0;
}

// Slope of the run-down between 90 % and 10 % of the top speed, as a positive number.
double decelerationOf(const Samples& down, double maxVelocity) {
    if (maxVelocity < 0.005 || down.size() < 3) {
        return 0.0;
    }
    std::vector<double> t;
    std::vector<double> v;
    for (const Sample& s : down) {
        const double speed = std::fabs(s.vel);
        // Unlike the run-up, every sample in the band counts, wherever it lies in the run-down.
        if (speed >= 0.1 * maxVelocity && speed <= 0.9 * maxVelocity) {
            t.push_back(s.t);
            v.push_back(speed);
        }
    }
    if (t.size() < 3) {
        logging::warn(kSource, "    Decel: only {} samples in [10%,90%] window (peak={:.4f}); cannot fit", t.size(),
                      maxVelocity);
        return 0.0;
    }
    // The run-down speed falls, so the fitted slope is negative and is flipped to report a
    // positive rate.
    return -slope(t, v);
}

// Writes one phase's samples. A path that cannot be opened as a regular file is skipped
// without a word; a file that could not be written whole is reported. True when written.
bool writeCsv(const std::string& path, const Samples& samples) {
    // The whole CSV is built in memory first so it is handed to writeRegularFile in one call.
    std::ostringstream out;
    out << "t,pos,vel\n";
    for (const Sample& s : samples) {
        out << s.t << ',' << s.pos << ',' << s.vel << '\n';
    }
    const FileWrite written = writeRegularFile(path, out.str());
    if (written.opened && !written.ok()) {
        logging::warn(kSource, "    Could not write CSV: {} ({})", path, written.failure);
    }
    return written.ok();
}

void writeCsvFiles(const std::string& axis, const Samples& run, const Samples& down) {
    // Nothing is written unless NORL_AUTOTUNE_CSV is set; its value is used as the directory
    // prefix as given.
    const char* dir = std::getenv("NORL_AUTOTUNE_CSV");
    if (dir == nullptr) {
        return;
    }
    const std::string decelPath = std::string(dir) + "/decel_" + axis + ".csv";
    // Only the run-down file's success is logged; the run-up file is written silently apart from
    // the failure warning in writeCsv.
    if (writeCsv(decelPath, down)) {
        logging::info(kSource, "    Decel CSV written: {} ({} samples)", decelPath, down.size());
    }
    writeCsv(std::string(dir) + "/accel_" + axis + ".csv", run);
}

// What a configuration asks of the sampler: the rate (at least 1 Hz) and the room to reserve
// for each phase. Settings that cannot be run are refused here, before anything moves.
struct SamplingPlan {
    std::int32_t rate;
    std::size_t runReserve;
    std::size_t downReserve;
};

SamplingPlan planSampling(const CharacterizeConfig& cfg) {
    // Zero trials passes here and ends in the "All 0 trials failed" warning with an empty result.
    if (cfg.trials < 0) {
        throw std::invalid_argument(fmt::format("trials must not be negative (got {})", cfg.trials));
    }
    // The trials' results are kept until their median is taken: as many as fit a recording.
    constexpr std::size_t kMaxTrials = kMaxRecordingBytes / sizeof(AxisResult);
    // This bound also limits the trials vector that characterizeAxis allocates up front.
    if (static_cast<std::size_t>(cfg.trials) > kMaxTrials) {
        throw std::invalid_argument(
            fmt::format("trials must be a count whose results can be recorded (got {}; at most {})", cfg.trials, kMaxTrials));
    }
    // A sample rate of zero or below is raised to 1 Hz rather than refused.
    const std::int32_t rate = std::max<std::int32_t>(cfg.sample_hz, 1);
    return {rate, reservedSampleCount(rate, cfg.accel_timeout, sizeof(Sample), "accel_timeout"),
            reservedSampleCount(rate, cfg.decel_timeout, sizeof(Sample), "decel_timeout")};
}

}  // namespace

// Runs the same planning as a real characterisation and drops the plan, so a refused setting
// throws the same error before any motor moves.
void checkCharacterizeConfig(const CharacterizeConfig& cfg) { planSampling(cfg); }

void DriveCharacterizer::brakeMotors() const { autotune::brakeMotors(drive_.getKinematics().getMotors()); }

AxisResult DriveCharacterizer::characterizeAxis(const std::string& axisName, const CharacterizeConfig& cfg) const {
    const SamplingPlan plan = planSampling(cfg);
    Axis axis;
    if (!lookupAxis(axisName, axis)) {
        logging::warn(kSource, "Unknown axis '{}' — skipping", axisName);
        return {};
    }
    const char* vUnit = velocityUnit(axis.angular);
    const char* aUnit = accelerationUnit(axis.angular);

    logging::info(kSource, "--- {} axis ---", axisName);
    // A trial that fails keeps its default result and is filtered out below by its zero top speed.
    std::vector<AxisResult> trials(static_cast<std::size_t>(cfg.trials));
    // If anything throws inside the trials, the wheels are braked before the error leaves.
    StopOnError brakeOnError([this] { brakeMotors(); });
    for (std::int32_t i = 1; i <= cfg.trials; ++i) {
        AxisResult& trial = trials[static_cast<std::size_t>(i - 1)];
        logging::info(kSource, "  [{}] Trial {}/{} (power={}%)", axisName, i, cfg.trials, cfg.power_percent);
        // The reset and the 50 ms pause come before the power command, so each trial measures from
        // a fresh origin.
        odometry_.reset();
        sleepMs(50);

        drive_.getKinematics().applyPowerCommand(axis.direction, cfg.power_percent);
        AxisPosition position(odometry_, axis);
        if (axis.angular) {
            position.startAngle();
        }
        Samples run = samplePhase(position, plan.rate, cfg.accel_timeout, plan.runReserve, true);
        // The same AxisPosition keeps sampling after braking, so the angular run-down continues
        // from the accumulated angle.
        brakeMotors();
        Samples down = samplePhase(position, plan.rate, cfg.decel_timeout, plan.downReserve, false);

        computeVelocities(run, shortestMeasuredStep(plan.rate));
        // With fewer than 10 run-up samples, the trial keeps its defaults, the run-down is not
        // processed and no CSV is written.
        if (run.size() < 10) {
            logging::warn(kSource, "    Too few samples ({}) in accel phase", run.size());
        } else {
            trial.max_velocity = topSpeed(run);
            trial.acceleration = accelerationOf(run, trial.max_velocity);
            computeVelocities(down, shortestMeasuredStep(plan.rate));
            trial.deceleration = decelerationOf(down, trial.max_velocity);
            writeCsvFiles(axisName, run, down);
        }
        logging::info(kSource, "    max_vel={:.4f} {}, accel={:.4f} {}, decel={:.4f} {}", trial.max_velocity, vUnit,
                      trial.acceleration, aUnit, trial.deceleration, aUnit);
        brakeMotors();
        sleepMs(500);
    }

    std::vector<double> velocities;
    std::vector<double> accelerations;
    std::vector<double> decelerations;
    for (const AxisResult& trial : trials) {
        // Only trials with a positive top speed feed all three medians, so a successful trial
        // whose acceleration fit gave 0 still counts.
        if (trial.max_velocity > 0.0) {
            velocities.push_back(trial.max_velocity);
            accelerations.push_back(trial.acceleration);
            decelerations.push_back(trial.deceleration);
        }
    }
    if (velocities.empty()) {
        logging::warn(kSource, "  [{}] All {} trials failed", axisName, cfg.trials);
        return {};
    }
    if (velocities.size() > 1) {
        const auto [slowest, fastest] = std::minmax_element(velocities.begin(), velocities.end());
        logging::info(kSource, "  [{}] Median of {} trials (vel spread={:.4f} {})", axisName, velocities.size(),
                      *fastest - *slowest, vUnit);
    }
    // Each median is taken on its own, so the three values may come from different trials.
    return {median(velocities), median(accelerations), median(decelerations)};
}

std::map<std::string, AxisResult> DriveCharacterizer::characterize(const std::vector<std::string>& axes,
                                                                   const CharacterizeConfig& cfg) const {
    checkCharacterizeConfig(cfg);
    logging::info(kSource, "{}", kRule);
    logging::info(kSource, "  DRIVE CHARACTERIZATION (raw motor power)");
    logging::info(kSource, "  Trials: {}, Power: {}%", cfg.trials, cfg.power_percent);
    logging::info(kSource, "{}", kRule);

    std::map<std::string, AxisResult> results;
    // A repeated axis name is characterised again and replaces the earlier entry.
    for (const std::string& axis : axes) {
        results[axis] = characterizeAxis(axis, cfg);
        brakeMotors();
        sleepMs(1000);
    }

    logging::info(kSource, "{}", kRule);
    logging::info(kSource, "  RESULTS");
    logging::info(kSource, "{}", kRule);
    // The map prints the axes in key order, not in the order they were requested.
    for (const auto& [axis, result] : results) {
        // Units are chosen by name, so any name other than "angular" is printed with linear units.
        const bool angular = axis == "angular";
        logging::info(kSource, "  {}: max_vel={:.4f} {}, accel={:.4f} {}, decel={:.4f} {}", axis, result.max_velocity,
                      velocityUnit(angular), result.acceleration, accelerationUnit(angular), result.deceleration,
                      accelerationUnit(angular));
    }
    logging::info(kSource, "{}", kRule);
    return results;
}

}  // namespace norl::autotune
