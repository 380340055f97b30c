/* Concurrent writers: W processes, each running a command again and again for a few seconds,
 * {w} in its arguments replaced by the writer's number and {n} by the run's. Prints one line:
 * writers, runs, runs per second, the median and the longest run in milliseconds, and the runs
 * that failed. Each run is timed from its start to its exit, so that a run's wait in the queue
 * counts.
 * Usage: writers W SECONDS COMMAND [ARGUMENT...] */
#define _GNU_SOURCE
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char **environ;

static double Now(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

/* argument with {w} and {n} replaced, in a buffer of the caller's */
static char *Fill(const char *argument, int w, int n, char *buffer, size_t size)
{
    size_t at = 0;
    for (const char *p = argument; *p && at + 12 < size; p++) {
        if (p[0] == '{' && (p[1] == 'w' || p[1] == 'n') && p[2] == '}') {
            at += (size_t)snprintf(buffer + at, size - at, "%d", p[1] == 'w' ? w : n);
            p += 2;
        } else {
            buffer[at++] = *p;
        }
    }
    buffer[at] = 0;
    return buffer;
}

/* One writer: runs until the end time, then writes each run's seconds (negative for a failed
 * run) to fd. */
static void Writer(int w, double end, int argc, char **argv, int fd)
{
    static char buffers[64][4096];
    char *args[65];
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    for (int n = 0; Now() < end; n++) {
        int count = argc < 64 ? argc : 64;
        for (int i = 0; i < count; i++)
            args[i] = Fill(argv[i], w, n, buffers[i], sizeof buffers[i]);
        args[count] = NULL;
        double start = Now();
        pid_t pid;
        int status = 1;
        if (posix_spawn(&pid, args[0], &actions, NULL, args, environ) == 0)
            waitpid(pid, &status, 0);
        double seconds = Now() - start;
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) seconds = -seconds;
        if (write(fd, &seconds, sizeof seconds) != sizeof seconds) break;
    }
    _exit(0);
}

static int Compare(const void *a, const void *b)
{
    double x = *(const double *)a, y = *(const double *)b;
    return x < y ? -1 : x > y;
}

int main(int argc, char **argv)
{
    if (argc < 4) {
        fprintf(stderr, "usage: writers W SECONDS COMMAND [ARGUMENT...]\n");
        return 2;
    }
    int writers = atoi(argv[1]);
    double seconds = atof(argv[2]), end = Now() + seconds;
    int pipes[2];
    if (pipe(pipes) != 0) return 1;
    for (int w = 0; w < writers; w++)
        if (fork() == 0) {
            close(pipes[0]);
            Writer(w, end, argc - 3, argv + 3, pipes[1]);
        }
    close(pipes[1]);
    size_t runs = 0, capacity = 1024, failed = 0;
    double *times = malloc(capacity * sizeof *times), t;
    while (read(pipes[0], &t, sizeof t) == sizeof t) {
        if (t < 0) {
            failed++;
            t = -t;
        }
        if (runs == capacity) times = realloc(times, (capacity *= 2) * sizeof *times);
        times[runs++] = t;
    }
    while (wait(NULL) > 0) {
    }
    if (runs == 0) return 1;
    qsort(times, runs, sizeof *times, Compare);
    printf("%d %zu %.1f %.3f %.3f %zu\n", writers, runs, (double)runs / seconds,
           times[runs / 2] * 1000, times[runs - 1] * 1000, failed);
    return 0;
}
