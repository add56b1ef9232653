// Drives the simulated robot around a table map with the mock motors and prints its path.
//
//   sim_drive <table-map file>
//
// The world is attached to the mock platform with auto-tick: every sensor reading advances
// it by the time that passed on the platform's clock. This program installs its own clock
// and moves it 20 ms per control step, so the run is reproducible and faster than real time.
#include <cmath>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>

#include "norl-drive/src/drive.hpp"
#include "norl-hal/src/Motor.hpp"
#include "norl-kinematics/DifferentialKinematics.hpp"
#include "norl-map/WorldMap.hpp"
#include "norl-motion/src/linear_motion.hpp"
#include "norl-motion/src/turn_motion.hpp"
#include "norl-platforms/mock/core/MockOdometry.hpp"
#include "norl-platforms/mock/core/MockPlatform.hpp"
#include "norl-platforms/mock/imu/src/MPU9250.hpp"

using platform::mock::core::MockPlatform;

namespace {

constexpr double kStepS = 0.02;
constexpr double kMaxRunS = 30.0;
constexpr std::uint8_t kLinePort = 0;      // analog port of the line sensor
constexpr std::uint8_t kDistancePort = 1;  // analog port of the forward distance sensor
constexpr int kWallAheadRaw = 400;         // distance reading of a wall about 20 cm ahead
constexpr double kPi = 3.14159265358979323846;

double simTime = 0.0;

double degrees(double rad) { return rad * 180.0 / kPi; }

double headingError(double target, double heading) {
    double e = std::fmod(target - heading + kPi, 2.0 * kPi);
    if (e < 0.0) {
        e += 2.0 * kPi;
    }
    return e - kPi;
}

void printPose(const char* event) {
    const auto p = MockPlatform::instance().simPose();
    std::printf("t=%5.2fs  x=%6.1f y=%6.1f heading=%7.1f deg  %s\n", simTime, p.x, p.y, degrees(p.theta), event);
}

// Steps a motion every 20 ms of simulated time until it finishes or `limitS` passes.
bool runMotion(norl::motion::Motion& motion, double limitS) {
    const double end = simTime + limitS;
    while (!motion.isFinished() && simTime < end) {
        simTime += kStepS;
        motion.update(kStepS);
    }
    return motion.isFinished();
}

// A turn and a straight drive with the motion primitives: the chassis drive closes its
// velocity loops on the wheels and the IMU, the mock odometry reports the simulated pose.
void runMotions(norl::hal::motor::Motor& left, norl::hal::motor::Motor& right) {
    const norl::sim::RobotConfig robot;
    norl::hal::imu::IMU imu;
    norl::drive::ChassisVelocityControlConfig gains;
    gains.vx = {{0.5, 0.0, 0.0}, {0.0, 1.0, 0.0}};
    gains.vy = gains.vx;
    gains.wz = gains.vx;
    norl::drive::Drive drive(std::make_unique<norl::kinematics::differential::DifferentialKinematics>(
                                 &left, &right, robot.trackWidthM, robot.wheelRadiusM),
                             gains, imu);
    const auto odometry = platform::mock::core::createMockOdometry(nullptr);
    norl::motion::UnifiedMotionPidConfig settings;
    const norl::motion::MotionContext context{&drive, odometry.get(), &settings};

    std::printf("-- motions: turn 90 deg, then drive 0.30 m\n");
    norl::motion::TurnMotion turn(context, {kPi / 2, 1.0, 0.0, true});
    const double turnStart = simTime;
    const bool turned = runMotion(turn, 10.0);
    std::printf("turn %s in %.2f s: turned %.1f deg (target 90.0, tolerance %.1f)\n", turned ? "finished" : "timed out",
                simTime - turnStart, degrees(turn.totalAngle()), degrees(settings.heading_tolerance_rad));
    printPose("after the turn");

    norl::motion::LinearMotion line(context, {norl::motion::LinearAxis::Forward, 0.30, 1.0, odometry->getHeading(), true});
    const double lineStart = simTime;
    const bool arrived = runMotion(line, 10.0);
    const auto [forward, lateral] = line.projectBodyFrame();
    std::printf("drive %s in %.2f s: %.3f m ahead, %.3f m aside (target 0.300, tolerance %.3f)\n",
                arrived ? "finished" : "timed out", simTime - lineStart, forward, lateral,
                settings.distance_tolerance_m);
    printPose("after the drive");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <table-map file>\n", argv[0]);
        return 2;
    }
    norl::map::WorldMap table;
    try {
        table.loadFtmap(argv[1]);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "sim_drive: %s\n", e.what());
        return 1;
    }
    std::printf("table %.0f x %.0f cm with %zu lines and %zu walls (edges included)\n", table.tableWidthCm,
                table.tableHeightCm, table.lines().size(), table.walls().size());

    MockPlatform& mock = MockPlatform::instance();
    mock.setClockSource([] { return simTime; });
    mock.configureSim(norl::sim::RobotConfig{}, norl::sim::SimMotorMap{}, table, norl::sim::Pose2D{30.0F, 30.0F, 0.0F});
    mock.sim()->attachLineSensor(kLinePort, 5.0F, 0.0F, "front line");
    mock.sim()->attachDistanceSensor(kDistancePort, 9.0F, 0.0F, 0.0F, 100.0F, "front distance");
    mock.setAutoTickEnabled(true);

    norl::hal::motor::Motor left(0, false, {});
    norl::hal::motor::Motor right(1, false, {});
    auto drive = [&](int l, int r) {
        left.setSpeed(l);
        right.setSpeed(r);
    };

    // Up the table, across the line, then diagonally into the top edge to slide along it.
    struct Leg {
        const char* name;
        double heading;  // to turn to before driving
        double driveS;   // 0: drive until a wall is ahead
    };
    const Leg legs[] = {
        {"east toward the wall", 0.0, 0.0},
        {"north across the line", kPi / 2, 0.0},
        {"north-west into the top edge, sliding along it", 3 * kPi / 4, 1.5},
    };

    int lastLine = 1023;
    double nextPrint = 0.0;
    printPose("start");
    for (const Leg& leg : legs) {
        std::printf("-- leg: %s\n", leg.name);
        bool turning = true;
        double driveStart = 0.0;
        while (simTime < kMaxRunS) {
            simTime += kStepS;
            const int distance = mock.getAnalog(kDistancePort);  // advances the world by one step
            const int line = mock.getAnalog(kLinePort);
            const double heading = mock.simPose().theta;
            if (line != lastLine) {
                printPose(line == 0 ? "line sensor: on a line" : "line sensor: off the line");
                lastLine = line;
            }
            if (simTime >= nextPrint) {
                char text[64];
                std::snprintf(text, sizeof text, "distance reading %d", distance);
                printPose(text);
                nextPrint += 0.5;
            }
            if (turning) {
                // Turn in place, slowing down near the target so the wheels' momentum
                // does not carry the robot past it.
                const double err = headingError(leg.heading, heading);
                if (std::fabs(err) < 0.03 && std::fabs(mock.simYawRate()) < 0.3) {
                    turning = false;
                    driveStart = simTime;
                    drive(60, 60);
                } else {
                    const int power = static_cast<int>(std::fmax(-40.0, std::fmin(40.0, 25.0 * err)));
                    drive(-power, power);
                }
                continue;
            }
            if (leg.driveS > 0.0 ? simTime - driveStart >= leg.driveS : distance >= kWallAheadRaw) {
                char text[64];
                std::snprintf(text, sizeof text, "leg done (distance reading %d)", distance);
                printPose(text);
                drive(0, 0);
                break;
            }
        }
    }

    // Let the wheels spin down, then report.
    for (int i = 0; i < 25; ++i) {
        simTime += kStepS;
        mock.autoTickIfEnabled();
    }
    printPose("stopped");
    runMotions(left, right);
    const auto& trail = mock.sim()->trail();
    double length = 0.0;
    for (std::size_t i = 1; i < trail.size(); ++i) {
        length += std::hypot(trail[i].x - trail[i - 1].x, trail[i].y - trail[i - 1].y);
    }
    std::printf("path: %zu poses over %.2f s, %.1f cm driven\n", trail.size(), simTime, length);
    mock.setAutoTickEnabled(false);
    mock.detachSim();
    return 0;
}
