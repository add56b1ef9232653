// _tavrin_bare: the baseline of the binding benchmarks. Each class carries methods with
// the signatures of the real bindings (same argument and result conversions, same holder
// kinds) whose bodies do next to nothing, so a real call timed against its bare twin shows
// what the library itself adds. Built with the same flags as the package's modules and
// never installed.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>

#include "foundation/records.hpp"
#include "norl-kinematics/MotorCommands.hpp"

namespace py = pybind11;
using norl::foundation::ChassisVelocity;
using norl::kinematics::MotorCommands;

namespace {

// Polymorphic like the hal sensors and motors, so the calls go through a virtual table.
// One type per Python class (the tag), as each C++ type is registered once.
constexpr int kMotorTag = 3;

template <int Tag>
class BareDevice {
public:
    virtual ~BareDevice() = default;
    virtual int readInt() const { return value_; }
    virtual bool readBool() const { return (value_ & 1) != 0; }
    virtual float readFloat() { return static_cast<float>(value_); }
    virtual void write(int value) { command_ = value; }

private:
    // What the real device reads in the benchmark, so results convert alike (Python keeps
    // small integers cached): about 512 on a fresh analog port, back-EMF 0 on a motor.
    int value_ = Tag == kMotorTag ? 0 : 512;
    int command_ = 0;
};

class BareKinematics {
public:
    virtual ~BareKinematics() = default;
    virtual MotorCommands applyCommand(const ChassisVelocity& cmd, double dt) {
        return MotorCommands{{cmd.vx - cmd.wz * dt, cmd.vx + cmd.wz * dt}, false, 0};
    }
};

}  // namespace

PYBIND11_MODULE(_tavrin_bare, m) {
    m.doc() = "Baseline methods for the binding benchmarks";
    py::module_::import("tavrin.foundation");  // ChassisVelocity and MotorCommands

    using Analog = BareDevice<0>;
    using Digital = BareDevice<1>;
    using Imu = BareDevice<2>;
    using Motor = BareDevice<kMotorTag>;
    py::class_<Analog>(m, "AnalogSensor")
        .def(py::init<>())
        .def("read", [](const Analog& self) { return self.readInt(); });
    py::class_<Digital>(m, "DigitalSensor")
        .def(py::init<>())
        .def("read", [](const Digital& self) { return self.readBool(); });
    py::class_<Imu, std::shared_ptr<Imu>>(m, "IMU")
        .def(py::init([]() { return std::make_shared<Imu>(); }))
        .def("get_yaw_rate", [](Imu& self) { return self.readFloat(); });
    py::class_<Motor>(m, "Motor")
        .def(py::init<>())
        .def("set_speed", [](Motor& self, int percent) { self.write(percent); }, py::arg("percent"))
        .def("get_bemf", [](const Motor& self) { return self.readInt(); });
    py::class_<BareKinematics, std::shared_ptr<BareKinematics>>(m, "DifferentialKinematics")
        .def(py::init([]() { return std::make_shared<BareKinematics>(); }))
        .def("apply_command",
             [](BareKinematics& self, const ChassisVelocity& cmd, double dt) { return self.applyCommand(cmd, dt); },
             py::arg("cmd"), py::arg("dt"));
}
