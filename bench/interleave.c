/* Interleaved timing, so that a machine's drift between commands cannot pass for a difference:
 * each round runs every command once, in a random order, each right after the prepare command
 * (not timed); SITTINGS sittings of ROUNDS rounds, each sitting after one round not counted.
 * Prints a line for each command, its fields separated by tabs: the name; the median wall time
 * in milliseconds over all rounds and its 95% interval; the median of its ratio to the first
 * command's time in the same round and that ratio's 95% interval; each sitting's median ratio.
 * Usage: interleave SITTINGS ROUNDS PREPARE NAME COMMAND [NAME COMMAND...]
 * COMMAND is split at spaces (a backslash keeps the next character as it is) and run without a
 * shell, its output discarded; leading NAME=VALUE words set its environment, as env would, but
 * without starting another program first. PREPARE is run by sh. A command that fails stops the
 * benchmark. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <math.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>

extern char **environ;

enum { kMaxCommands = 16, kMaxArguments = 32, kMaxEnvironment = 256 };

struct Command {
    const char *name;
    char **argv; /* after the NAME=VALUE words, which are in words */
    char *words[kMaxArguments + 1];
    char *environment[kMaxEnvironment + kMaxArguments + 1];
    double *times, *ratios;
};

static double Now(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

/* Splits text into argv, in place. */
static int Split(char *text, char **argv)
{
    int argc = 0;
    char *out = text;
    for (char *in = text; *in && argc < kMaxArguments;) {
        while (*in == ' ')
            in++;
        if (!*in) break;
        argv[argc++] = out;
        while (*in && *in != ' ') {
            if (*in == '\\' && in[1]) in++;
            *out++ = *in++;
        }
        if (*in) in++;
        *out++ = 0;
    }
    argv[argc] = NULL;
    return argc;
}

/* The command's environment: this one's, with its leading NAME=VALUE words in place of the
   variables they name. */
static void SetEnvironment(struct Command *command)
{
    int n = 0;
    command->argv = command->words;
    for (char **e = environ; *e && n < kMaxEnvironment; e++)
        command->environment[n++] = *e;
    for (; *command->argv && strchr(*command->argv, '='); command->argv++) {
        size_t length = (size_t)(strchr(*command->argv, '=') - *command->argv) + 1;
        int i = 0;
        while (i < n && strncmp(command->environment[i], *command->argv, length) != 0)
            i++;
        command->environment[i] = *command->argv;
        n += i == n;
    }
    command->environment[n] = NULL;
}

static double Time(struct Command *command)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    double start = Now();
    pid_t pid;
    int status = -1;
    if (posix_spawnp(&pid, command->argv[0], &actions, NULL, command->argv, command->environment) ==
        0)
        waitpid(pid, &status, 0);
    double seconds = Now() - start;
    posix_spawn_file_actions_destroy(&actions);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fprintf(stderr, "interleave: %s failed\n", command->name);
        exit(1);
    }
    return seconds;
}

static int Compare(const void *a, const void *b)
{
    double x = *(const double *)a, y = *(const double *)b;
    return x < y ? -1 : x > y;
}

/* The median of values[0..n) and, by the order statistics around it, its 95% interval. */
static double Median(double *values, int n, double *low, double *high)
{
    qsort(values, (size_t)n, sizeof *values, Compare);
    double spread = 0.98 * sqrt((double)n); /* 1.96 standard deviations of a binomial, halved */
    int j = (int)floor(n / 2.0 - spread), k = (int)ceil(n / 2.0 + spread);
    *low = values[j < 0 ? 0 : j];
    *high = values[k > n - 1 ? n - 1 : k];
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

int main(int argc, char **argv)
{
    if (argc < 6 || (argc - 4) % 2 != 0 || (argc - 4) / 2 > kMaxCommands) {
        fprintf(stderr,
                "usage: interleave SITTINGS ROUNDS PREPARE NAME COMMAND [NAME COMMAND...]\n");
        return 2;
    }
    int sittings = atoi(argv[1]), rounds = atoi(argv[2]), count = (argc - 4) / 2;
    const char *prepare = argv[3];
    struct Command commands[kMaxCommands];
    double sitting_ratio[kMaxCommands][8];
    for (int c = 0; c < count; c++) {
        commands[c].name = argv[4 + 2 * c];
        Split(argv[5 + 2 * c], commands[c].words);
        SetEnvironment(&commands[c]);
        commands[c].times = malloc((size_t)(sittings * rounds) * sizeof(double));
        commands[c].ratios = malloc((size_t)(sittings * rounds) * sizeof(double));
    }
    srand(20261220);
    for (int s = 0; s < sittings && s < 8; s++) {
        for (int r = -1; r < rounds; r++) {
            int order[kMaxCommands];
            double took[kMaxCommands];
            for (int c = 0; c < count; c++)
                order[c] = c;
            for (int c = count - 1; c > 0; c--) {
                int other = rand() % (c + 1), kept = order[c];
                order[c] = order[other];
                order[other] = kept;
            }
            for (int i = 0; i < count; i++) {
                if (system(prepare) != 0) {
                    fprintf(stderr, "interleave: the prepare command failed\n");
                    return 1;
                }
                took[order[i]] = Time(&commands[order[i]]);
            }
            if (r < 0) continue; /* the warm-up round */
            for (int c = 0; c < count; c++) {
                commands[c].times[s * rounds + r] = took[c];
                commands[c].ratios[s * rounds + r] = took[c] / took[0];
            }
        }
        for (int c = 0; c < count; c++) {
            double *copy = malloc((size_t)rounds * sizeof(double)), low, high;
            memcpy(copy, commands[c].ratios + s * rounds, (size_t)rounds * sizeof(double));
            sitting_ratio[c][s] = Median(copy, rounds, &low, &high);
            free(copy);
        }
    }
    for (int c = 0; c < count; c++) {
        double time_low, time_high, ratio_low, ratio_high;
        double time = Median(commands[c].times, sittings * rounds, &time_low, &time_high);
        double ratio = Median(commands[c].ratios, sittings * rounds, &ratio_low, &ratio_high);
        printf("%s\t%.3f\t%.3f\t%.3f\t%.3f\t%.3f\t%.3f\t", commands[c].name, time * 1000,
               time_low * 1000, time_high * 1000, ratio, ratio_low, ratio_high);
        for (int s = 0; s < sittings && s < 8; s++)
            printf("%s%.3f", s ? "," : "", sitting_ratio[c][s]);
        printf("\n");
    }
    return 0;
}
