// Preloaded into a test's program: widens the moment between a look at descriptor 2 and what
// follows it, so that a program moving descriptor 2 meanwhile meets it every time rather than
// by chance.
//   WIDEN_FSTAT_2_US   after each fstat of descriptor 2 made off the main thread (the log's
//                      writer thread, or a thread of the program's that logs), the caller goes
//                      on only once descriptor 2 names another stream than the one fstat saw,
//                      or after that many microseconds; where WIDEN_WRITER_ONLY is set, only
//                      in threads that block every signal (as the log's writer thread does);
//                      where WIDEN_FSTAT_2_MOVES is set, only until that many moves were met;
//   WIDEN_PROC_FD_US   each open of a path under /proc/self/fd/ waits that many microseconds
//                      first.
// Where WIDEN_MARKS names a file, each look that descriptor 2 moved after ("fstat") and each
// widened open ("open") appends a line to it with the process id: the test can tell that the
// window was widened. (The file is opened as the program starts, before it may give up the
// right to.)
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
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
static int writer_only;
static long moves_left = -1;  // -1: no end

static void* next(const char* name) { return dlsym(RTLD_NEXT, name); }

__attribute__((constructor)) static void start(void) {
    const char* path = getenv("WIDEN_MARKS");
    if (path != NULL) {
        int (*real_open)(const char*, int, ...) = (int (*)(const char*, int, ...))next("open");
        marks = real_open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    }
    const char* value = getenv("WIDEN_FSTAT_2_US");
    fstat_us = value != NULL ? atol(value) : 0;
    writer_only = getenv("WIDEN_WRITER_ONLY") != NULL;
    value = getenv("WIDEN_FSTAT_2_MOVES");
    moves_left = value != NULL ? atol(value) : -1;
    value = getenv("WIDEN_PROC_FD_US");
    open_us = value != NULL ? atol(value) : 0;
}

static int blocks_every_signal(void) {
    sigset_t mask;
    return pthread_sigmask(SIG_BLOCK, NULL, &mask) == 0 && sigismember(&mask, SIGTERM) && sigismember(&mask, SIGINT);
}

static void widen(long us, const char* what) {
    const struct timespec pause = {us / 1000000, (us % 1000000) * 1000};
    nanosleep(&pause, NULL);
    if (marks >= 0) {
        char line[48];
        const int length = snprintf(line, sizeof line, "%s %d\n", what, (int)getpid());
        (void)!write(marks, line, (size_t)length);
    }
}

int fstat(int fd, struct stat* st) {
    static int (*real)(int, struct stat*);
    if (real == NULL) {
        real = (int (*)(int, struct stat*))next("fstat");
    }
    const int result = real(fd, st);
    if (fd == 2 && result == 0 && fstat_us > 0 && __atomic_load_n(&moves_left, __ATOMIC_RELAXED) != 0 &&
        syscall(SYS_gettid) != getpid() && (!writer_only || blocks_every_signal())) {
        struct stat now;
        for (long waited = 0; waited < fstat_us; waited += 50) {
            if (real(2, &now) != 0 || now.st_dev != st->st_dev || now.st_ino != st->st_ino) {
                widen(0, "fstat");
                if (__atomic_load_n(&moves_left, __ATOMIC_RELAXED) > 0) {
                    __atomic_fetch_sub(&moves_left, 1, __ATOMIC_RELAXED);
                }
                break;
            }
            const struct timespec pause = {0, 50 * 1000};
            nanosleep(&pause, NULL);
        }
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
    if (open_us > 0 && strncmp(path, "/proc/self/fd/", 14) == 0) {
        widen(open_us, "open");
    }
    return real(path, flags, mode);
}
