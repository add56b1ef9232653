// tavrin.hal.platform: the hardware health probe and the platform's odometry.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <string>

#include "../common/named_types.hpp"
#include "norl-hal/src/Platform.hpp"
#include "norl-kinematics/IKinematics.hpp"
#include "norl-odometry/IOdometry.hpp"
#include "sections.hpp"

namespace py = pybind11;
using norl::hal::platform::Component;
using norl::hal::platform::ComponentStatus;
using norl::hal::platform::Platform;
using norl::hal::platform::ProbeFailedError;
using norl::hal::platform::ProbeOptions;
using norl::hal::platform::ProbeResult;
using norl::kinematics::IKinematics;

namespace {

// Doc string of create_odometry below.
constexpr const char* kCreateOdometryDoc =
    "Construct the platform-canonical odometry implementation.\n"
    "\n"
    "Each platform bundle owns one odometry implementation that is\n"
    "the single source of truth for pose. The ferrox bundle reads\n"
    "STM32-computed dead-reckoning over LCM; the mock bundle reads\n"
    "the in-process SimWorld. ``kinematics`` is forwarded so the\n"
    "implementation can push pre-baked kinematics matrices to the\n"
    "coprocessor where applicable.";

// Produces, for example, <ComponentStatus X ok=True> when detail is empty, or <ComponentStatus X
// ok=False detail='...'> otherwise, where X is toString of the component.
std::string statusRepr(const ComponentStatus& status) {
    std::string text = "<ComponentStatus ";
    text += norl::hal::platform::toString(status.component);
    text += status.ok ? " ok=True" : " ok=False";
    if (!status.detail.empty()) {
        text += " detail='" + status.detail + "'";
    }
    return text + ">";
}

}  // namespace

void init_platform(py::module_& m) {
    py::module_ sub = m.def_submodule("platform", "Hardware health-check API");

    // export_values also puts STM32_BRIDGE, IMU and MOTORS directly on the platform submodule,
    // next to Component.STM32_BRIDGE and the others.
    py::enum_<Component> component(sub, "Component");
    component.value("STM32_BRIDGE", Component::STM32_BRIDGE)
        .value("IMU", Component::IMU)
        .value("MOTORS", Component::MOTORS)
        .export_values();
    tavrin_bindings::refuse_foreign_self(component);

    tavrin_bindings::class_<ComponentStatus>(sub, "ComponentStatus")
        .def_readonly("component", &ComponentStatus::component)
        .def_readonly("ok", &ComponentStatus::ok)
        .def_readonly("detail", &ComponentStatus::detail)
        .def("__repr__", &statusRepr);

    // __bool__ returns ok, so a result can be tested directly, as in "if Platform.probe():".
    // __repr__ reuses summary().
    tavrin_bindings::class_<ProbeResult>(sub, "ProbeResult")
        .def_readonly("ok", &ProbeResult::ok)
        .def_readonly("components", &ProbeResult::components)  // elements refer into the result
        .def("failed_components", &ProbeResult::failedComponents)
        .def("summary", &ProbeResult::summary)
        .def("__bool__", [](const ProbeResult& r) { return r.ok; })
        .def("__repr__", &ProbeResult::summary);

    // Every field is read-write, so callers start from the defaults of ProbeOptions() and change
    // only the timeouts or requirements they need.
    tavrin_bindings::class_<ProbeOptions>(sub, "ProbeOptions")
        .def(py::init<>())
        .def_readwrite("stm32_timeout_ms", &ProbeOptions::stm32_timeout_ms)
        .def_readwrite("imu_timeout_ms", &ProbeOptions::imu_timeout_ms)
        .def_readwrite("motor_timeout_ms", &ProbeOptions::motor_timeout_ms)
        .def_readwrite("require_stm32", &ProbeOptions::require_stm32)
        .def_readwrite("require_imu", &ProbeOptions::require_imu)
        .def_readwrite("require_motors", &ProbeOptions::require_motors);

    // Deriving from RuntimeError lets Python code catch a failed require_healthy with either
    // ProbeFailedError or RuntimeError.
    py::register_exception<ProbeFailedError>(sub, "ProbeFailedError", PyExc_RuntimeError);

    // One default ProbeOptions object, built here and reused by every call that omits it.
    tavrin_bindings::class_<Platform>(sub, "Platform")
        .def_static("probe", &Platform::probe, py::arg_v("options", ProbeOptions(), "ProbeOptions()"))
        .def_static("require_healthy", &Platform::requireHealthy, py::arg_v("options", ProbeOptions(), "ProbeOptions()"))
        .def_static("set_mock_probe_failure", &Platform::setMockProbeFailure, py::arg("component"), py::arg("fail"))
        .def_static("clear_mock_probe_failures", &Platform::clearMockProbeFailures)
        // The odometry shares the native kinematics, whose motors live in the kinematics'
        // Python object: the odometry keeps that object alive. None is no kinematics.
        // (Tied here rather than with a keep_alive policy, which crashes the dispatcher
        // when the argument fails to convert.)
        .def_static(
            "create_odometry",
            [](std::shared_ptr<IKinematics> kinematics) {
                // Casting the shared_ptr returns the Python object already registered for that
                // kinematics, and none(false) guarantees it is not None.
                py::object owner = py::cast(kinematics);  // the caller's kinematics object
                py::object odometry = py::cast(Platform::createOdometry(std::move(kinematics)));
                // Keeps owner alive for as long as odometry lives, so the motors held by the
                // kinematics' Python object outlast the odometry that reads them.
                py::detail::keep_alive_impl(odometry, owner);
                return tavrin_bindings::object_of<norl::odometry::IOdometry>(std::move(odometry));
            },
            py::arg("kinematics").none(false), kCreateOdometryDoc);
}
