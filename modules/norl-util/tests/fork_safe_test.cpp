#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "norl-util/fork_safe.hpp"
#include "norl-util/spin_lock.hpp"
#include "norl-util/tests/wait_for_child.hpp"

namespace {

template <typename Lock>
class ForkSafeLock : public ::testing::Test {};
using Locks = ::testing::Types<norl::util::SpinLock, std::mutex>;
TYPED_TEST_SUITE(ForkSafeLock, Locks);

// Only the forking thread lives on in the child: a lock another thread held at the fork
// would never be released there.
TYPED_TEST(ForkSafeLock, AChildForkedWhileAnotherThreadHoldsItCanTakeIt) {
    norl::util::ForkSafe<TypeParam> lock;
    std::atomic<bool> held{false};
    std::thread holder([&] {
        std::lock_guard<TypeParam> guard(lock);
        held.store(true);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));  // the fork below starts meanwhile
    });
    while (!held.load()) {
        std::this_thread::yield();
    }
    const pid_t child = ::fork();
    if (child == 0) {
        std::lock_guard<TypeParam> guard(lock);
        ::_exit(0);
    }
    holder.join();
    ASSERT_GT(child, 0);
    EXPECT_EQ(norl::test::exitStatusOf(child), 0);
}

}  // namespace
