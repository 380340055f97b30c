// hostreg: adds, queries and deletes keys and values of the host registry, as reg.exe does on
// Windows.
#include "hostreg.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

using namespace hostreg;

static const char kAddUsage[] =
    "  hostreg add KEY [/v NAME | /ve] [/t TYPE] [/s SEPARATOR] [/d DATA] [/f]\n"
    "      TYPE: REG_SZ (the default), REG_EXPAND_SZ, REG_MULTI_SZ (strings split at\n"
    "      SEPARATOR, one character, else at \\0), REG_DWORD, REG_QWORD, REG_BINARY\n"
    "      (hex digits) or REG_NONE; without /f, asks before replacing a value\n";
static const char kQueryUsage[] =
    "  hostreg query KEY [/v NAME | /ve] [/s]\n"
    "      /s: the whole tree below KEY; with /v or /ve, searches it for that value\n";
static const char kDeleteUsage[] =
    "  hostreg delete KEY [/v NAME | /ve | /va] [/f]\n"
    "      the key and its tree, one value, or all the key's values; without /f, asks\n";
static const char kExportUsage[] =
    "  hostreg export KEY FILE [/y]\n"
    "      writes the tree below KEY as a .reg file (Windows Registry Editor 5.00,\n"
    "      UTF-16LE); without /y, asks before replacing FILE\n";
static const char kImportUsage[] =
    "  hostreg import FILE\n"
    "      applies a .reg file (Windows Registry Editor 5.00 in UTF-16LE, or REGEDIT4),\n"
    "      all of it in one transaction: a file with an error changes nothing\n";
static const char kCopyUsage[] =
    "  hostreg copy KEY1 KEY2 [/s] [/f]\n"
    "      copies KEY1's values (with /s, its subkeys too) into KEY2, made if missing;\n"
    "      without /f, asks before replacing a value\n";
static const char kCommonUsage[] =
    "  hostreg --version\n"
    "KEY is HKLM\\path or HKCU\\path (HKEY_LOCAL_MACHINE and HKEY_CURRENT_USER also work);\n"
    "/reg:32 and /reg:64 are accepted and ignored. HKLM is the machine's store,\n"
    "/var/lib/hostreg/machine.db (HOSTREG_MACHINE_PATH), which only root writes; HKCU is the\n"
    "user's, $XDG_STATE_HOME/hostreg/registry.db, else ~/.local/state/hostreg/registry.db.\n"
    "HOSTREG_PATH names one file for both.\n";

static const struct {
    const char *name;
    const char *upper;
    int (*run)(int argc, WCHAR *argv[]);
    const char *usage;
} kOperations[] = {
    {"add", "ADD", Add, kAddUsage},
    {"query", "QUERY", Query, kQueryUsage},
    {"delete", "DELETE", Delete, kDeleteUsage},
    {"export", "EXPORT", Export, kExportUsage},
    {"import", "IMPORT", Import, kImportUsage},
    {"copy", "COPY", Copy, kCopyUsage},
};

static int PrintUsage(const char *only)
{
    fputs("Usage:\n", stdout);
    for (const auto &op : kOperations)
        if (!only || op.usage == only) fputs(op.usage, stdout);
    fputs(kCommonUsage, stdout);
    return 0;
}

static bool IsHelp(LPCWSTR argument)
{
    return IsSwitch(argument, "?") || IsSwitch(argument, "h") ||
           EqualsIgnoreCase(argument, "--help");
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
    if (IsHelp(argv[1])) return PrintUsage(nullptr);
    for (const auto &op : kOperations) {
        if (!EqualsIgnoreCase(argv[1], op.name)) continue;
        if (argc == 2) return InvalidSyntax(op.upper);
        if (IsHelp(argv[2])) {
            if (argc > 3) return InvalidSyntax(op.upper);
            return PrintUsage(op.usage);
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
