#pragma once

#include "foundation/api.hpp"

namespace norl::util {

// One lock held across fork() (see ForkSafe). A guard lives inside the object that owns
// the lock and enrols the lock for as long as it lives.
class TAVRIN_API ForkGuard {
public:
    using Action = void (*)(void* lock);

    ForkGuard(void* lock, Action take, Action release) noexcept;
    ~ForkGuard();
    ForkGuard(const ForkGuard&) = delete;
    ForkGuard& operator=(const ForkGuard&) = delete;

private:
    friend struct ForkGuardList;
    void* lock_;
    Action take_;
    Action release_;
    ForkGuard* older_ = nullptr;
    ForkGuard* newer_ = nullptr;
};

// A lock that stays usable in a child forked without exec. Only the forking thread lives
// on in such a child: a lock another thread held at the fork would stay held for ever,
// over data that thread may have left half written. So every enrolled lock is taken just
// before each fork of the process and released just after it, in the parent and in the
// child. The locks are taken newest first (a lock created later is taken earlier).
//
// For locks held briefly and never while waiting on something outside the process: each
// fork of the process waits until every enrolled lock is free.
template <typename Lock>
class ForkSafe : public Lock {
public:
    ForkSafe() noexcept
        : guard_(static_cast<Lock*>(this), [](void* lock) { static_cast<Lock*>(lock)->lock(); },
                 [](void* lock) { static_cast<Lock*>(lock)->unlock(); }) {}
    ForkSafe(const ForkSafe&) = delete;
    ForkSafe& operator=(const ForkSafe&) = delete;

private:
    ForkGuard guard_;
};

}  // namespace norl::util
