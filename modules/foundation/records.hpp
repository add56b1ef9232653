#pragma once

#include <cmath>
#include <optional>

// Plain value records shared by every module and by Python.
namespace norl::foundation {

struct PidGains {
    double kp = 0.0;
    double ki = 0.0;
    double kd = 0.0;
};

struct Feedforward {
    double ks = 0.0;  // static friction
    double kv = 0.0;  // per unit of velocity
    double ka = 0.0;  // per unit of acceleration
};

// Per-motor calibration: wheel radians per encoder tick, the velocity low-pass factor and,
// optionally, the gains of the motor's firmware velocity PID.
struct MotorCalibration {
    double ticks_to_rad = 2.0 * M_PI / 1440.0;
    double vel_lpf_alpha = 0.5;
    std::optional<PidGains> pid_gains;
};

// x and y in metres, z is unused (always 0), theta is the heading in radians.
struct Pose {
    float x = 0.0F;
    float y = 0.0F;
    float z = 0.0F;
    float theta = 0.0F;
};

// vx forward and vy lateral in m/s, wz counter-clockwise in rad/s.
struct ChassisVelocity {
    double vx = 0.0;
    double vy = 0.0;
    double wz = 0.0;
};

// Gains plus the settings of PidController. Limits of +-infinity mean "no limit";
// d_filter_alpha in [0, 1) low-passes the derivative term (0 = unfiltered).
struct PidConfig {
    double kp = 0.0;
    double ki = 0.0;
    double kd = 0.0;
    double output_min = -INFINITY;
    double output_max = INFINITY;
    double integral_min = -INFINITY;
    double integral_max = INFINITY;
    double d_filter_alpha = 0.0;
};

}  // namespace norl::foundation
