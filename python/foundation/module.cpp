// tavrin.foundation: the shared records and the switches of the foundation layer.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/typing.h>

#include <cmath>
#include <string>

#include "../common/standard_error.hpp"
#include "foundation/logging.hpp"
#include "foundation/records.hpp"
#include "foundation/speed_mode.hpp"
#include "norl-kinematics/MotorCommands.hpp"
#include "sections.hpp"

namespace py = pybind11;
using namespace norl::foundation;

namespace {

// Turns a Python log-level argument into a logging::Level: a str goes to logging::parse_level,
// whose false result raises ValueError quoting the given text, and anything that is not a str
// raises TypeError. The info start value only initialises the variable, since each path either
// returns what parse_level filled in or throws.
logging::Level levelFromPython(const py::handle& value) {
    logging::Level level = logging::Level::info;
    if (py::isinstance<py::str>(value)) {
        const auto name = value.cast<std::string>();
        if (!logging::parse_level(name, level)) {
            throw py::value_error("unknown log level '" + name + "' (use debug, info, warn, error or off)");
        }
        return level;
    }
    throw py::type_error("log level must be a str");
}

// The log level as the caller gave it: levelFromPython refuses anything but a known name
// with its own TypeError and ValueError texts. Signature lines show it as str.
class LevelArgument : public py::object {
public:
    using py::object::object;
    // Accepting every object lets any argument reach levelFromPython, so a wrong type or name
    // fails with that function's TypeError or ValueError text instead of pybind11's generic
    // message about incompatible arguments.
    static bool check_(py::handle) { return true; }
};

// A logged text as Python text. Log lines carry bytes as the caller passed them (a stored
// calibration value, say), which need not be UTF-8: such bytes read as U+FFFD.
py::str textOf(const std::string& bytes) {
    // The "replace" error handler turns each invalid UTF-8 sequence into U+FFFD instead of
    // raising, so a null result means some other failure with a Python error already set, which
    // error_already_set then carries.
    PyObject* text = PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "replace");
    if (text == nullptr) {
        throw py::error_already_set();
    }
    // Stealing takes over the new reference that the decoder returned, so it is released exactly
    // once when the py::str goes away.
    return py::reinterpret_steal<py::str>(text);
}

}  // namespace

namespace pybind11::detail {
template <>
struct handle_type_name<LevelArgument> {
    // Signature lines name the parameter as str instead of the C++ class name LevelArgument.
    static constexpr auto name = const_name("str");
};
}  // namespace pybind11::detail

