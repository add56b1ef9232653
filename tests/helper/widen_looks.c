// Preloaded into a test's program: widens the moment between a look at descriptor 2 and what
// follows it, so that a program moving descriptor 2 meanwhile meets it every time rather than
// by chance.
//   WIDEN_FSTAT_2_US   after each fstat of descriptor 2 made off the main thread (the log's
//                      writer thread, or a thread of the program's that logs), the caller goes
//                      on only once descriptor 2 names another stream than the one fstat saw,
//                      or after that many microseconds; where WIDEN_RETRIES_ONLY is set, only
//                      the first look after a write that found no room, in a thread that
//                      blocks every signal (the log's writer thread trying a piece again);
//   WIDEN_GLANCE_US    after each read of descriptor 2's flags (F_GETFL) made off the main
//                      thread, the caller goes on only once descriptor 2 names another stream,
//                      or after that many microseconds ("glance");
//   WIDEN_LOCK_CHECK_US after each test for a lock on descriptor 2's file (F_OFD_GETLK) that
//                      finds none, the caller goes on only once descriptor 2 names another
//                      stream, and after one that finds descriptor 2 closed, only once it is
//                      open again ("closed"), each wait that many microseconds at most;
//   WIDEN_WRITER_WAKE_US the first time a thread that blocks every signal (the log's writer
//                      thread) wakes from a wait for its work, it takes its lock back only that
//                      many microseconds later ("wake"), as a thread kept off the processor;
//   WIDEN_PROC_FD_US   each open of a path under /proc/self/fd/ waits that many microseconds
//                      first;
//   WIDEN_REFUSE_KCMP  kcmp fails with EPERM, as a container's default seccomp profile has it;
//   WIDEN_MAIN_POLL_US a poll of the main thread that waits for room and finds it goes on that
//                      many microseconds later (another thread that waits for the same room
//                      gets there first).
// Where WIDEN_MARKS names a file, each look that descriptor 2 moved after ("fstat" or "lock"),
// each widened open ("open") and each poll that starts under the seam ("poll") appends a line
// to it with the process id: the test can tell that the window was widened; where
// WIDEN_MARK_PROC is set, so does each open of a path under /proc (other than /proc/self/fd/)
// by the main thread ("proc"). (The file is opened as the program starts, before it may give
// up the right to.)
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

static int marks = -1;
static long fstat_us;
static long open_us;
static long lock_us;
static long wake_us;
static long glance_us;
static long poll_us;
static int retries_only;
static int refuse_kcmp;
static int mark_proc;
static __thread int write_found_no_room;

static void* next(const char* name) { return dlsym(RTLD_NEXT, name); }

__attribute__((constructor)) static void start(void) {
    const char* path = getenv("WIDEN_MARKS");
    if (path != NULL) {
        int (*real_open)(const char*, int, ...) = (int (*)(const char*, int, ...))next("open");
        marks = real_open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    }
    const char* value = getenv("WIDEN_FSTAT_2_US");
    fstat_us = value != NULL ? atol(value) : 0;
    retries_only = getenv("WIDEN_RETRIES_ONLY") != NULL;
    refuse_kcmp = getenv("WIDEN_REFUSE_KCMP") != NULL;
    mark_proc = getenv("WIDEN_MARK_PROC") != NULL;
    value = getenv("WIDEN_GLANCE_US");
    glance_us = value != NULL ? atol(value) : 0;
    value = getenv("WIDEN_WRITER_WAKE_US");
    wake_us = value != NULL ? atol(value) : 0;
    value = getenv("WIDEN_LOCK_CHECK_US");
    lock_us = value != NULL ? atol(value) : 0;
    value = getenv("WIDEN_MAIN_POLL_US");
    poll_us = value != NULL ? atol(value) : 0;
    value = getenv("WIDEN_PROC_FD_US");
    open_us = value != NULL ? atol(value) : 0;
}

static int blocks_every_signal(void) {
    sigset_t mask;
    return pthread_sigmask(SIG_BLOCK, NULL, &mask) == 0 && sigismember(&mask, SIGTERM) && sigismember(&mask, SIGINT);
}

static void widen(long us, const char* what) {
    if (marks >= 0) {
        char line[48];
        const int length = snprintf(line, sizeof line, "%s %d\n", what, (int)getpid());
        (void)!write(marks, line, (size_t)length);
    }
    const struct timespec pause = {us / 1000000, (us % 1000000) * 1000};
    nanosleep(&pause, NULL);
}

static int real_fstat(int fd, struct stat* st) {
    static int (*real)(int, struct stat*);
    if (real == NULL) {
        real = (int (*)(int, struct stat*))next("fstat");
    }
    return real(fd, st);
}

// Waits until descriptor 2 names another stream than `seen`, `us` microseconds at most.
static void wait_for_a_move(const struct stat* seen, long us, const char* what) {
    struct stat now;
    for (long waited = 0; waited < us; waited += 50) {
        if (real_fstat(2, &now) != 0 || now.st_dev != seen->st_dev || now.st_ino != seen->st_ino) {
            widen(0, what);
            return;
        }
        const struct timespec pause = {0, 50 * 1000};
        nanosleep(&pause, NULL);
    }
}

