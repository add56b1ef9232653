#pragma once

#include <atomic>
#include <string_view>

#include "foundation/api.hpp"

namespace norl::foundation {

// Process-wide switch: in speed mode the motors take raw power and back-EMF and
// encoder readings are not available.
class TAVRIN_API SpeedModeContext {
public:
    static SpeedModeContext& instance();

    bool isSpeedModeEnabled() const noexcept { return enabled_.load(std::memory_order_acquire); }
    void setSpeedModeEnabled(bool on) noexcept { enabled_.store(on, std::memory_order_release); }

    // Throws std::runtime_error naming `tag` while speed mode is on. Inline: every encoder
    // reading asks, and the answer is nearly always no.
    void assertBemfAvailable(std::string_view tag) const {
        if (isSpeedModeEnabled()) {
            throwBemfUnavailable(tag);
        }
    }

private:
    [[noreturn]] static void throwBemfUnavailable(std::string_view tag);

    SpeedModeContext() = default;
    std::atomic<bool> enabled_{false};
};

}  // namespace norl::foundation
