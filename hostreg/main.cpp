// hostreg: adds, queries and deletes keys and values of the host registry, as reg.exe does on
// Windows.
#include "hostreg.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

using namespace hostreg;

static const char kUsage[] =
    "Usage:\n"
    "  hostreg add KEY [/v NAME | /ve] [/t REG_SZ | REG_EXPAND_SZ | REG_DWORD | REG_BINARY]\n"
    "              [/d DATA] [/f]\n"
    "  hostreg query KEY [/v NAME | /ve]\n"
    "  hostreg delete KEY [/v NAME | /ve | /va] [/f]\n"
    "  hostreg --version\n"
    "KEY is HKLM\\path or HKCU\\path (HKEY_LOCAL_MACHINE and HKEY_CURRENT_USER also work).\n"
    "HKLM is the machine's store, /var/lib/hostreg/machine.db (HOSTREG_MACHINE_PATH), which\n"
    "only root writes; HKCU is the user's, $XDG_STATE_HOME/hostreg/registry.db, else\n"
    "~/.local/state/hostreg/registry.db. HOSTREG_PATH names one file for both.\n";

static const struct {
    const char *name;
    const char *upper;
    int (*run)(int argc, WCHAR *argv[]);
} kOperations[] = {
    {"add", "ADD", Add},
    {"query", "QUERY", Query},
    {"delete", "DELETE", Delete},
};

static bool IsHelp(LPCWSTR argument)
{
    return IsSwitch(argument, "?") || IsSwitch(argument, "h");
}

// What was printed must have reached its place: a full disk or a closed stdout is a failure.
static int Finish(int status)
{
    if (fflush(stdout) == 0 && !ferror(stdout)) return status;
    fprintf(stderr, "hostreg: cannot write the output: %s\n", strerror(errno));
    return 1;
}

#ifndef REPORTER_VERSION
#define REPORTER_VERSION "unknown"
#endif

static int Run(int argc, WCHAR *argv[])
{
    if (argc == 2 && EqualsIgnoreCase(argv[1], "--version")) {
        fputs(REPORTER_VERSION "\n", stdout);
        return 0;
    }
    if (argc == 1) {
        fputs("hostreg: Invalid syntax. Type \"HOSTREG /?\" for help.\n", stderr);
        return 1;
    }
    if (IsHelp(argv[1])) {
        fputs(kUsage, stdout);
        return 0;
    }
    for (const auto &op : kOperations) {
        if (!EqualsIgnoreCase(argv[1], op.name)) continue;
        if (argc == 2) return InvalidSyntax(op.upper);
        if (IsHelp(argv[2])) {
            if (argc > 3) return InvalidSyntax(op.upper);
            fputs(kUsage, stdout);
            return 0;
        }
        return op.run(argc, argv);
    }
    PrintError(TEXT("Invalid option [") + WString(argv[1]) +
               TEXT("]. Type \"HOSTREG /?\" for help."));
    return 1;
}

extern "C" int wmain(int argc, WCHAR *argv[])
{
    return Finish(Run(argc, argv));
}
