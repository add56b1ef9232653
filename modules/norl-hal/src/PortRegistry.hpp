#pragma once

#include <mutex>
#include <set>
#include <string_view>

#include "foundation/api.hpp"
#include "norl-util/fork_safe.hpp"

namespace norl::hal {

// Advisory record of the ports that live devices of one class have taken. It never
// refuses: a second device on a taken port is only warned about by its class.
class TAVRIN_API PortRegistry {
public:
    // True when the port was free (and is now taken), false when it was already taken.
    bool acquire(int port);
    void release(int port);
    // acquire(), warning "<device> port <n> is already in use!" under `source` when the
    // port was taken (logged after the registry's mutex is released).
    void registerPort(int port, std::string_view device, std::string_view source);
    bool contains(int port) const;

private:
    mutable norl::util::ForkSafe<std::mutex> mutex_;  // a forked child builds devices too
    std::set<int> ports_;
};

}  // namespace norl::hal
