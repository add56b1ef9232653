#include "norl-util/service_threads.hpp"

#include <pthread.h>

#include <atomic>
#include <cstdint>

namespace norl::util {
namespace {

// One word, so that a look at it is consistent: the number of service threads running in the
// low half, the number of times a service thread started or ended in the high half.
std::atomic<std::uint64_t> state{0};
constexpr std::uint64_t kChange = std::uint64_t{1} << 32;
std::atomic<bool> endClaimed{false};

// Only the forking thread lives on in a child forked without exec, and it serves nobody.
void startAfreshInChild() noexcept {
    state.store(0);
    endClaimed.store(false);
}

[[maybe_unused]] const bool forkHandlerInstalled = pthread_atfork(nullptr, nullptr, &startAfreshInChild) == 0;

}  // namespace

ServiceThread::ServiceThread() noexcept { state.fetch_add(kChange + 1); }

ServiceThread::~ServiceThread() { state.fetch_add(kChange - 1); }

ServiceThreads serviceThreads() noexcept {
    const std::uint64_t now = state.load();
    return {static_cast<int>(now & (kChange - 1)), static_cast<unsigned long>(now >> 32)};
}

bool claimEndOfLastThread() noexcept { return !endClaimed.exchange(true); }

}  // namespace norl::util
