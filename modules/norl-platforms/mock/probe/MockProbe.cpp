// The mock platform's health probe: every component is healthy unless a test forced
// it to fail. The forced-failure table belongs to the module that carries this code.
#include <array>
#include <mutex>
#include <stdexcept>
#include <string>

#include "norl-hal/src/Platform.hpp"
#include "norl-util/fork_safe.hpp"

namespace norl::hal::platform {
namespace {

constexpr std::size_t kComponents = 3;

norl::util::ForkSafe<std::mutex> forcedMutex;  // a forked child probes too
std::array<bool, kComponents> forcedFailures{};

bool isForced(std::size_t index) {
    std::lock_guard<std::mutex> lock(forcedMutex);
    return forcedFailures[index];
}

}  // namespace

ProbeResult Platform::probe(const ProbeOptions& options) {
    const bool required[kComponents] = {options.require_stm32, options.require_imu, options.require_motors};
    ProbeResult result;
    result.ok = true;
    for (std::size_t i = 0; i < kComponents; ++i) {
        const bool forced = isForced(i);
        result.components.push_back(
            ComponentStatus{static_cast<Component>(i), !forced, forced ? "mock: forced failure" : "mock: ok"});
        if (forced && required[i]) {
            result.ok = false;
        }
    }
    return result;
}

void Platform::setMockProbeFailure(Component component, bool fail) {
    const auto index = static_cast<std::size_t>(component);
    if (index >= kComponents) {
        throw std::invalid_argument("Unknown platform component " + std::to_string(index));
    }
    std::lock_guard<std::mutex> lock(forcedMutex);
    forcedFailures[index] = fail;
}

void Platform::clearMockProbeFailures() {
    std::lock_guard<std::mutex> lock(forcedMutex);
    forcedFailures.fill(false);
}

}  // namespace norl::hal::platform
