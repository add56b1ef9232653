/*
 * Recalibrates the encoder scale of the drive motors against the absolute heading reported through
 * the odometry. After the configuration is checked, the odometry and every motor position counter
 * are zeroed, and the robot spins in place at the configured angular velocity. On each step it
 * sums the unwrapped heading changes of both the absolute heading and the odometry heading,
 * stopping once the absolute turn reaches the target or time runs out. If the turns are large
 * enough and their ratio is plausible, every motor's ticks_to_rad is multiplied by absolute turn /
 * odometry turn, and the first four results are reported.
 */
#include "norl-autotune/src/encoder_calibrator.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/logging.hpp"
#include "norl-autotune/src/engine_clock.hpp"
#include "norl-autotune/src/sampling.hpp"
#include "norl-autotune/src/tuner_checks.hpp"

namespace norl::autotune {

namespace {

constexpr const char* kSource = "modules/norl-autotune/src/encoder_calibrator";
constexpr double kPi = 3.141592653589793;
constexpr double kMinRate = 0.001;  // rad/s: the slowest spin the time-out allows for
// Accepted range of the scale factor: a ratio of 0.05 or of 12 rewrites no motor.
constexpr double kMinScale = 0.1;
constexpr double kMaxScale = 10.0;


// Brings a heading change into [-pi, pi].
double unwrapStep(double delta) {
    // Plus or minus infinity would never leave the loops below, so any non-finite difference is
    // passed through unchanged.
    if (!std::isfinite(delta)) {
        return delta;
    }
    // Repeated folding handles any multiple of a full turn: 3.5 becomes 3.5 - 6.283 = -2.783. A
    // real change above pi per sample would be counted in the wrong direction.
    while (delta > kPi) {
        delta -= 2.0 * kPi;
    }
    while (delta < -kPi) {
        delta += 2.0 * kPi;
    }
    return delta;
}

}  // namespace

// wholeMs is called here only for its check; calibrate computes the pause again after the spin.
void checkEncoderCalConfig(const EncoderCalConfig& cfg) {
    requireFinite(cfg.angular_velocity_rad_s, "angular_velocity_rad_s");
    requireFinite(cfg.total_angle_rad, "total_angle_rad");
    requireFinite(cfg.min_required_angle_rad, "min_required_angle_rad");
    wholeMs(cfg.settle_s, "settle_s");
    // Only the magnitude is bounded, so either direction passes; a rate near zero would make the
    // spin and its time-out endless.
    if (std::fabs(cfg.angular_velocity_rad_s) < kMinRate) {
        throw std::invalid_argument(
            fmt::format("angular_velocity_rad_s must be at least {} rad/s in magnitude to finish the spin (got {})",
                        kMinRate, cfg.angular_velocity_rad_s));
    }
}

EncoderCalResult EncoderCalibrator::calibrate(const EncoderCalConfig& cfg) const {
    checkEncoderCalConfig(cfg);
    EncoderCalResult result;

    const std::vector<hal::motor::IMotor*> motors = drive_.getKinematics().getMotors();
    if (motors.empty()) {
        result.failure_reason = "no motors on drive";
        logging::warn(kSource, "[EncoderCalibrator] {}", result.failure_reason);
        return result;
    }
    // The result arrays have room for four motors; further motors are still recalibrated, only not
    // reported.
    if (motors.size() > 4) {
        logging::warn(kSource, "[EncoderCalibrator] More than 4 motors ({}) — only first 4 will be reported",
                      motors.size());
    }
    logging::info(kSource, "{}", kRule);
    logging::info(kSource, "  ENCODER CALIBRATION (IMU as ground truth)");
    logging::info(kSource, "{}", kRule);
    // Hands StopOnError a callback that hard-stops the drive.
    const StopOnError stopOnError([this] { drive_.hardStop(); });

    odometry_.reset();
    for (hal::motor::IMotor* motor : motors) {
        if (motor != nullptr) {
            motor->resetPositionCounter();
        }
    }
    sleepMs(300);
    for (hal::motor::IMotor* motor : motors) {
        if (motor != nullptr) {
            (void)motor->getPosition();
        }
    }
    // The counters were just zeroed and the wheels may have turned since the drive last read
    // them: the spin's first step takes a fresh baseline instead of that jump as speed.
    drive_.getKinematics().resetEncoders();

    // The starting absolute heading is taken before any velocity is commanded.
    double imuPrev = odometry_.getAbsoluteHeading();
    logging::info(kSource, "[EncoderCalibrator] imu_start={:.4f}rad", imuPrev);

    double imuTotal = 0.0;
    double odomTotal = 0.0;
    {
        drive_.setVelocity({0.0, 0.0, cfg.angular_velocity_rad_s});
        double odomPrev = odometry_.getHeading();
        // Any rate below 2 is sampled at 1 Hz; 0 or a negative rate never divides by zero.
        const std::int32_t rate = cfg.sample_hz >= 2 ? cfg.sample_hz : 1;
        // The time-out is 1.5 times the nominal spin time, but at least 2 s: with the defaults, 4π
        // / 1.0 × 1.5 ≈ 18.85 s.
        const double timeout =
            std::max(std::fabs(cfg.total_angle_rad / std::max(std::fabs(cfg.angular_velocity_rad_s), kMinRate)) * 1.5,
                     2.0);
        const EngineClock::time_point start = engineClock().now();
        Pacer pacer(start, samplePeriodUs(rate));
        for (;;) {
            const double t = secondsBetween(start, engineClock().now());
            // The update step is the nominal period capped at 50 ms, not the measured time: 100 Hz
            // gives 0.01 s and 10 Hz gives 0.05 s. Only when no time has passed yet is the
            // uncapped period used.
            const double step = t > 0.0 ? std::min(1.0 / rate, 0.05) : 1.0 / rate;
            drive_.update(step);
            odometry_.update(step);

            const double imu = odometry_.getAbsoluteHeading();
            // Summing wrapped differences keeps full turns: going from 3.1 to -3.1 adds +0.083,
            // not -6.2, so the totals can exceed 2π.
            imuTotal += unwrapStep(imu - imuPrev);
            imuPrev = imu;
            const double odom = odometry_.getHeading();
            odomTotal += unwrapStep(odom - odomPrev);
            odomPrev = odom;

            // Magnitudes are compared, so a negative spin stops at the same turn. The angle test
            // comes before the time-out, so the final sample still counts.
            if (std::fabs(imuTotal) >= std::fabs(cfg.total_angle_rad)) {
                break;
            }
            if (t > timeout) {
                logging::warn(kSource, "[EncoderCalibrator] Timeout after {:.2f}s — imu_accum={:.4f}rad", t, imuTotal);
                break;
            }
            pacer.wait();
        }
        drive_.hardStop();
    }
    sleepMs(wholeMs(cfg.settle_s, "settle_s"));

    result.imu_total_angle_rad = imuTotal;
    result.odom_total_angle_rad = odomTotal;
    logging::info(kSource, "[EncoderCalibrator] imu_total={:.4f}rad odom_total={:.4f}rad", imuTotal, odomTotal);

    // A short absolute turn fails before the odometry total is looked at.
    if (std::fabs(imuTotal) < cfg.min_required_angle_rad) {
        result.failure_reason = "insufficient rotation";
        logging::warn(kSource, "[EncoderCalibrator] {} (|imu|={:.4f} < {:.4f})", result.failure_reason,
                      std::fabs(imuTotal), cfg.min_required_angle_rad);
        return result;
    }
    if (std::fabs(odomTotal) < 1e-6) {
        result.failure_reason = "odometry did not move";
        logging::warn(kSource, "[EncoderCalibrator] {}", result.failure_reason);
        return result;
    }

    // Example: 12.57 rad absolute over 11.0 rad from odometry gives 1.143, so a ticks_to_rad of
    // 0.001 becomes 0.001143. Opposite directions give a negative scale, which fails the range
    // check.
    const double scale = imuTotal / odomTotal;
    logging::info(kSource, "[EncoderCalibrator] scale = imu/odom = {:.6f}", scale);
    // A scale this far from 1 (or of the wrong sign) means the two headings disagree about
    // the spin itself; no motor is rewritten.
    if (!std::isfinite(scale) || scale < kMinScale || scale > kMaxScale) {
        result.failure_reason = "implausible scale factor";
        logging::warn(kSource, "[EncoderCalibrator] {} ({:.6f} outside [{}, {}])", result.failure_reason, scale,
                      kMinScale, kMaxScale);
        return result;
    }

    for (std::size_t i = 0; i < motors.size(); ++i) {
        hal::motor::IMotor* motor = motors[i];
        if (motor == nullptr) {
            continue;
        }
        foundation::MotorCalibration calibration = motor->getCalibration();
        const double before = calibration.ticks_to_rad;
        calibration.ticks_to_rad = before * scale;
        motor->setCalibration(calibration);
        // The slot is the motor's index in the drive's list, so a null motor leaves a zero in its
        // slot.
        if (i < 4) {
            result.ticks_to_rad[i] = calibration.ticks_to_rad;
            result.scale_factors[i] = scale;
        }
        logging::info(kSource, "[EncoderCalibrator] motor port={} ticks_to_rad: {:.8f} -> {:.8f}", motor->getPort(),
                      before, calibration.ticks_to_rad);
    }
    // success is set only on this path; every early return leaves it false.
    result.success = true;
    logging::info(kSource, "{}", kRule);
    logging::info(kSource, "  ENCODER CALIBRATION COMPLETE");
    logging::info(kSource, "  Caller must re-publish kinematics config to STM32!");
    logging::info(kSource, "{}", kRule);
    return result;
}

}  // namespace norl::autotune
