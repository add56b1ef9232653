#pragma once

#include <atomic>
#include <thread>

namespace norl::util {

// A lock for critical sections of a few dozen instructions that never block inside:
// taking it free costs one atomic exchange and releasing it one plain store, where a
// mutex costs two locked operations and two library calls. A waiter spins briefly, then
// yields its time slice, so a holder that was preempted gets to run. Meets the Lockable
// requirements (std::lock_guard, std::unique_lock).
class SpinLock {
public:
    void lock() noexcept {
        while (locked_.exchange(true, std::memory_order_acquire)) {
            int spins = 0;
            while (locked_.load(std::memory_order_relaxed)) {
                if (++spins < kSpinsBeforeYield) {
                    pause();
                } else {
                    std::this_thread::yield();
                }
            }
        }
    }

    bool try_lock() noexcept {
        return !locked_.load(std::memory_order_relaxed) && !locked_.exchange(true, std::memory_order_acquire);
    }

    void unlock() noexcept { locked_.store(false, std::memory_order_release); }

private:
    static constexpr int kSpinsBeforeYield = 64;

    static void pause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
        asm volatile("yield");
#endif
    }

    std::atomic<bool> locked_{false};
};

}  // namespace norl::util
