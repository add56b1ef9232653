#include "norl-hal/src/PortRegistry.hpp"

namespace norl::hal {

bool PortRegistry::acquire(int port) {
    std::lock_guard<std::mutex> lock(mutex_);
    return ports_.insert(port).second;
}

void PortRegistry::release(int port) {
    std::lock_guard<std::mutex> lock(mutex_);
    ports_.erase(port);
}

bool PortRegistry::contains(int port) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return ports_.count(port) != 0;
}

}  // namespace norl::hal
