/*
 * Turns a probe of the platform's components into a verdict that callers can read or enforce.
 * probe() fills a ProbeResult, and summary() renders that result as one header line plus one line
 * per component. requireHealthy() either logs the component count and returns, or logs the summary
 * and throws ProbeFailedError. That exception's message is the same summary, and it keeps the
 * whole result.
 */
#include "norl-hal/src/Platform.hpp"

#include <utility>

#include "foundation/logging.hpp"

namespace norl::hal::platform {
namespace {
constexpr const char* kSource = "modules/norl-hal/src/Platform";
}  // namespace

const char* toString(Component component) {
    switch (component) {
        case Component::STM32_BRIDGE: return "stm32_bridge";
        case Component::IMU: return "imu";
        case Component::MOTORS: return "motors";
    }
    // With no default in the switch, any value outside the three enumerators falls through to
    // here, e.g. static_cast<Component>(3).
    return "unknown";
}

// Copies the failing entries in stored order, whether or not they were required, so this list can
// be non-empty while ok is true.
std::vector<ComponentStatus> ProbeResult::failedComponents() const {
    std::vector<ComponentStatus> failed;
    for (const ComponentStatus& status : components) {
        if (!status.ok) {
            failed.push_back(status);
        }
    }
    return failed;
}

std::string ProbeResult::summary() const {
    std::string text = "Platform probe: ";
    text += ok ? "OK" : "FAILED";
    text += "\n";
    for (const ComponentStatus& status : components) {
        text += "  - ";
        text += toString(status.component);
        text += ": ";
        text += status.ok ? "ok" : "FAIL";
        // An empty detail adds no parentheses at all, giving "  - motors: FAIL".
        if (!status.detail.empty()) {
            text += " (" + status.detail + ")";
        }
        text += "\n";
    }
    return text;
}

ProbeFailedError::ProbeFailedError(ProbeResult result)
    : std::runtime_error(result.summary()), result_(std::move(result)) {}

void Platform::requireHealthy(const ProbeOptions& options) {
    ProbeResult result = probe(options);
    if (result.ok) {
        logging::info(kSource, "[Platform] probe ok ({} components)", result.components.size());
        return;
    }
    logging::error(kSource, "[Platform] probe failed:\n{}", result.summary());
    // The summary is already logged, so the result can be moved into the exception.
    throw ProbeFailedError(std::move(result));
}

}  // namespace norl::hal::platform
