#include <pybind11/pybind11.h>

#include "../common/motor_safety.hpp"
#include "../common/standard_error.hpp"
#include "sections.hpp"

namespace py = pybind11;

PYBIND11_MODULE(hal, m) {
    tavrin_bindings::forget_closed_standard_error();
    m.doc() = "Python bindings for norl-hal";

    // MotorCalibration (the motor constructor's default) is registered there.
    py::module_::import("tavrin.foundation");

    // Section order: imu, analog, digital, motor, servo, odometry, platform, heartbeat.
    init_imu(m);
    init_analog(m);
    init_digital(m);
    init_motor(m);
    init_servo(m);
    init_odometry(m);
    init_platform(m);
    init_heartbeat(m);

    tavrin_bindings::attach_motor_safety_watcher();
}
