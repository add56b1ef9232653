/*
 * Keeps one process-wide screen writer that stores the current screen setting and passes each
 * state message to an installed listener, or drops it when none is set.
 */
#include "norl-screen-render/ScreenRender.hpp"

#include <utility>

namespace norl::hal::screen_render {

ScreenRender& ScreenRender::instance() {
    static ScreenRender writer;
    return writer;
}

void ScreenRender::setCurrentScreenSetting(std::string setting) { currentScreenSetting_ = std::move(setting); }

void ScreenRender::sendState(const std::string& state) {
    if (listener_) {
        listener_(state);
    }
}

void ScreenRender::setStateListener(StateListener listener) { listener_ = std::move(listener); }

}  // namespace norl::hal::screen_render
