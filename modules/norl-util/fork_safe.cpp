#include "norl-util/fork_safe.hpp"

#include <pthread.h>

#include <mutex>

namespace norl::util {

// The enrolled locks of the process, newest first. The list's own lock is held across
// the fork as well, so that no lock joins or leaves the list while it is being walked.
struct ForkGuardList {
    static std::mutex& mutex() {
        static std::mutex* const instance = new std::mutex;  // used by guards destroyed at exit
        return *instance;
    }
    static ForkGuard*& newest() {
        static ForkGuard* head = nullptr;
        return head;
    }

    static void beforeFork() {
        mutex().lock();
        for (ForkGuard* g = newest(); g != nullptr; g = g->older_) {
            g->take_(g->lock_);
        }
    }
    static void afterFork() {
        for (ForkGuard* g = newest(); g != nullptr; g = g->older_) {
            g->release_(g->lock_);
        }
        mutex().unlock();
    }

    static void enrol(ForkGuard* guard) {
        static const bool handlersInstalled = pthread_atfork(&beforeFork, &afterFork, &afterFork) == 0;
        (void)handlersInstalled;
        std::lock_guard<std::mutex> lock(mutex());
        guard->older_ = newest();
        if (guard->older_ != nullptr) {
            guard->older_->newer_ = guard;
        }
        newest() = guard;
    }

    static void leave(ForkGuard* guard) {
        std::lock_guard<std::mutex> lock(mutex());
        if (guard->newer_ != nullptr) {
            guard->newer_->older_ = guard->older_;
        } else {
            newest() = guard->older_;
        }
        if (guard->older_ != nullptr) {
            guard->older_->newer_ = guard->newer_;
        }
    }
};

ForkGuard::ForkGuard(void* lock, Action take, Action release) noexcept
    : lock_(lock), take_(take), release_(release) {
    ForkGuardList::enrol(this);
}

ForkGuard::~ForkGuard() { ForkGuardList::leave(this); }

}  // namespace norl::util
