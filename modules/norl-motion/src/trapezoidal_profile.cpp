/*
 * Computes in closed form where a trapezoidal profile stands dt seconds after a given state. The
 * problem is mirrored so it runs towards larger positions, and extended so both ends ramp from and
 * to rest. It is then split into accelerate, cruise and decelerate phases, and the phase holding
 * dt is evaluated.
 */
#include "norl-motion/src/trapezoidal_profile.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace norl::motion {

TrapezoidalProfile::State TrapezoidalProfile::calculate(const State& current, const State& goal,
                                                        const Constraints& constraints, double dt) {
    const double maxV = constraints.max_velocity;
    const double accel = constraints.max_acceleration;
    if (!(maxV > 0.0)) {
        throw std::invalid_argument("TrapezoidalProfile: max_velocity must be positive");
    }
    if (!(accel > 0.0)) {
        throw std::invalid_argument("TrapezoidalProfile: max_acceleration must be positive");
    }
    if (constraints.max_deceleration < 0.0) {
        throw std::invalid_argument("TrapezoidalProfile: max_deceleration must be >= 0");
    }
    const double decel = constraints.max_deceleration > 0.0 ? constraints.max_deceleration : accel;

    // Mirror the problem so that the profile always runs towards larger positions.
    const double dir = current.position > goal.position ? -1.0 : 1.0;
    const double p = current.position * dir;
    double vi = current.velocity * dir;
    const double pg = goal.position * dir;
    const double vg = goal.velocity * dir;

    // A start faster than the limit is cut to the limit, keeping its sign.
    if (std::fabs(vi) > maxV) {
        vi = std::copysign(maxV, vi);
    }

    // Extend the trapezoid to start and end at rest, so both ends are the full ramps.
    const double cutoffBegin = vi / accel;
    const double cutoffDistBegin = cutoffBegin * cutoffBegin * accel / 2.0;
    const double cutoffEnd = vg / decel;
    const double cutoffDistEnd = cutoffEnd * cutoffEnd * decel / 2.0;
    const double fullTrapezoidDist = cutoffDistBegin + (pg - p) + cutoffDistEnd;

    double peak = maxV;
    // Example with 0.3 m/s and 0.6 m/s² from rest towards 0.5 m: there are no cutoffs, the full
    // trapezoid is 0.5 m, and the cruise is 0.5 - 0.075 - 0.075 = 0.35 m.
    double fullSpeedDist =
        fullTrapezoidDist - accel * (maxV / accel) * (maxV / accel) / 2.0 - decel * (maxV / decel) * (maxV / decel) / 2.0;
    if (fullSpeedDist < 0.0) {  // triangular: the peak velocity is never reached
        // Both ramps together cover D = peak²/2a + peak²/2d, solved here for peak; 0.1 m at 0.6
        // m/s² both ways gives peak = sqrt(0.06) ≈ 0.245 m/s.
        peak = std::sqrt(std::max(0.0, 2.0 * std::max(fullTrapezoidDist, 0.0) * accel * decel / (accel + decel)));
        fullSpeedDist = 0.0;
    }

    // Phase end times are counted from now and shortened by the extended start and end; the 0.5 m
    // example gives 0.5 s, 1.667 s and 2.167 s.
    const double endAccel = peak / accel - cutoffBegin;
    // A zero peak, as for a zero-length move from rest, would divide by zero, so no cruise time is
    // added.
    const double endFullSpeed = endAccel + (peak > 1e-10 ? fullSpeedDist / peak : 0.0);
    const double endDecel = endFullSpeed + peak / decel - cutoffEnd;

    State out;
    if (dt < endAccel) {
        out.position = p + (vi + accel * dt / 2.0) * dt;
        out.velocity = vi + accel * dt;
    } else if (dt < endFullSpeed) {
        out.position = p + (vi + accel * endAccel / 2.0) * endAccel + peak * (dt - endAccel);
        out.velocity = peak;
    } else if (dt <= endDecel) {
        // The deceleration phase is measured backwards from the goal, tau seconds before it is
        // reached.
        const double tau = endDecel - dt;
        out.position = pg - (vg + decel * tau / 2.0) * tau;
        out.velocity = vg + decel * tau;
    } else {
        out.position = pg;
        out.velocity = vg;
    }
    out.position *= dir;
    out.velocity *= dir;
    return out;
}

}  // namespace norl::motion