PYBIND11_MODULE(foundation, m) {
    tavrin_bindings::forget_closed_standard_error();
    m.doc() = "Shared records and process-wide switches of the tavrin foundation layer";

    // Every gain defaults to 0, so PidGains() is all zeros; __repr__ lists the fields in
    // constructor order, so its text reads as a call.
    tavrin_bindings::class_<PidGains>(m, "PidGains", "Proportional, integral and derivative gains.")
        .def(py::init([](double kp, double ki, double kd) { return PidGains{kp, ki, kd}; }), py::arg("kp") = 0.0,
             py::arg("ki") = 0.0, py::arg("kd") = 0.0)
        .def_readwrite("kp", &PidGains::kp)
        .def_readwrite("ki", &PidGains::ki)
        .def_readwrite("kd", &PidGains::kd)
        .def("__repr__", [](const PidGains& g) {
            return "PidGains(kp=" + reprFloat(g.kp) + ", ki=" + reprFloat(g.ki) + ", kd=" + reprFloat(g.kd) +
                   ")";
        });

    tavrin_bindings::class_<Feedforward>(m, "Feedforward", "Static (ks), velocity (kv) and acceleration (ka) feedforward gains.")
        .def(py::init([](double ks, double kv, double ka) { return Feedforward{ks, kv, ka}; }), py::arg("ks") = 0.0,
             py::arg("kv") = 0.0, py::arg("ka") = 0.0)
        .def_readwrite("ks", &Feedforward::ks)
        .def_readwrite("kv", &Feedforward::kv)
        .def_readwrite("ka", &Feedforward::ka)
        .def("__repr__", [](const Feedforward& f) {
            return "Feedforward(ks=" + reprFloat(f.ks) + ", kv=" + reprFloat(f.kv) + ", ka=" +
                   reprFloat(f.ka) + ")";
        });

    tavrin_bindings::class_<PidConfig>(m, "PidConfig", "Gains and limits of the PID controller.\n\n"
                                                      "output_min/output_max clamp the output and integral_min/integral_max the "
                                                      "integral (-inf/inf: no limit); d_filter_alpha in [0, 1) low-passes the "
                                                      "derivative (0: unfiltered).")
        .def(py::init([](double kp, double ki, double kd, double output_min, double output_max, double integral_min,
                         double integral_max, double d_filter_alpha) {
                 // Aggregate initialisation is positional: these arguments must stay in
                 // PidConfig's field order, or a reordered struct would silently swap values such
                 // as an output limit and an integral limit.
                 return PidConfig{kp, ki, kd, output_min, output_max, integral_min, integral_max, d_filter_alpha};
             }),
             py::arg("kp") = 0.0, py::arg("ki") = 0.0, py::arg("kd") = 0.0, py::arg("output_min") = -INFINITY,
             py::arg("output_max") = INFINITY, py::arg("integral_min") = -INFINITY, py::arg("integral_max") = INFINITY,
             py::arg("d_filter_alpha") = 0.0)
        .def_readwrite("kp", &PidConfig::kp)
        .def_readwrite("ki", &PidConfig::ki)
        .def_readwrite("kd", &PidConfig::kd)
        .def_readwrite("output_min", &PidConfig::output_min)
        .def_readwrite("output_max", &PidConfig::output_max)
        .def_readwrite("integral_min", &PidConfig::integral_min)
        .def_readwrite("integral_max", &PidConfig::integral_max)
        .def_readwrite("d_filter_alpha", &PidConfig::d_filter_alpha)
        .def("__repr__", [](const PidConfig& c) {
            return "PidConfig(kp=" + reprFloat(c.kp) + ", ki=" + reprFloat(c.ki) + ", kd=" + reprFloat(c.kd) +
                   ", output_min=" + reprFloat(c.output_min) + ", output_max=" + reprFloat(c.output_max) +
                   ", integral_min=" + reprFloat(c.integral_min) + ", integral_max=" +
                   reprFloat(c.integral_max) + ", d_filter_alpha=" + reprFloat(c.d_filter_alpha) + ")";
        });

    tavrin_bindings::class_<MotorCalibration>(m, "MotorCalibration",
                                 "Per-motor calibration: wheel radians per encoder tick, velocity low-pass factor "
                                 "and optional firmware PID gains.")
        .def(py::init([](double ticks_to_rad, double vel_lpf_alpha, std::optional<PidGains> pid_gains) {
                 // The keyword defaults below come from a default-constructed MotorCalibration, so
                 // Python's defaults follow the C++ ones; they are read once, when the module
                 // registers the class.
                 return MotorCalibration{ticks_to_rad, vel_lpf_alpha, pid_gains};
             }),
             py::arg("ticks_to_rad") = MotorCalibration{}.ticks_to_rad,
             py::arg("vel_lpf_alpha") = MotorCalibration{}.vel_lpf_alpha, py::arg("pid_gains") = py::none())
        .def_readwrite("ticks_to_rad", &MotorCalibration::ticks_to_rad)
        .def_readwrite("vel_lpf_alpha", &MotorCalibration::vel_lpf_alpha)
        .def_property(
            "pid_gains", [](const MotorCalibration& c) { return c.pid_gains; },
            // The setter's argument named in its signature line ("value", not "arg0").
            py::cpp_function([](MotorCalibration& c, std::optional<PidGains> value) { c.pid_gains = value; },
                             py::is_method(m.attr("MotorCalibration")), py::arg("value")),
            "Firmware PID gains as a PidGains copy, or None. Assign a whole PidGains (or None) to change them.")
        .def("__repr__", [](const MotorCalibration& c) {
            std::string gains = "None";
            if (c.pid_gains) {
                // The gains are shown through the registered PidGains __repr__, so the nested text
                // has the same PidGains(kp=..., ...) form.
                gains = py::repr(py::cast(*c.pid_gains)).cast<std::string>();
            }
            return "MotorCalibration(ticks_to_rad=" + reprFloat(c.ticks_to_rad) +
                   ", vel_lpf_alpha=" + reprFloat(c.vel_lpf_alpha) + ", pid_gains=" + gains + ")";
        });

    // The constructor always sets z to 0 and __repr__ leaves it out, although z stays writable
    // through its attribute; Python floats are narrowed to float here.
    tavrin_bindings::class_<Pose>(m, "Pose", "x and y in metres, theta (heading) in radians; z is unused and stays 0.")
        .def(py::init([](float x, float y, float theta) { return Pose{x, y, 0.0F, theta}; }), py::arg("x") = 0.0F,
             py::arg("y") = 0.0F, py::arg("theta") = 0.0F)
        .def_readwrite("x", &Pose::x)
        .def_readwrite("y", &Pose::y)
        .def_readwrite("z", &Pose::z)
        .def_readwrite("theta", &Pose::theta)
        .def("__repr__", [](const Pose& p) {
            return "Pose(x=" + reprFloat(p.x) + ", y=" + reprFloat(p.y) + ", theta=" + reprFloat(p.theta) +
                   ")";
        });

    tavrin_bindings::class_<ChassisVelocity>(m, "ChassisVelocity",
                                "Chassis velocity: vx forward and vy lateral in m/s, wz counter-clockwise in rad/s.")
        .def(py::init([](double vx, double vy, double wz) { return ChassisVelocity{vx, vy, wz}; }),
             py::arg("vx") = 0.0, py::arg("vy") = 0.0, py::arg("wz") = 0.0)
        .def_readwrite("vx", &ChassisVelocity::vx)
        .def_readwrite("vy", &ChassisVelocity::vy)
        .def_readwrite("wz", &ChassisVelocity::wz)
        .def("__repr__", [](const ChassisVelocity& v) {
            return "ChassisVelocity(vx=" + reprFloat(v.vx) + ", vy=" + reprFloat(v.vy) +
                   ", wz=" + reprFloat(v.wz) + ")";
        });

    using norl::kinematics::MotorCommands;
    tavrin_bindings::class_<MotorCommands>(m, "MotorCommands",
                              "Commanded wheel speeds in rad/s (wheel order), whether they were scaled down, "
                              "and a status word that is always 0 in this build.")
        .def(py::init([](std::vector<double> wheel_speeds, bool saturated) {
                 // The status word is always set to 0 on construction; __repr__ shows only the
                 // wheel speeds and saturated.
                 return MotorCommands{std::move(wheel_speeds), saturated, 0};
             }),
             py::arg("wheel_speeds") = std::vector<double>{}, py::arg("saturated") = false)
        .def_readwrite("wheel_speeds", &MotorCommands::wheelSpeeds)
        .def_readwrite("saturated", &MotorCommands::saturated)
        .def_readwrite("status", &MotorCommands::status)
        .def("__repr__", [](const MotorCommands& c) {
            // The wheel speeds are converted to a Python list (pybind11/stl.h) and shown with that
            // list's repr, e.g. "[1.0, -1.0]".
            return "MotorCommands(wheel_speeds=" + py::repr(py::cast(c.wheelSpeeds)).cast<std::string>() +
                   ", saturated=" + (c.saturated ? "True" : "False") + ")";
        });

    // These run after PidGains, Pose, ChassisVelocity and the other records are registered,
    // because pybind11 looks up a class's Python name as each function is registered; registered
    // any earlier, those signatures would show C++ names.
    bindMotionRecords(m);
    bindDrive(m);

    // The speed-mode switch lives in the SpeedModeContext instance, so every caller in the process
    // sees the same setting.
    m.def(
        "set_speed_mode", [](bool on) { SpeedModeContext::instance().setSpeedModeEnabled(on); }, py::arg("on"),
        "Switch speed mode on or off: in speed mode back-EMF and encoder readings are unavailable.");
    m.def(
        "is_speed_mode_enabled", []() { return SpeedModeContext::instance().isSpeedModeEnabled(); },
        "Whether speed mode is on.");

    // Each call to set_log_level passes through LevelArgument and levelFromPython, so anything but
    // a known level name fails before the threshold changes.
    m.def(
        "set_log_level", [](const LevelArgument& level) { logging::set_threshold(levelFromPython(level)); },
        py::arg("level"), "Set the log threshold: 'debug', 'info', 'warn', 'error' or 'off'.");
    m.def(
        "get_log_level",
        []() {
            // The name is lower-cased by shifting each byte from 'A'..'Z' to 'a'..'z', e.g. "WARN"
            // becomes "warn"; this relies on level_name returning only upper-case letters, since
            // any other byte would be shifted too.
            std::string name(logging::level_name(logging::threshold()));
            for (char& c : name) {
                c = static_cast<char>(c - 'A' + 'a');
            }
            return name;
        },
        "The log threshold as a lower-case name.");

    // The kept records are cleared before capture starts, so each capture begins empty and records
    // from an earlier capture are lost.
    m.def("start_log_capture", []() { logging::clear_captured(); logging::start_capture(); },
          "Start keeping log records in memory (they are still written to standard error).");
    // Stopping leaves the kept records in place for captured_logs until clear_log_capture.
    m.def("stop_log_capture", &logging::stop_capture, "Stop keeping log records; the kept ones stay readable.");
    m.def(
        "captured_logs",
        []() {
            // The typed List makes the signature line read list[tuple[int, str, str]] instead of a
            // bare list.
            py::typing::List<py::typing::Tuple<int, std::string, std::string>> out;
            for (const auto& r : logging::captured()) {
                // The level becomes a plain int, and source and text go through textOf, so a
                // record holding non-UTF-8 bytes still yields a str instead of raising partway
                // through the list.
                out.append(py::make_tuple(static_cast<int>(r.level), textOf(r.source), textOf(r.text)));
            }
            return out;
        },
        "The kept log records as (level, source, text) tuples; levels: 2 info, 3 warn, 4 error. "
        "Bytes of a record that are not UTF-8 read as U+FFFD.");
    // This forgets the kept records without changing whether capture is on.
    m.def("clear_log_capture", &logging::clear_captured, "Forget the kept log records.");
}
