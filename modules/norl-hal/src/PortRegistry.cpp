/*
 * Keeps the set of taken ports under one mutex, each call locking it for a single set operation;
 * registerPort logs only after acquire has returned and released the lock.
 */
#include "norl-hal/src/PortRegistry.hpp"

#include "foundation/logging.hpp"

namespace norl::hal {

bool PortRegistry::acquire(int port) {
    std::lock_guard<std::mutex> lock(mutex_);
    // insert's second member is false when the port is already present, and the set is left
    // unchanged.
    return ports_.insert(port).second;
}

void PortRegistry::release(int port) {
    std::lock_guard<std::mutex> lock(mutex_);
    ports_.erase(port);
}

void PortRegistry::registerPort(int port, std::string_view device, std::string_view source) {
    if (!acquire(port)) {
        logging::warn(source, "{} port {} is already in use!", device, port);
    }
}

bool PortRegistry::contains(int port) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return ports_.count(port) != 0;
}

}  // namespace norl::hal
