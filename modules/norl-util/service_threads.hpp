#pragma once

#include "foundation/api.hpp"

// The threads the library runs for its own service (the motor-safety watchers, the log's
// writer) must never keep alive a process that plain Python would end: the C library ends a
// process once its last thread ends, and these count as threads too. Each of them is counted
// here while it runs, so that a watcher can tell when only service threads are left.
namespace norl::util {

// Counts the thread that constructs it as a service thread until it is destroyed. Construct
// it at the start of the thread's function and let it go at its end.
class TAVRIN_API ServiceThread {
public:
    ServiceThread() noexcept;
    ~ServiceThread();
    ServiceThread(const ServiceThread&) = delete;
    ServiceThread& operator=(const ServiceThread&) = delete;
};

// A look at the service threads of this process (a forked child starts at 0 and 0): how many
// run now, and how many times one started or ended so far. Two looks with the same `changes`
// saw the same service threads, and so did everything looked at between them.
struct ServiceThreads {
    int running = 0;
    unsigned long changes = 0;
};
TAVRIN_API ServiceThreads serviceThreads() noexcept;

// The process ends because only service threads are left: true for the first caller of the
// process only, so that just one of several watchers ends it.
TAVRIN_API bool claimEndOfLastThread() noexcept;

}  // namespace norl::util
