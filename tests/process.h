// Runs a program as a user would and collects what it did.
#ifndef TESTS_PROCESS_H
#define TESTS_PROCESS_H

#include <string>
#include <vector>

struct Outcome {
    int exit_code = -1; // -1 when the program did not exit by itself within the time limit
    std::string out, err;
};

// Runs argv[0] (looked up in PATH) with the arguments, the current environment plus
// environment ("NAME=value"), stdin from /dev/null; killed after timeout_seconds.
Outcome Run(const std::vector<std::string> &argv, const std::vector<std::string> &environment = {},
            int timeout_seconds = 120);

// Starts every command at once, each with stdin and stdout on /dev/null and stderr into a file
// of its own in folder, and waits for them all, killing those still running after
// timeout_seconds; their outcomes in order, err read back from the files (out stays empty).
// Holds no descriptor per command, so that thousands can run.
std::vector<Outcome> RunAtOnce(const std::vector<std::vector<std::string>> &commands,
                               const std::vector<std::string> &environment,
                               const std::string &folder, int timeout_seconds);

// Starts argv like Run, with no output kept, and kills it with SIGKILL after the given
// microseconds; true when it was killed before it exited by itself.
bool RunKilledAfter(const std::vector<std::string> &argv,
                    const std::vector<std::string> &environment, long microseconds);

// The environment variable name, or "" when it is unset.
std::string Env(const char *name);

// The program that the environment variable name names, copied (once a run) into a folder of
// its own that every user can reach, for running it as another user whatever the checkout's own
// folders allow (a clone in /root is 0700); removed at exit.
std::string ProgramForAnyUser(const char *name);

// A host path as a Windows program under Wine names it, through Wine's Z: drive.
std::string WinePath(const std::string &host_path);

// Text with Windows line ends turned into Unix ones.
std::string UnixLines(const std::string &text);

#endif
