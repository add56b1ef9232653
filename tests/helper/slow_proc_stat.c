// Preloaded into a test's program: every open of /proc/self/stat takes 150 ms longer, so that
// whatever a thread reads just before it (a count of the library's own threads) has time to
// change before /proc is read. Where SLOW_PROC_STAT_MARKS names a file, each such open appends
// a line to it with the id of the process that made it: the test can tell that the window
// was widened. (The file is opened as the program starts, before it may give up the right to.)
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

static int (*real_open(void))(const char*, int, ...) {
    static int (*real)(const char*, int, ...);
    if (real == NULL) {
        real = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, "open");
    }
    return real;
}

static int marks = -1;

__attribute__((constructor)) static void open_marks(void) {
    const char* path = getenv("SLOW_PROC_STAT_MARKS");
    if (path != NULL) {
        marks = real_open()(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    }
}

int open(const char* path, int flags, ...) {
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list arguments;
        va_start(arguments, flags);
        mode = va_arg(arguments, mode_t);
        va_end(arguments);
    }
    if (strcmp(path, "/proc/self/stat") == 0) {
        const struct timespec pause = {0, 150 * 1000 * 1000};
        nanosleep(&pause, NULL);
        if (marks >= 0) {
            char line[32];
            const int length = snprintf(line, sizeof line, "%d\n", (int)getpid());
            (void)!write(marks, line, (size_t)length);
        }
    }
    return real_open()(path, flags, mode);
}
