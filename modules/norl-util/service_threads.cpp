#include "norl-util/service_threads.hpp"

#include <pthread.h>

#include <atomic>

namespace norl::util {
namespace {

std::atomic<int> running{0};
std::atomic<bool> endClaimed{false};

// Only the forking thread lives on in a child forked without exec, and it serves nobody.
void startAfreshInChild() noexcept {
    running.store(0);
    endClaimed.store(false);
}

[[maybe_unused]] const bool forkHandlerInstalled = pthread_atfork(nullptr, nullptr, &startAfreshInChild) == 0;

}  // namespace

ServiceThread::ServiceThread() noexcept { running.fetch_add(1); }

ServiceThread::~ServiceThread() { running.fetch_sub(1); }

int serviceThreads() noexcept { return running.load(); }

bool claimEndOfLastThread() noexcept { return !endClaimed.exchange(true); }

}  // namespace norl::util
