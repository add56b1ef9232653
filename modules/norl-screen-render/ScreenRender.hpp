#pragma once

#include <functional>
#include <string>

namespace norl::hal::screen_render {

// The robot screen's writer. It keeps the current screen setting; this build has no
// screen, so state messages are discarded (or handed to a listener that tests install).
class ScreenRender {
public:
    using StateListener = std::function<void(const std::string&)>;

    static ScreenRender& instance();

    void setCurrentScreenSetting(std::string setting);
    const std::string& currentScreenSetting() const { return currentScreenSetting_; }

    void sendState(const std::string& state);

    // Test hook: receives every state message sent until it is replaced or cleared.
    void setStateListener(StateListener listener);

private:
    std::string currentScreenSetting_;
    StateListener listener_;
};

}  // namespace norl::hal::screen_render
