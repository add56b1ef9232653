#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace norl::kinematics {
class IKinematics;
}
namespace norl::odometry {
class IOdometry;
}

namespace norl::hal::platform {

// The probed components, in probe order.
enum class Component : std::uint8_t { STM32_BRIDGE = 0, IMU = 1, MOTORS = 2 };

// "stm32_bridge", "imu", "motors"; "unknown" for any other value.
const char* toString(Component component);

struct ComponentStatus {
    Component component;
    bool ok;
    std::string detail;  // may be empty
};

struct ProbeResult {
    bool ok = false;  // the overall verdict: counts only the required components
    std::vector<ComponentStatus> components;

    std::vector<ComponentStatus> failedComponents() const;
    // "Platform probe: OK|FAILED" and one "  - name: ok|FAIL (detail)" line per component.
    std::string summary() const;
};

struct ProbeOptions {
    std::int32_t stm32_timeout_ms = 1500;
    std::int32_t imu_timeout_ms = 1500;
    std::int32_t motor_timeout_ms = 500;
    bool require_stm32 = true;
    bool require_imu = true;
    bool require_motors = false;
};

// Raised when a required component is not healthy; the message is the result's summary.
class ProbeFailedError : public std::runtime_error {
public:
    explicit ProbeFailedError(ProbeResult result);
    const ProbeResult& result() const noexcept { return result_; }

private:
    ProbeResult result_;
};

// Platform-level operations. Never instantiated.
class Platform {
public:
    Platform() = delete;

    static ProbeResult probe(const ProbeOptions& options);
    // Logs and returns when healthy; logs the summary and throws ProbeFailedError otherwise.
    static void requireHealthy(const ProbeOptions& options);

    // Test hooks of the mock platform: force a component's probe to fail. A value
    // outside Component is refused with std::invalid_argument.
    static void setMockProbeFailure(Component component, bool fail);
    static void clearMockProbeFailures();

    // The platform's one odometry implementation, sharing `kinematics` (an empty pointer
    // is accepted). The mock platform's odometry reports the simulated world's pose.
    static std::shared_ptr<odometry::IOdometry> createOdometry(std::shared_ptr<kinematics::IKinematics> kinematics);
};

}  // namespace norl::hal::platform
