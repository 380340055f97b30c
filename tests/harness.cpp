/*
 * Runs the programs under test and turns what they print into values the tests can compare.
 * Reporter and Reg both go through RunWith, which adds Wine if needed, and Query and Data read
 * values by parsing Reg's output. HostPrograms and WinePrograms fill in the commands and the
 * environment that selects the registry, so a test need not know which build it drives. The rest
 * are helpers for files, locks and file times.
 */
#include "harness.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>

#include <regex>

// The command line is built as wine (if used), program, arguments. Line ends are made uniform only
// on the final outcome, after any restart.
static Outcome RunWith(const Programs &programs, Args argv, const Args &args, int timeout)
{
    if (programs.UnderWine()) argv.insert(argv.begin(), programs.wine);
    argv.insert(argv.end(), args.begin(), args.end());
    Outcome outcome = Run(argv, programs.environment, timeout);
    // Wine itself, on a loaded machine, now and then fails to start a program at all, before any
    // of the program runs: that is started again, a few times, and never taken for its answer.
    for (int again = 0;
         again < 3 && programs.UnderWine() && outcome.exit_code != 0 &&
         (outcome.out + outcome.err).find("ShellExecuteEx failed") != std::string::npos;
         again++)
        outcome = Run(argv, programs.environment, timeout);
    outcome.out = UnixLines(outcome.out);
    outcome.err = UnixLines(outcome.err);
    return outcome;
}

Outcome Programs::Reporter(const Args &args, int timeout_seconds) const
{
    return RunWith(*this, {reporter}, args, timeout_seconds);
}

Outcome Programs::Reg(const Args &args, int timeout_seconds) const
{
    return RunWith(*this, {reg}, args, timeout_seconds);
}

std::string Programs::Path(const std::string &host_path) const
{
    // Only absolute host paths are translated. An empty one stays empty, so a test can pass it on
    // as it is.
    if (!UnderWine() || host_path.empty() || host_path[0] != '/') return host_path;
    return WinePath(host_path);
}

// Returns an empty type if reg fails, as for a missing named value. A key without its unnamed
// value still answers 0, and gives REG_SZ with "(value not set)" as data.
Programs::Value Programs::Query(const std::string &key, const std::string &name) const
{
    Outcome o = Reg(name.empty() ? Args{"query", key, "/ve"} : Args{"query", key, "/v", name});
    // "\nKEY\n    NAME    TYPE    DATA\n\n"
    static const std::regex line("\n    .*?    (REG_[A-Z_]+)    ([^\n]*)\n");
    std::smatch m;
    Value value;
    if (o.exit_code == 0 && std::regex_search(o.out, m, line)) {
        value.type = m[1];
        value.data = m[2];
    }
    return value;
}

// Tells a missing value from one whose data is empty.
std::string Programs::Data(const std::string &key, const std::string &name) const
{
    Value value = Query(key, name);
    return value.type.empty() ? "<missing>" : value.data;
}

Programs HostPrograms(const std::string &reporter, const std::string &reg, const std::string &store)
{
    Programs programs;
    programs.reporter = reporter;
    programs.reg = reg;
    programs.environment = {"HOSTREG_PATH=" + store};
    return programs;
}

Programs WinePrograms(const std::string &wine, const std::string &reporter,
                      const std::string &prefix)
{
    Programs programs;
    programs.wine = wine;
    programs.reporter = reporter;
    // Wine finds its own reg.exe by this name.
    programs.reg = "reg";
    // Wine reads the arguments in the locale's character set: UTF-8, as the host does.
    programs.environment = {"WINEPREFIX=" + prefix, "WINEDEBUG=-all", "LC_ALL=C.UTF-8"};
    return programs;
}

std::string MakeTempFolder(const char *prefix)
{
    std::string path = std::string("/tmp/") + prefix + "-XXXXXX";
    // mkdtemp fills in the X's in place, so path then holds the real name.
    return mkdtemp(&path[0]) ? path : "";
}

void RemoveFolder(const std::string &folder)
{
    if (!folder.empty()) Run({"rm", "-rf", folder});
}

std::string ReadFile(const std::string &path)
{
    FILE *file = fopen(path.c_str(), "rb");
    if (!file) return "<missing>";
    std::string bytes;
    char buffer[65536];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, file)) > 0)
        bytes.append(buffer, n);
    fclose(file);
    return bytes;
}

void WriteFile(const std::string &path, const std::string &bytes)
{
    FILE *file = fopen(path.c_str(), "wb");
    if (!file) return;
    fwrite(bytes.data(), 1, bytes.size(), file);
    fclose(file);
}

int LockByte(int fd, long start, short type)
{
    struct flock lock;
    // Open file description locks require l_pid to be 0, which this ensures.
    memset(&lock, 0, sizeof lock);
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = start;
    lock.l_len = 1;
    // Does not wait: if another open file description holds a conflicting lock, the result is -1
    // at once.
    return fcntl(fd, F_OFD_SETLK, &lock);
}

bool MakeOlder(const std::string &path, int seconds)
{
    // Sets the access and the modification time alike.
    struct timeval then[2] = {{time(nullptr) - seconds, 0}, {time(nullptr) - seconds, 0}};
    return utimes(path.c_str(), then) == 0;
}
