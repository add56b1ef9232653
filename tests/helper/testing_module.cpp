// Test-only access to the process's mock platform from pytest. Never installed.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "foundation/speed_mode.hpp"
#include "norl-autotune/src/vel_lpf_tune.hpp"
#include "norl-hal/src/Motor.hpp"
#include "norl-odometry/IOdometry.hpp"
#include "norl-platforms/mock/core/MockPlatform.hpp"

namespace py = pybind11;
using platform::mock::core::MockPlatform;

namespace {

// A scripted odometry standing at (x, y) with a heading; update(dt) adds dt to the path
// length. Its type is not registered, so Python sees it as hal's IOdometry.
class FakeOdometry : public norl::odometry::IOdometry {
public:
    FakeOdometry(double x, double y, double heading) : x_(x), y_(y), heading_(heading) {}
    void update(double dt) override { path_ += dt; }
    norl::foundation::Pose getPose() override {
        bemf("IOdometry::getPose");
        return {static_cast<float>(x_), static_cast<float>(y_), 0.0F,
                static_cast<float>(norl::odometry::wrapAngle(heading_))};
    }
    norl::odometry::DistanceFromOrigin getDistanceFromOrigin() override {
        bemf("IOdometry::getDistanceFromOrigin");
        return {x_, y_, std::hypot(x_, y_)};
    }
    double getHeading() override { return norl::odometry::wrapAngle(heading_); }
    double getHeadingError(double target) override { return norl::odometry::wrapAngle(target - heading_); }
    double getAbsoluteHeading() override { return norl::odometry::wrapAngle(offset_ + heading_); }
    double getPathLength() override {
        bemf("IOdometry::getPathLength");
        return path_;
    }
    void reset() override {
        offset_ += heading_;
        x_ = y_ = heading_ = 0.0;
    }

private:
    static void bemf(const char* tag) { norl::foundation::SpeedModeContext::instance().assertBemfAvailable(tag); }
    double x_, y_, heading_, offset_ = 0.0, path_ = 0.0;
};

// Opened by the exit work of holdExitAfterTheInterpreter, which runs once the interpreter has ended.
std::atomic<bool> interpreterEnded{false};

// A FakeOdometry whose every call waits until the interpreter has ended: a native call that
// uses it goes on past the interpreter's end, however the threads are scheduled.
class OdometryHeldUntilExit : public FakeOdometry {
public:
    using FakeOdometry::FakeOdometry;
    void update(double dt) override {
        wait();
        FakeOdometry::update(dt);
    }
    norl::foundation::Pose getPose() override {
        wait();
        return FakeOdometry::getPose();
    }
    norl::odometry::DistanceFromOrigin getDistanceFromOrigin() override {
        wait();
        return FakeOdometry::getDistanceFromOrigin();
    }
    double getHeading() override {
        wait();
        return FakeOdometry::getHeading();
    }
    double getHeadingError(double target) override {
        wait();
        return FakeOdometry::getHeadingError(target);
    }
    double getAbsoluteHeading() override {
        wait();
        return FakeOdometry::getAbsoluteHeading();
    }
    double getPathLength() override {
        wait();
        return FakeOdometry::getPathLength();
    }
    void reset() override {
        wait();
        FakeOdometry::reset();
    }

private:
    static void wait() {
        while (!interpreterEnded) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
};

// Exit work, run after the interpreter's end: marks that end on standard error, lets the held
// odometries go and waits for a byte on standard input (or its end) before the exit goes on.
void holdExitAfterTheInterpreter() {
    static constexpr char kMark[] = "interpreter ended\n";
    [[maybe_unused]] const auto written = write(2, kMark, sizeof kMark - 1);
    interpreterEnded = true;
    char byte = 0;
    [[maybe_unused]] const auto got = read(0, &byte, 1);
}

double motorWatchSeconds = 0.0;

// Exit work: watches the motor ports for motorWatchSeconds and writes to standard error
// which of them ran at any moment of that watch.
void watchMotorsAtExit() {
    bool ran[MockPlatform::kMotorPorts] = {};
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(motorWatchSeconds);
    do {
        for (std::uint8_t port = 0; port < MockPlatform::kMotorPorts; ++port) {
            ran[port] = ran[port] || MockPlatform::instance().motorState(port).dir != platform::mock::core::MotorDir::Off;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    } while (std::chrono::steady_clock::now() < end);
    std::string line = "motors running after exit:";
    for (std::uint8_t port = 0; port < MockPlatform::kMotorPorts; ++port) {
        if (ran[port]) {
            line += " " + std::to_string(port);
        }
    }
    line += line.back() == ':' ? " none\n" : "\n";
    [[maybe_unused]] const auto written = write(2, line.data(), line.size());
}

}  // namespace

PYBIND11_MODULE(_tavrin_testing, m) {
    m.def("motor_state", [](std::uint8_t port) {
        const auto s = MockPlatform::instance().motorState(port);
        return py::make_tuple(static_cast<int>(s.dir), s.value, s.position, s.bemf);
    });
    m.def("servo_state", [](std::uint8_t port) {
        const auto s = MockPlatform::instance().servoState(port);
        return py::make_tuple(static_cast<int>(s.mode), s.position);
    });
    m.def("update", []() { return MockPlatform::instance().update(); });
    m.def("set_analog_value", [](std::uint8_t port, std::uint16_t value) {
        MockPlatform::instance().setAnalogValue(port, value);
    });
    m.def("set_digital_value", [](std::uint8_t port, bool on) { MockPlatform::instance().setDigitalValue(port, on); });
    m.def("set_imu_values", [](float gx, float gy, float gz, float ax, float ay, float az, float mx, float my,
                               float mz) { MockPlatform::instance().setIMUValues(gx, gy, gz, ax, ay, az, mx, my, mz); });
    m.def("motor_port_in_use", [](int port) { return norl::hal::motor::Motor::registry_.contains(port); });
    m.def("make_odometry", [](double x, double y, double heading) -> std::shared_ptr<norl::odometry::IOdometry> {
        return std::make_shared<FakeOdometry>(x, y, heading);
    });
    // Call before tavrin.hal is imported: the exit work registered here then runs after
    // every exit handler of the modules (exit work runs in the reverse order of registration).
    m.def("watch_motors_at_exit", [](double seconds) {
        MockPlatform::instance();  // outlives the exit work registered next
        motorWatchSeconds = seconds;
        std::atexit(&watchMotorsAtExit);
    });
    // Call after tavrin.hal is imported: the exit work registered here then runs before the
    // modules' own exit handlers, once the interpreter has ended.
    m.def("hold_exit_after_the_interpreter", []() { std::atexit(&holdExitAfterTheInterpreter); });
    m.def("odometry_held_until_exit", [](double x, double y, double heading) -> std::shared_ptr<norl::odometry::IOdometry> {
        return std::make_shared<OdometryHeldUntilExit>(x, y, heading);
    });
    m.def("platform_address", []() { return reinterpret_cast<std::uintptr_t>(&MockPlatform::instance()); });
    // The simulated world, attached with default robot and motor map on an empty table.
    m.def("attach_world", [](float x, float y, float theta) {
        MockPlatform::instance().configureSim({}, {}, {}, norl::sim::Pose2D{x, y, theta});
    });
    m.def("detach_world", []() { MockPlatform::instance().detachSim(); });
    // A velocity-filter result with the given numbers, to check how records write them.
    m.def("vel_lpf_result", [](double initial_alpha, double tuned_alpha, double min_score) {
        norl::autotune::VelLpfResult result;
        result.initial_alpha = initial_alpha;
        result.tuned_alpha = tuned_alpha;
        result.min_score = min_score;
        return result;
    });
    // Runs code as an extension may: in a thread state of its own on this thread, while the
    // caller's Python code goes on below it; an uncaught exception is printed there.
    m.def("run_in_a_thread_state_of_its_own", [](const std::string& code) {
        PyThreadState* const caller = PyThreadState_Get();
        PyThreadState* const own = PyThreadState_New(PyThreadState_GetInterpreter(caller));
        PyThreadState_Swap(own);
        PyRun_SimpleString(code.c_str());
        PyThreadState_Clear(own);
        PyThreadState_Swap(caller);
        PyThreadState_Delete(own);
    });
    m.def("set_world_pose", [](float x, float y, float theta) {
        if (auto* world = MockPlatform::instance().sim()) {
            world->setPose(norl::sim::Pose2D{x, y, theta});
        }
    });
}
