/*
 * Binds the shared-pointer-held IMU and turns each three-float reading into a typed Python (x, y,
 * z) tuple. The native operations write into a caller buffer. The triple template zero-fills a
 * buffer, lets the chosen IIMU member fill it, then packs it with makeTriple; read() does the same
 * with three buffers in a single call.
 */
#include <pybind11/pybind11.h>
#include <pybind11/typing.h>

#include <memory>
#include <string>

#include "norl-hal/src/IIMU.hpp"
#include "norl-platforms/mock/imu/src/MPU9250.hpp"
#include "sections.hpp"

namespace py = pybind11;
using norl::hal::imu::IIMU;
using norl::hal::imu::IMU;

namespace {

using Triple = py::typing::Tuple<float, float, float>;

// Taking a reference to float[3] makes the compiler reject any buffer that is not exactly three
// elements.
Triple makeTriple(const float (&xyz)[3]) { return Triple(py::make_tuple(xyz[0], xyz[1], xyz[2])); }

// Fills a zeroed triple through one of the IMU's output operations.
template <void (IIMU::*Read)(float*)>
Triple triple(IMU& imu) {
    // The buffer starts zeroed, so any element the operation leaves unwritten reads back as 0.0
    // rather than an indeterminate value.
    float xyz[3] = {0.0F, 0.0F, 0.0F};
    (imu.*Read)(xyz);
    return makeTriple(xyz);
}

}  // namespace

void init_imu(py::module_& m) {
    // The std::shared_ptr holder lets other modules take the same IMU object as a shared pointer,
    // as the Drive constructor's ImuArg does.
    tavrin_bindings::class_<IMU, std::shared_ptr<IMU>>(m, "IMU")
        .def(py::init([]() { return std::make_shared<IMU>(); }), "Create an IMU instance")
        .def(
            "read",
            [](IMU& imu) {
                // All three buffers are zero-filled for the same reason as in triple. The result
                // nests as ((ax, ay, az), (gx, gy, gz), (mx, my, mz)).
                float a[3] = {0.0F, 0.0F, 0.0F};
                float g[3] = {0.0F, 0.0F, 0.0F};
                float mag[3] = {0.0F, 0.0F, 0.0F};
                imu.read(a, g, mag);
                return py::typing::Tuple<Triple, Triple, Triple>(
                    py::make_tuple(makeTriple(a), makeTriple(g), makeTriple(mag)));
            },
            "Read acceleration, gyroscope, and magnetometer data")
        .def("get_angular_velocity", &triple<&IIMU::getAngularVelocity>,
             "Get angular velocity (gyroscope) as (x, y, z) in rad/s")
        .def("get_yaw_rate", &IIMU::getYawRate,
             "Get angular rate along the configured turn axis in rad/s (default mode: world_z)")
        // Taken as a Python str: bytes and other objects are refused with TypeError.
        .def(
            "set_yaw_rate_axis_mode",
            [](IMU& imu, const py::str& mode) { imu.setYawRateAxisMode(mode.cast<std::string>()); }, py::arg("mode"),
             "Set turn-rate axis mode used by get_yaw_rate(): 'world_z' (default), 'body_x', 'body_y', or 'body_z'")
        .def("get_yaw_rate_axis_mode", &IIMU::getYawRateAxisModeName, "Get current turn-rate axis mode string")
        .def("get_linear_acceleration", &triple<&IIMU::getLinearAcceleration>,
             "Get gravity-compensated linear acceleration as (x, y, z) in m/s\u00b2")
        .def("get_integrated_velocity", &triple<&IIMU::getIntegratedVelocity>,
             "Get firmware-integrated velocity as (x, y, z) in m/s")
        .def("reset_integrated_velocity", &IIMU::resetIntegratedVelocity,
             "Reset the firmware-integrated velocity accumulator")
        .def("calibrate", &IIMU::calibrate, "Calibrate the IMU sensor")
        .def("get_heading", &IIMU::getHeading, "Get firmware-computed heading in radians");
}
