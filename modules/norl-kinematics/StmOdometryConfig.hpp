#pragma once

namespace norl::kinematics {

// Kinematics matrices for the co-processor's dead reckoning, indexed by motor port
// (0 to 3). A port that no wheel uses keeps zeros everywhere.
struct StmOdometryConfig {
    // vx, vy, wz (rows) as the sum over ports (columns) of coefficient x wheel rad/s.
    float forward[3][4] = {};
    // Wheel radians per encoder tick, negated for an inverted motor.
    float ticksToRad[4] = {};
    // Per port: the coefficients of vx, vy and wz that give the wheel's rad/s.
    float inverse[4][3] = {};
};

}  // namespace norl::kinematics