int fstat(int fd, struct stat* st) {
    const int result = real_fstat(fd, st);
    if (fd == 2 && result == 0 && fstat_us > 0 && syscall(SYS_gettid) != getpid() &&
        (!retries_only || write_found_no_room)) {
        write_found_no_room = 0;
        wait_for_a_move(st, fstat_us, "fstat");
    }
    return result;
}

long syscall(long number, ...) {
    static long (*real)(long, ...);
    if (real == NULL) {
        real = (long (*)(long, ...))next("syscall");
    }
    va_list arguments;
    va_start(arguments, number);
    long a[6];
    for (int i = 0; i < 6; ++i) {
        a[i] = va_arg(arguments, long);
    }
    va_end(arguments);
    if (number == SYS_kcmp && refuse_kcmp) {
        errno = EPERM;
        return -1;
    }
    return real(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

int fcntl(int fd, int command, ...) {
    static int (*real)(int, int, ...);
    if (real == NULL) {
        real = (int (*)(int, int, ...))next("fcntl");
    }
    va_list arguments;
    va_start(arguments, command);
    void* const argument = va_arg(arguments, void*);
    va_end(arguments);
    const int result = real(fd, command, argument);
    const int error = errno;
    struct stat seen;
    if (fd == 2 && command == F_GETFL && result >= 0 && glance_us > 0 && syscall(SYS_gettid) != getpid() &&
        real_fstat(2, &seen) == 0) {
        wait_for_a_move(&seen, glance_us, "glance");
    }
    if (fd == 2 && command == F_OFD_GETLK && lock_us > 0) {
        if (result == 0 && ((struct flock*)argument)->l_type == F_UNLCK && real_fstat(2, &seen) == 0) {
            wait_for_a_move(&seen, lock_us, "lock");
        } else if (result != 0 && error == EBADF) {
            for (long waited = 0; waited < lock_us && real_fstat(2, &seen) != 0; waited += 50) {
                const struct timespec pause = {0, 50 * 1000};
                nanosleep(&pause, NULL);
            }
            widen(0, "closed");
        }
    }
    errno = error;
    return result;
}

int pthread_cond_clockwait(pthread_cond_t* condition, pthread_mutex_t* mutex, clockid_t clock,
                           const struct timespec* until) {
    static int (*real)(pthread_cond_t*, pthread_mutex_t*, clockid_t, const struct timespec*);
    static int woken;
    if (real == NULL) {
        real = (int (*)(pthread_cond_t*, pthread_mutex_t*, clockid_t, const struct timespec*))next(
            "pthread_cond_clockwait");
    }
    const int result = real(condition, mutex, clock, until);
    if (wake_us > 0 && blocks_every_signal() && __atomic_exchange_n(&woken, 1, __ATOMIC_SEQ_CST) == 0) {
        pthread_mutex_unlock(mutex);  // as a thread kept off the processor before it takes its lock
        widen(wake_us, "wake");
        pthread_mutex_lock(mutex);
    }
    return result;
}

ssize_t write(int fd, const void* data, size_t size) {
    static ssize_t (*real)(int, const void*, size_t);
    if (real == NULL) {
        real = (ssize_t(*)(int, const void*, size_t))next("write");
    }
    const ssize_t result = real(fd, data, size);
    if (result < 0 && errno == EAGAIN && retries_only && blocks_every_signal()) {
        write_found_no_room = 1;  // (errno is left as the write set it: the flag is thread-local)
    }
    return result;
}

int poll(struct pollfd* fds, nfds_t count, int timeout) {
    static int (*real)(struct pollfd*, nfds_t, int);
    if (real == NULL) {
        real = (int (*)(struct pollfd*, nfds_t, int))next("poll");
    }
    const int widened = poll_us > 0 && count > 0 && (fds[0].events & POLLOUT) != 0 && timeout != 0 &&
                        syscall(SYS_gettid) == getpid();
    if (widened) {
        widen(0, "poll");  // marked as it starts waiting: the process may end before it goes on
    }
    const int result = real(fds, count, timeout);
    if (widened && result > 0 && (fds[0].revents & POLLOUT) != 0) {
        const struct timespec pause = {poll_us / 1000000, (poll_us % 1000000) * 1000};
        nanosleep(&pause, NULL);
    }
    return result;
}

int open(const char* path, int flags, ...) {
    static int (*real)(const char*, int, ...);
    if (real == NULL) {
        real = (int (*)(const char*, int, ...))next("open");
    }
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list arguments;
        va_start(arguments, flags);
        mode = va_arg(arguments, mode_t);
        va_end(arguments);
    }
    const int proc_fd = strncmp(path, "/proc/self/fd/", 14) == 0;
    if (open_us > 0 && proc_fd) {
        widen(open_us, "open");
    }
    if (mark_proc && !proc_fd && strncmp(path, "/proc/", 6) == 0 && syscall(SYS_gettid) == getpid()) {
        widen(0, "proc");
    }
    return real(path, flags, mode);
}
