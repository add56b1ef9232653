/*
 * Keeps one never-destroyed speed-mode switch for the process and throws the error for back-EMF or
 * encoder readings asked for while it is on.
 */
#include "foundation/speed_mode.hpp"

#include <stdexcept>
#include <string>

namespace norl::foundation {

SpeedModeContext& SpeedModeContext::instance() {
    static SpeedModeContext* const context = new SpeedModeContext;  // lives until the process ends
    return *context;
}

void SpeedModeContext::throwBemfUnavailable(std::string_view tag) {
    throw std::runtime_error(std::string(tag) + ": back-EMF and encoder readings are not available in speed mode");
}

}  // namespace norl::foundation
