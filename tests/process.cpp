/*
 * Starts programs for the tests and reports how they ended and what they wrote. The launches share
 * one starter, which lays the caller's variables over the current environment, while file actions
 * set up the three standard descriptors. One runner reads output through pipes, another starts a
 * batch and collects errors from files, and a third kills its child after a delay; each reaps what
 * it started. Small helpers convert paths and text, and one copies programs into a folder
 * remembered in a static string until exit.
 */
#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// POSIX leaves it to the program to declare this variable.
extern char **environ;

// Starts argv with the current environment plus environment; 0 (errno in *error) on failure.
static pid_t Start(const std::vector<std::string> &argv,
                   const std::vector<std::string> &environment,
                   const posix_spawn_file_actions_t *actions, int *error)
{
    std::vector<std::string> env_strings;
    for (char **e = environ; *e; e++) {
        std::string existing = *e;
        // The name keeps its equals sign, so that setting A= does not also replace AB=.
        std::string name = existing.substr(0, existing.find('=') + 1);
        bool replaced = false;
        for (const std::string &added : environment)
            replaced = replaced || added.compare(0, name.size(), name) == 0;
        if (!replaced) env_strings.push_back(existing);
    }
    env_strings.insert(env_strings.end(), environment.begin(), environment.end());
    std::vector<std::string> argv_copy = argv;
    // These arrays point into the string copies above, which must be complete first, since a
    // growing vector may move its strings. Both arrays must end in a null pointer.
    std::vector<char *> envp, args;
    for (auto &e : env_strings)
        envp.push_back(&e[0]);
    envp.push_back(nullptr);
    for (auto &a : argv_copy)
        args.push_back(&a[0]);
    args.push_back(nullptr);
    pid_t pid = 0;
    *error = posix_spawnp(&pid, args[0], actions, nullptr, args.data(), envp.data());
    return *error == 0 ? pid : 0;
}

// True only if a signal ended the program. One that finished before the delay gives false, because
// the late SIGKILL does not alter its exit status.
bool RunKilledAfter(const std::vector<std::string> &argv,
                    const std::vector<std::string> &environment, long microseconds)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    int error;
    pid_t pid = Start(argv, environment, &actions, &error);
    posix_spawn_file_actions_destroy(&actions);
    if (!pid) return false;
    usleep((useconds_t)microseconds);
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFSIGNALED(status);
}

Outcome Run(const std::vector<std::string> &argv, const std::vector<std::string> &environment,
            int timeout_seconds)
{
    Outcome outcome;
    int out[2], err[2];
    // Close-on-exec keeps the pipes' own descriptors out of the child; the copies made on 1 and 2
    // lose that flag and stay open.
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return outcome;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    int rc;
    pid_t pid = Start(argv, environment, &actions, &rc);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its write ends, or reading would never reach the end of the file.
    close(out[1]);
    close(err[1]);
    if (!pid) {
        close(out[0]);
        close(err[0]);
        outcome.err = std::string("cannot start ") + argv[0] + ": " + strerror(rc);
        return outcome;
    }

    // Read until the program exits, not until the pipes close: a program may leave a helper
    // behind that holds them (Wine's wineserver does, for a few seconds).
    time_t deadline = time(nullptr) + timeout_seconds;
    struct pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string *sinks[2] = {&outcome.out, &outcome.err};
    bool killed = false, exited = false;
    int status = 0;
    while (!exited) {
        // The kill is sent once; the loop then runs on until waitpid has reaped the program.
        if (!killed && time(nullptr) > deadline) {
            kill(pid, SIGKILL);
            killed = true;
        }
        bool pipes_closed = fds[0].fd < 0 && fds[1].fd < 0;
        // Asked before reading: once the program has exited, all it wrote is already in the pipes,
        // so the reads below get the rest.
        exited = waitpid(pid, &status, WNOHANG) == pid;
        if (exited) {
            // A helper may still hold the write ends, so the last reads must stop at an empty pipe
            // instead of waiting.
            fcntl(out[0], F_SETFL, O_NONBLOCK);
            fcntl(err[0], F_SETFL, O_NONBLOCK);
        } else if (poll(fds, 2, pipes_closed ? 1 : 50) < 0) {
            continue;
        }
        for (int i = 0; i < 2; i++) {
            char buffer[65536];
            ssize_t n;
            int fd = i == 0 ? out[0] : err[0];
            if (!exited && !(fds[i].revents & (POLLIN | POLLHUP))) continue;
            while ((n = read(fd, buffer, sizeof buffer)) > 0) {
                sinks[i]->append(buffer, (size_t)n);
                // While the program runs the pipes still block, so only one read is made for each
                // poll.
                if (!exited) break;
            }
            // poll skips negative descriptors; a closed pipe left in would make it return at once
            // every time.
            if (!exited && n == 0) fds[i].fd = -1; // closed: stop polling it
        }
    }
    close(out[0]);
    close(err[0]);
    // A timeout or a death by signal both give -1.
    outcome.exit_code = !killed && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return outcome;
}

