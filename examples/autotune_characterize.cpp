// Characterises both axes of the simulated robot and tunes its forward and turning velocity
// loops, all on the simulated clock, then prints what it found.
//
//   autotune_characterize
//
// The table has no walls: a run-up at full power crosses more than two metres over the
// trials, more than a practice table offers. The engine's clock is a simulated clock, so
// every sampling period and pause of the tuners passes at once and steps the world instead;
// the whole run takes a small fraction of a second. Set TAVRIN_LOG_LEVEL=info to see the
// tuners' own reports (the default here is warn).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>

#include "foundation/logging.hpp"
#include "norl-autotune/src/characterize_drive.hpp"
#include "norl-autotune/src/engine_clock.hpp"
#include "norl-autotune/src/velocity_tune.hpp"
#include "norl-drive/src/drive.hpp"
#include "norl-hal/src/Motor.hpp"
#include "norl-kinematics/DifferentialKinematics.hpp"
#include "norl-platforms/mock/core/MockOdometry.hpp"
#include "norl-platforms/mock/core/MockPlatform.hpp"
#include "norl-platforms/mock/imu/src/MPU9250.hpp"

using platform::mock::core::MockPlatform;
namespace autotune = norl::autotune;

namespace {

void printGains(const char* name, const norl::drive::ChassisVelocityControlConfig::Axis& axis) {
    std::printf("  %s: kp=%.4f ki=%.4f kd=%.4f  ff kv=%.2f\n", name, axis.pid.kp, axis.pid.ki, axis.pid.kd, axis.ff.kv);
}

int run() {
    const norl::sim::RobotConfig robot;
    const norl::sim::SimMotorMap motorsModel;
    MockPlatform& mock = MockPlatform::instance();
    mock.configureSim(robot, motorsModel, norl::map::WorldMap{}, norl::sim::Pose2D{100.0F, 100.0F, 0.0F});

    autotune::SimulatedClock clock;
    autotune::ScopedEngineClock useSimulatedTime(clock);
    const auto realStart = std::chrono::steady_clock::now();

    norl::hal::motor::Motor left(0, false, {});
    norl::hal::motor::Motor right(1, false, {});
    norl::hal::imu::IMU imu;
    // The forward loop starts with a proportional gain and no feed-forward, so it settles well
    // short of its target; the turning loop passes its target through.
    norl::drive::ChassisVelocityControlConfig gains;
    gains.vx = {{1.0, 0.0, 0.0}, {0.0, 0.0, 0.0}};
    gains.vy = gains.vx;
    gains.wz = {{0.5, 0.0, 0.0}, {0.0, 1.0, 0.0}};
    norl::drive::Drive drive(std::make_unique<norl::kinematics::differential::DifferentialKinematics>(
                                 &left, &right, robot.trackWidthM, robot.wheelRadiusM),
                             gains, imu);
    const auto odometry = platform::mock::core::createMockOdometry(nullptr);

    std::printf("simulated robot: wheels of %.0f mm radius %.0f mm apart, %.0f rad/s at full power\n",
                robot.wheelRadiusM * 1000.0, robot.trackWidthM * 1000.0, motorsModel.maxOmegaRadS);
    std::printf("expected: top speed %.3f m/s, top turn rate %.2f rad/s\n\n",
                motorsModel.maxOmegaRadS * robot.wheelRadiusM,
                2.0 * motorsModel.maxOmegaRadS * robot.wheelRadiusM / robot.trackWidthM);

    const autotune::DriveCharacterizer characterizer(drive, *odometry);
    const auto axes = characterizer.characterize({"forward", "angular"}, autotune::CharacterizeConfig{});
    std::printf("drive characterisation (3 trials per axis at 100 %% power):\n");
    for (const auto& [name, r] : axes) {
        const bool angular = name == "angular";
        std::printf("  %-8s max %.3f %s, acceleration %.2f %s, deceleration %.2f %s\n", name.c_str(), r.max_velocity,
                    angular ? "rad/s" : "m/s", r.acceleration, angular ? "rad/s²" : "m/s²", r.deceleration,
                    angular ? "rad/s²" : "m/s²");
    }

    std::printf("\nvelocity loops before tuning:\n");
    printGains("vx", drive.getVelocityControlConfig().vx);
    printGains("wz", drive.getVelocityControlConfig().wz);

    const autotune::VelocityTuner tuner(drive, *odometry);
    const auto tuned = tuner.tune({"vx", "wz"},
                                  {{"vx", axes.at("forward").max_velocity}, {"wz", axes.at("angular").max_velocity}},
                                  autotune::VelocityTuneConfig{});
    std::printf("\nvelocity tuning (step to half the top speed):\n");
    for (const auto& [name, r] : tuned) {
        std::printf("  %s: plant by %s Ks=%.3f Tu=%.4f s Tg=%.4f s; ISE %.5f -> %.5f; %s\n", name.c_str(),
                    r.plant.method.c_str(), r.plant.Ks, r.plant.Tu, r.plant.Tg, r.baseline_ise, r.tuned_ise,
                    r.accepted ? "CHR gains accepted" : "baseline gains kept");
    }
    std::printf("\nvelocity loops after tuning:\n");
    printGains("vx", drive.getVelocityControlConfig().vx);
    printGains("wz", drive.getVelocityControlConfig().wz);

    const double realS = std::chrono::duration<double>(std::chrono::steady_clock::now() - realStart).count();
    const double simS = std::chrono::duration<double>(clock.elapsed()).count();
    std::printf("\n%.1f s of simulated time in %.3f s of real time\n", simS, realS);
    return 0;
}

}  // namespace

int main() {
    if (std::getenv("TAVRIN_LOG_LEVEL") == nullptr) {
        logging::set_threshold(logging::Level::warn);
    }
    int status = 1;
    try {
        status = run();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "autotune_characterize: %s\n", e.what());
    }
    MockPlatform::instance().detachSim();
    return status;
}
