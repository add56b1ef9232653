/*
 * Tunes the velocity PID that each motor's firmware runs, and records single-motor step responses
 * to CSV. `tune` walks the motors through a fixed sequence. It first makes sure each has prior
 * gains, then runs open-loop raw-PWM trials on all motors together and averages each motor's
 * trials. From the average it identifies a plant and computes CHR gains. It then runs closed-loop
 * validation under the prior gains and under the new ones, and keeps the new gains only where mean
 * ISE drops enough. Per-motor working state lives in `MotorRun` and per-port output in the
 * `results` map, both indexed in the order the motors were selected.
 */
#include "norl-autotune/src/firmware_pid_tune.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "foundation/logging.hpp"
#include "norl-autotune/src/engine_clock.hpp"
#include "norl-autotune/src/regular_file.hpp"
#include "norl-autotune/src/sampling.hpp"
#include "norl-util/saturate.hpp"

namespace norl::autotune {

namespace {

using hal::motor::IMotor;

// Tag passed to every log call in this file.
constexpr const char* kSource = "modules/norl-autotune/src/firmware_pid_tune";
// Written to a motor whose three reported gains are all under 0.01 in magnitude; they then also
// serve as its prior gains to restore.
constexpr float kStarterKp = 0.3F;
constexpr float kStarterKi = 2.0F;
constexpr float kStarterKd = 0.0F;

// Float triple in the argument order of `setFirmwarePidGains`.
struct Gains {
    float kp = 0.0F;
    float ki = 0.0F;
    float kd = 0.0F;
};

// Working state of one motor during a tuning run.
struct MotorRun {
    IMotor* motor = nullptr;
    std::int32_t port = -1;
    // Gains in force before tuning, or the starters; restored whenever the CHR gains are not kept.
    Gains prior;
    Gains chr;
    // Closed-loop BEMF setpoint for validation; stays 0 when the motor is not validated.
    std::int32_t target = 0;
    // Set once CHR gains with positive kp were computed.
    bool tuned = false;
    // Set only when a positive target exists; such motors take part in validation and acceptance.
    bool validate = false;
    // One raw-PWM record per plant trial; `baseline` and `tunedRuns` hold validation records under
    // prior and CHR gains.
    std::vector<StepResponseData> steps;
    std::vector<StepResponseData> baseline;
    std::vector<StepResponseData> tunedRuns;
};

// Entries to reserve for a recording; refuses a duration that cannot be sampled.
std::size_t recordingSize(std::int32_t sample_hz, double duration_s, const char* what) {
    // Each sample appends one double to each of the three lists, hence the per-sample size.
    return reservedSampleCount(sample_hz, duration_s, 3 * sizeof(double), what);
}

// Reserving all three lists up front keeps `push_back` from reallocating while the sampling loop
// runs, as long as the count stays within `n`.
StepResponseData reservedRecord(std::size_t n) {
    StepResponseData data;
    data.times.reserve(n);
    data.commanded.reserve(n);
    data.measured.reserve(n);
    return data;
}

// Samples every motor's back-EMF at `sample_hz` for `duration_s`, recording `commanded[j]`
// as motor j's command. Sends no command.
std::vector<StepResponseData> sampleBemf(const std::vector<IMotor*>& motors, const std::vector<double>& commanded,
                                         std::int32_t sample_hz, double duration_s) {
    // One record per entry, null ones included, so `records[j]` always belongs to `motors[j]`.
    std::vector<StepResponseData> records;
    records.reserve(motors.size());
    for (std::size_t j = 0; j < motors.size(); ++j) {
        records.push_back(reservedRecord(recordingSize(sample_hz, duration_s, "duration_s")));
    }
    EngineClock& clock = engineClock();
    const auto t0 = clock.now();
    double t = secondsBetween(t0, clock.now());
    Pacer pacer(t0, samplePeriodUs(sample_hz));
    // The loop ends on elapsed clock time, not on a sample count, so the number of samples depends
    // on how long the reads and waits take.
    while (t < duration_s) {
        for (std::size_t j = 0; j < motors.size(); ++j) {
            // A null motor records 0.0 so the lists of every record stay aligned in length.
            const double reading = motors[j] != nullptr ? static_cast<double>(motors[j]->getBemf()) : 0.0;
            records[j].times.push_back(t);
            // Precondition: `commanded` has at least as many entries as `motors`.
            records[j].commanded.push_back(commanded[j]);
            records[j].measured.push_back(reading);
        }
        pacer.wait();
        t = secondsBetween(t0, clock.now());
    }
    return records;
}

// Records the same command for every motor; `tune` passes the PWM percent for a plant trial and
// 0.0 for the coast.
std::vector<StepResponseData> recordRawBemf(const std::vector<IMotor*>& motors, std::int32_t sample_hz,
                                            double commanded, double duration_s) {
    return sampleBemf(motors, std::vector<double>(motors.size(), commanded), sample_hz, duration_s);
}

// Sample-by-sample mean of the recordings over their common length.
StepResponseData averageRecords(const std::vector<StepResponseData>& records) {
    StepResponseData avg;
    if (records.empty()) {
        return avg;
    }
    // Truncates to the shortest list in any record, e.g. lengths 1000, 998 and 1001 give 998
    // averaged samples.
    std::size_t n = records.front().times.size();
    for (const StepResponseData& r : records) {
        n = std::min({n, r.times.size(), r.commanded.size(), r.measured.size()});
    }
    const auto count = static_cast<double>(records.size());
    avg.times.assign(n, 0.0);
    avg.commanded.assign(n, 0.0);
    avg.measured.assign(n, 0.0);
    for (const StepResponseData& r : records) {
        for (std::size_t k = 0; k < n; ++k) {
            // Times are averaged too, so `avg.times[k]` is the mean time of sample k across
            // trials.
            avg.times[k] += r.times[k];
            avg.commanded[k] += r.commanded[k];
            avg.measured[k] += r.measured[k];
        }
    }
    for (std::size_t k = 0; k < n; ++k) {
        avg.times[k] /= count;
        avg.commanded[k] /= count;
        avg.measured[k] /= count;
    }
    return avg;
}

// Returns 0.0 when no runs were recorded.
double meanIse(const std::vector<StepResponseData>& runs) {
    if (runs.empty()) {
        return 0.0;
    }
    double sum = 0.0;
    for (const StepResponseData& r : runs) {
        sum += computeIse(r);
    }
    return sum / static_cast<double>(runs.size());
}

void setGains(IMotor& motor, const Gains& g) { motor.setFirmwarePidGains(g.kp, g.ki, g.kd); }

void writeSummary(const std::string& dir, const std::map<std::int32_t, FirmwarePidResult>& results) {
    std::error_code dirError;
    // The directory error is kept only to explain a later open failure; it does not stop the write
    // attempt.
    std::filesystem::create_directories(dir, dirError);
    const std::string path = dir + "/firmware_pid_summary.csv";
    std::ostringstream out;
    out << "port,accepted,plant_method,Ks,Tu,Tg,kp,ki,kd,baseline_ise,tuned_ise\n";
    // One row per result in map order, i.e. ascending port.
    for (const auto& [port, r] : results) {
        out << port << ',' << (r.accepted ? 1 : 0) << ',' << r.plant.method << ',' << r.plant.Ks << ',' << r.plant.Tu
            << ',' << r.plant.Tg << ',' << r.kp << ',' << r.ki << ',' << r.kd << ',' << r.baseline_ise << ','
            << r.tuned_ise << '\n';
    }
    // Failures below are logged rather than raised, so a missing summary leaves the tuning results
    // unchanged.
    const FileWrite written = writeRegularFile(path, out.str());
    if (!written.opened) {
        // A folder that could not be made is the better reason.
        logging::warn(kSource, "[FirmwarePidTuner] could not open summary CSV: {} ({})", path,
                      dirError ? dirError.message() : written.failure);
        return;
    }
    if (!written.ok()) {
        logging::warn(kSource, "[FirmwarePidTuner] could not write summary CSV: {} ({})", path, written.failure);
        return;
    }
    logging::info(kSource, "[FirmwarePidTuner] wrote summary CSV → {}", path);
}

}  // namespace

void checkFirmwarePidConfig(const FirmwarePidConfig& cfg) {
    // The reserved sizes are discarded; these calls exist only for their refusal of unusable
    // durations.
    recordingSize(cfg.sample_hz, cfg.step_duration_s, "step_duration_s");
    recordingSize(cfg.sample_hz, cfg.coast_duration_s, "coast_duration_s");
}

// Closed-loop step of every motor at once: commands each velocity target, samples BEMF, then
// brakes and pauses 300 ms. Targets beyond `motors.size()` are ignored, and an empty motor list
// returns without touching anything.
std::vector<StepResponseData> FirmwarePidTuner::runParallelStepResponse(const std::vector<IMotor*>& motors,
                                                                        const std::vector<std::int32_t>& targets,
                                                                        double duration_s,
                                                                        std::int32_t sample_hz) const {
    if (motors.empty()) {
        return {};
    }
    if (targets.size() < motors.size()) {
        throw std::invalid_argument("runParallelStepResponse: " + std::to_string(targets.size()) + " targets for " +
                                    std::to_string(motors.size()) + " motors");
    }
    // Checked before any motor is commanded, so a bad duration throws with all motors still idle.
    recordingSize(sample_hz, duration_s, "duration_s");
    // Set up before the first command so the braking lambda covers the whole run.
    StopOnError brakeOnError([&motors] { brakeMotors(motors); });
    std::vector<double> commanded;
    commanded.reserve(motors.size());
    for (std::size_t j = 0; j < motors.size(); ++j) {
        // The integer target is stored as the command, so ISE later measures BEMF against it.
        commanded.push_back(static_cast<double>(targets[j]));
    }
    // All commands go out before sampling starts, so the motors start close together and t=0 falls
    // after the last command.
    for (std::size_t j = 0; j < motors.size(); ++j) {
        if (motors[j] != nullptr) {
            motors[j]->setVelocity(targets[j]);
        }
    }
    std::vector<StepResponseData> records = sampleBemf(motors, commanded, sample_hz, duration_s);
    // The explicit brake covers the normal path; the 300 ms pause gives the motors time to stop
    // before the caller starts another trial.
    brakeMotors(motors);
    sleepMs(300);
    return records;
}

// Velocity step of one motor. When `csv_path` is non-empty it also snapshots, at each sample, the
// BEMF and position of every tuner motor and, if present, the IMU, and writes them afterwards as a
// CSV.
StepResponseData FirmwarePidTuner::runStepResponse(IMotor* motor, std::int32_t bemf_target, double duration_s,
                                                   std::int32_t sample_hz, const std::string& csv_path) const {
    if (motor == nullptr) {
        throw std::invalid_argument("runStepResponse: motor is null");
    }
    const std::size_t reserved = recordingSize(sample_hz, duration_s, "duration_s");
    StopOnError brakeOnError([motor] { motor->brake(); });

    struct Row {
        double t;
        std::int32_t target;
        double bemf;
        std::vector<std::int32_t> bemfs;
        std::vector<std::int64_t> positions;
        // Heading, then gyro x/y/z, then accel x/y/z; left at zeros when there is no IMU.
        float imu[7];
    };
    const bool writeCsv = !csv_path.empty();
    std::vector<Row> rows;
    if (writeCsv) {
        rows.reserve(reserved);
    }

    // Command is sent before the clock starts, so the first sample comes slightly after the step.
    motor->setVelocity(bemf_target);
    StepResponseData data = reservedRecord(reserved);
    EngineClock& clock = engineClock();
    const auto t0 = clock.now();
    double t = secondsBetween(t0, clock.now());
    Pacer pacer(t0, samplePeriodUs(sample_hz));
    while (t < duration_s) {
        // This read feeds both the returned data and `this_motor_bemf`; the per-port columns come
        // from separate reads, so they can differ from it even for this motor.
        const double reading = static_cast<double>(motor->getBemf());
        data.times.push_back(t);
        data.commanded.push_back(static_cast<double>(bemf_target));
        data.measured.push_back(reading);
        if (writeCsv) {
            Row row{t, bemf_target, reading, {}, {}, {0, 0, 0, 0, 0, 0, 0}};
            row.bemfs.reserve(motors_.size());
            row.positions.reserve(motors_.size());
            for (IMotor* m : motors_) {
                row.bemfs.push_back(m != nullptr ? m->getBemf() : 0);
                row.positions.push_back(m != nullptr ? m->getPosition() : 0);
            }
            if (imu_ != nullptr) {
                float accel[3] = {0, 0, 0};
                float gyro[3] = {0, 0, 0};
                float mag[3] = {0, 0, 0};
                row.imu[0] = imu_->getHeading();
                // The magnetometer values are read but not stored.
                imu_->read(accel, gyro, mag);
                row.imu[1] = gyro[0];
                row.imu[2] = gyro[1];
                row.imu[3] = gyro[2];
                row.imu[4] = accel[0];
                row.imu[5] = accel[1];
                row.imu[6] = accel[2];
            }
            rows.push_back(std::move(row));
        }
        pacer.wait();
        t = secondsBetween(t0, clock.now());
    }
    // Braking and pausing come before any file work, so CSV writing happens with the motor
    // stopped.
    motor->brake();
    sleepMs(300);

    if (writeCsv && !rows.empty()) {
        const std::filesystem::path parent = std::filesystem::path(csv_path).parent_path();
        if (!parent.empty()) {
            std::error_code ignored;
            // Errors are ignored here; a directory that could not be made shows up as an open
            // failure below.
            std::filesystem::create_directories(parent, ignored);
        }
        std::ostringstream out;
        float kp = 0.0F;
        float ki = 0.0F;
        float kd = 0.0F;
        // Gains as the motor reports them after the run, written into the comment header line.
        motor->getLastFirmwarePidGains(kp, ki, kd);
        const bool hasImu = imu_ != nullptr;
        out << "# motor_port=" << motor->getPort() << " bemf_target=" << bemf_target << " duration_s=" << duration_s
            << " sample_hz=" << sample_hz << " kp_active=" << kp << " ki_active=" << ki << " kd_active=" << kd
            << " has_imu=" << (hasImu ? 1 : 0) << '\n';
        out << "t,target,this_motor_bemf";
        for (IMotor* m : motors_) {
            // A null motor gets port -1 in its column names and zeros in its values.
            const int port = m != nullptr ? m->getPort() : -1;
            out << ",bemf_port" << port << ",pos_port" << port;
        }
        if (hasImu) {
            out << ",imu_heading,imu_gx,imu_gy,imu_gz,imu_ax,imu_ay,imu_az";
        }
        out << '\n';
        for (const Row& row : rows) {
            out << row.t << ',' << row.target << ',' << row.bemf;
            for (std::size_t j = 0; j < row.bemfs.size(); ++j) {
                out << ',' << row.bemfs[j] << ',' << row.positions[j];
            }
            if (hasImu) {
                for (float v : row.imu) {
                    out << ',' << v;
                }
            }
            out << '\n';
        }
        const FileWrite written = writeRegularFile(csv_path, out.str());
        if (!written.opened) {
            logging::warn(kSource, "[FirmwarePidTuner] could not open CSV for writing: {}", csv_path);
            // CSV failures only log; the recorded data is still returned.
            return data;
        }
        if (!written.ok()) {
            logging::warn(kSource, "[FirmwarePidTuner] could not write CSV: {} ({})", csv_path, written.failure);
            return data;
        }
        logging::info(kSource, "[FirmwarePidTuner] wrote CSV ({} samples) → {}", rows.size(), csv_path);
    }
    return data;
}

std::map<std::int32_t, FirmwarePidResult> FirmwarePidTuner::tune(
    const std::map<std::int32_t, std::int32_t>& max_bemf_speeds, const FirmwarePidConfig& cfg) const {
    // Runs before any motor is touched, so a bad duration throws with motors idle and gains
    // unchanged.
    checkFirmwarePidConfig(cfg);
    logging::info(kSource, "{}", kRule);
    logging::info(kSource, "  FIRMWARE PID TUNING (parallel step response)");
    logging::info(kSource, "{}", kRule);

    std::map<std::int32_t, FirmwarePidResult> results;
    std::vector<MotorRun> runs;
    for (IMotor* motor : motors_) {
        if (motor == nullptr) {
            continue;
        }
        const int port = motor->getPort();
        // An empty map selects every non-null motor; otherwise only listed ports. The speed values
        // themselves are never read; validation targets come from the measured response.
        if (!max_bemf_speeds.empty() && max_bemf_speeds.count(port) == 0) {
            logging::warn(kSource, "[FirmwarePidTuner] port={} no max_bemf_speed — skipping", port);
            continue;
        }
        FirmwarePidResult fresh;
        fresh.motor_port = port;
        // Every selected port gets a result entry up front, so rejected motors still appear in the
        // output.
        results[port] = fresh;
        MotorRun run;
        run.motor = motor;
        run.port = port;
        runs.push_back(std::move(run));
    }
    if (runs.empty()) {
        logging::warn(kSource, "[FirmwarePidTuner] no motors with usable max-BEMF speeds");
        return results;
    }
    std::vector<IMotor*> selected;
    selected.reserve(runs.size());
    for (const MotorRun& run : runs) {
        selected.push_back(run.motor);
    }
    // Selection order matches `runs`, which keeps `step[j]` and `records[j]` aligned with
    // `runs[j]` later on.
    StopOnError brakeOnError([&selected] { brakeMotors(selected); });

    for (MotorRun& run : runs) {
        run.motor->getLastFirmwarePidGains(run.prior.kp, run.prior.ki, run.prior.kd);
        // All three below 0.01 in magnitude counts as no gains at all.
        if (std::fabs(run.prior.kp) < 0.01F && std::fabs(run.prior.ki) < 0.01F && std::fabs(run.prior.kd) < 0.01F) {
            logging::info(kSource,
                          "[FirmwarePidTuner] port={} no prior firmware PID gains — applying starters kp={} ki={} kd={}",
                          run.port, kStarterKp, kStarterKi, kStarterKd);
            run.prior = {kStarterKp, kStarterKi, kStarterKd};
            setGains(*run.motor, run.prior);
        }
        // Position counters are reset before the trials, followed by a 100 ms settle.
        run.motor->resetPositionCounter();
    }
    sleepMs(100);

    // E.g. 150 becomes 100. The zero check uses the raw value, which is zero exactly when the
    // clamped one is. That early return leaves every result at its defaults, and starters written
    // above stay in place.
    const std::int32_t pwm = std::clamp(cfg.raw_pwm_percent, -100, 100);
    if (cfg.raw_pwm_percent == 0) {
        logging::warn(kSource, "[FirmwarePidTuner] raw_pwm_percent is zero — skipping");
        return results;
    }

    // Open-loop plant trials, all motors at once.
    const int trials = std::max(cfg.plant_trials, 1);
    // At least one trial runs even if `plant_trials` is 0 or negative.
    for (int k = 1; k <= trials; ++k) {
        logging::info(kSource, "[FirmwarePidTuner] raw PWM plant trial {}/{} (all motors, pwm={}%%, {:.2f}s)", k, trials,
                      pwm, cfg.step_duration_s);
        for (IMotor* motor : selected) {
            // Open-loop raw PWM; the recording stores the percent as the command.
            motor->setSpeed(pwm);
        }
        std::vector<StepResponseData> step = recordRawBemf(selected, cfg.sample_hz, pwm, cfg.step_duration_s);
        for (IMotor* motor : selected) {
            motor->setSpeed(0);
        }
        // The coast recording is discarded; it only spends `coast_duration_s` at zero speed before
        // braking.
        recordRawBemf(selected, cfg.sample_hz, 0.0, cfg.coast_duration_s);
        brakeMotors(selected);
        sleepMs(300);
        for (std::size_t j = 0; j < runs.size(); ++j) {
            runs[j].steps.push_back(std::move(step[j]));
        }
    }

    // Identification and CHR gains per motor.
    for (MotorRun& run : runs) {
        FirmwarePidResult& result = results[run.port];
        // Trials are averaged before identification, which smooths noise across runs.
        const StepResponseData avg = averageRecords(run.steps);
        const double tail = tailMeanAbs(avg);
        // E.g. `min_response_frac` 0.1 and pwm 70 give 7; a smaller settled BEMF leaves the motor
        // untuned with no plant values.
        const double threshold = cfg.min_response_frac * std::abs(pwm);
        if (tail < threshold) {
            logging::warn(kSource, "[FirmwarePidTuner] port={} insufficient raw PWM response: tail={:.2f} < {:.2f}",
                          run.port, tail, threshold);
            result.plant = PlantParams{};
            result.plant.method = "insufficient_response";
            continue;
        }
        std::optional<PlantParams> plant;
        // Inflection needs at least 9 samples; otherwise, or when it finds none, the rise-time fit
        // fills in, and that fit always yields a plant.
        if (avg.times.size() >= 9) {
            plant = identifyPlantInflection(avg, pwm);
        }
        if (!plant) {
            plant = identifyPlantRiseTime(avg, pwm);
        }
        result.plant = *plant;
        logging::info(kSource,
                      "[FirmwarePidTuner] port={} raw PWM plant ({}): Ks={:.4f} BEMF/%%PWM, Tu={:.4f}s, Tg={:.4f}s, "
                      "max_bemf={:.2f}",
                      run.port, plant->method, plant->Ks, plant->Tu, plant->Tg, tail);
        // A rejected motor keeps its plant in the result but zero gains, and is neither tuned nor
        // validated.
        if (plant->Ks <= 0.0) {
            logging::warn(kSource, "[FirmwarePidTuner] port={} Ks<=0 — rejecting", run.port);
            continue;
        }
        const foundation::PidGains gains = computeChrGains(*plant, cfg.chr_kp_scale, cfg.chr_ki_scale, cfg.chr_kd_scale);
        // The negated form also rejects NaN.
        if (!(gains.kp > 0.0)) {
            logging::warn(kSource, "[FirmwarePidTuner] port={} CHR kp<=0 — rejecting", run.port);
            continue;
        }
        run.chr = {static_cast<float>(gains.kp), static_cast<float>(gains.ki), static_cast<float>(gains.kd)};
        result.kp = run.chr.kp;
        result.ki = run.chr.ki;
        result.kd = run.chr.kd;
        run.tuned = true;
        // E.g. a tail of 800 with `step_fraction` 0.5 gives a target of 400. A target of 0 leaves
        // the CHR gains in the result, but the motor is not validated and is later restored to its
        // prior gains.
        const std::int32_t target = util::saturatingCast<std::int32_t>(std::fabs(tail) * cfg.step_fraction, true);
        if (target > 0) {
            run.target = target;
            run.validate = true;
        }
        logging::info(kSource,
                      "[FirmwarePidTuner] port={} ControlTheory CHR_PID gains: kp={:.4f}, ki={:.4f}, kd={:.4f}, "
                      "validation_target={}",
                      run.port, run.chr.kp, run.chr.ki, run.chr.kd, run.target);
    }

    const bool anyValidate = std::any_of(runs.begin(), runs.end(), [](const MotorRun& r) { return r.validate; });
    const bool anyQualified =
        std::any_of(runs.begin(), runs.end(), [](const MotorRun& r) { return r.tuned && r.validate; });
    const int validations = std::max(cfg.validation_trials, 1);
    std::vector<std::int32_t> targets;
    targets.reserve(runs.size());
    for (const MotorRun& run : runs) {
        // Motors without validation keep target 0; since every selected motor is commanded during
        // validation trials, they are held at velocity 0.
        targets.push_back(run.target);
    }
    // `into` selects which `MotorRun` list receives the records; only validating motors keep
    // theirs.
    auto validate = [&](const char* label, std::vector<StepResponseData> MotorRun::*into) {
        for (int v = 1; v <= validations; ++v) {
            logging::info(kSource, "[FirmwarePidTuner] MAV {} validation trial {}/{}", label, v, validations);
            std::vector<StepResponseData> records =
                runParallelStepResponse(selected, targets, cfg.step_duration_s, cfg.sample_hz);
            for (std::size_t j = 0; j < runs.size(); ++j) {
                if (runs[j].validate) {
                    (runs[j].*into).push_back(std::move(records[j]));
                }
            }
        }
    };

    if (anyValidate) {
        // Runs while the prior gains are still active, because CHR gains are applied only
        // afterwards.
        validate("baseline", &MotorRun::baseline);
        for (const MotorRun& run : runs) {
            if (run.validate) {
                results[run.port].baseline_ise = meanIse(run.baseline);
            }
        }
    }

    if (anyQualified) {
        for (const MotorRun& run : runs) {
            if (run.tuned && run.validate) {
                // Only qualifying motors switch to CHR gains; the rest stay on their priors during
                // the tuned trials.
                setGains(*run.motor, run.chr);
                run.motor->resetPositionCounter();
            }
        }
        sleepMs(100);
        validate("tuned", &MotorRun::tunedRuns);
        for (const MotorRun& run : runs) {
            FirmwarePidResult& result = results[run.port];
            if (!(run.tuned && run.validate)) {
                // Non-qualifying motors are set back to their priors explicitly after the tuned
                // trials.
                setGains(*run.motor, run.prior);
                continue;
            }
            result.tuned_ise = meanIse(run.tunedRuns);
            // E.g. baseline 10 and `min_ise_improvement` 0.02 require a tuned ISE below 9.8. A
            // baseline of 0 can never be beaten, so such gains are rejected.
            if (result.tuned_ise < (1.0 - cfg.min_ise_improvement) * result.baseline_ise) {
                result.accepted = true;
                const double improvement =
                    (result.baseline_ise - result.tuned_ise) * 100.0 / (result.baseline_ise + 1e-12);
                logging::info(kSource, "[FirmwarePidTuner] port={} gains ACCEPTED ({:.2f}%% mean ISE improvement)",
                              run.port, improvement);
            } else {
                logging::warn(kSource,
                              "[FirmwarePidTuner] port={} gains REJECTED — reverting (baseline_ise={:.6f}, "
                              "tuned_ise={:.6f})",
                              run.port, result.baseline_ise, result.tuned_ise);
                setGains(*run.motor, run.prior);
            }
        }
    } else {
        // Without any validation, every motor goes back to its prior gains and nothing is
        // accepted.
        for (const MotorRun& run : runs) {
            setGains(*run.motor, run.prior);
        }
    }

    logging::info(kSource, "{}", kRule);
    logging::info(kSource, "  FIRMWARE PID TUNING RESULTS");
    logging::info(kSource, "{}", kRule);
    for (const auto& [port, r] : results) {
        logging::info(kSource,
                      "  port={}: accepted={}, Ks={:.4f}, Tu={:.4f}s, Tg={:.4f}s, kp={:.4f}, ki={:.4f}, kd={:.4f}, "
                      "baseline_ise={:.6f}, tuned_ise={:.6f}",
                      port, r.accepted ? "yes" : "no", r.plant.Ks, r.plant.Tu, r.plant.Tg, r.kp, r.ki, r.kd,
                      r.baseline_ise, r.tuned_ise);
    }
    logging::info(kSource, "{}", kRule);

    // The summary is written only when a directory is configured and some motor was selected.
    if (!cfg.csv_dir.empty() && !results.empty()) {
        writeSummary(cfg.csv_dir, results);
    }
    return results;
}

// Tunes one motor through `tune`, using a one-motor tuner that shares this tuner's IMU. Its map
// holds only that port, so the motor is never skipped for a missing speed. A null motor returns a
// default result with port -1.
FirmwarePidResult FirmwarePidTuner::tuneMotor(IMotor* motor, std::int32_t max_bemf_speed,
                                              const FirmwarePidConfig& cfg) const {
    if (motor == nullptr) {
        logging::warn(kSource, "[FirmwarePidTuner] Null motor pointer — skipping");
        return FirmwarePidResult{};
    }
    const int port = motor->getPort();
    const FirmwarePidTuner single({motor}, imu_);
    std::map<std::int32_t, FirmwarePidResult> results = single.tune({{port, max_bemf_speed}}, cfg);
    const auto it = results.find(port);
    if (it != results.end()) {
        return it->second;
    }
    // Fallback result carrying only the port.
    FirmwarePidResult missing;
    missing.motor_port = port;
    return missing;
}

}  // namespace norl::autotune