// Outcomes keep the order of the commands. Errors go to files, so no program can stall on a full
// pipe while others are being waited for.
std::vector<Outcome> RunAtOnce(const std::vector<std::vector<std::string>> &commands,
                               const std::vector<std::string> &environment,
                               const std::string &folder, int timeout_seconds)
{
    std::vector<Outcome> outcomes(commands.size());
    std::vector<pid_t> pids(commands.size(), 0);
    std::vector<std::string> errs(commands.size());
    for (size_t i = 0; i < commands.size(); i++) {
        errs[i] = folder + "/err-" + std::to_string(i);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, errs[i].c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        int error;
        pids[i] = Start(commands[i], environment, &actions, &error);
        posix_spawn_file_actions_destroy(&actions);
        if (!pids[i]) outcomes[i].err = std::string("cannot start: ") + strerror(error);
    }
    time_t deadline = time(nullptr) + timeout_seconds;
    // left is counted afresh on each sweep; a pid of 0 marks a command already reaped or never
    // started.
    for (size_t left = commands.size(); left > 0;) {
        left = 0;
        for (size_t i = 0; i < commands.size(); i++) {
            if (!pids[i]) continue;
            int status = 0;
            if (waitpid(pids[i], &status, WNOHANG) != pids[i]) {
                if (time(nullptr) > deadline) kill(pids[i], SIGKILL);
                left++;
                continue;
            }
            outcomes[i].exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            pids[i] = 0;
            FILE *file = fopen(errs[i].c_str(), "r");
            char buffer[4096];
            size_t n;
            while (file && (n = fread(buffer, 1, sizeof buffer, file)) > 0)
                outcomes[i].err.append(buffer, n);
            if (file) fclose(file);
            unlink(errs[i].c_str());
        }
        if (left > 0) usleep(10000);
    }
    return outcomes;
}

// Wine maps Z: to the root folder, so the path must be absolute: /tmp/a becomes Z:\tmp\a.
std::string WinePath(const std::string &host_path)
{
    std::string path = "Z:" + host_path;
    for (char &c : path)
        if (c == '/') c = '\\';
    return path;
}

// Only a carriage return directly before a line feed is dropped; a lone one stays.
std::string UnixLines(const std::string &text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); i++)
        if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n'))
            out.push_back(text[i]);
    return out;
}

std::string Env(const char *name)
{
    const char *value = getenv(name);
    return value ? value : "";
}

// Empty until the folder exists, which is how later calls know to reuse it.
static std::string reachable_folder;

static void RemoveReachableFolder()
{
    int removed = system(("rm -rf '" + reachable_folder + "'").c_str());
    (void)removed;
}

// name is both the variable that holds the program's path and the file name of the copy. If
// copying fails, the original path is returned.
std::string ProgramForAnyUser(const char *name)
{
    std::string program = Env(name);
    if (reachable_folder.empty()) {
        char made[] = "/tmp/programs-XXXXXX";
        // mkdtemp opens the folder to its owner alone, so the mode is widened for other users.
        if (!mkdtemp(made) || chmod(made, 0755) != 0) return program;
        reachable_folder = made;
        atexit(RemoveReachableFolder);
    }
    std::string copy = reachable_folder + "/" + name;
    if (access(copy.c_str(), X_OK) == 0) return copy;
    return Run({"install", "-m", "755", program, copy}).exit_code == 0 ? copy : program;
}
