// hostreg: adds, queries, deletes, copies, exports and imports keys and values of the host
// registry, as reg.exe does on Windows. The dispatcher finds the operation and parses its
// command from one table, so that every operation takes the same shared switches alike.
#include "hostreg.h"
#include "messages.h"
#include "Version.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <string>

using namespace hostreg;

static const char kAddUsage[] =
    "  hostreg add KEY [/v NAME | /ve] [/t TYPE] [/s SEPARATOR] [/d DATA] [/f]\n"
    "      TYPE: REG_SZ (the default), REG_EXPAND_SZ, REG_MULTI_SZ (strings split at\n"
    "      SEPARATOR, one character, else at \\0), REG_DWORD, REG_DWORD_BIG_ENDIAN,\n"
    "      REG_QWORD, REG_BINARY (hex digits) or REG_NONE; without /f, asks before\n"
    "      replacing a value\n";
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
    "      all of it in one transaction on each store it changes: a file with an error\n"
    "      changes nothing\n";
static const char kCopyUsage[] =
    "  hostreg copy KEY1 KEY2 [/s] [/f]\n"
    "      copies KEY1's values (with /s, its subkeys too) into KEY2, made if missing;\n"
    "      without /f, asks before replacing a value\n";
static const char kCommonUsage[] =
    "  hostreg --version | --help | OPERATION /?\n"
    "KEY is HKLM\\path, HKCU\\path or HKU\\USER\\path (HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER\n"
    "and HKEY_USERS also work); /reg:32 and /reg:64 are accepted and ignored. HKLM is the\n"
    "machine's store, /var/lib/hostreg/machine.db (HOSTREG_MACHINE_PATH), which only root\n"
    "writes; HKCU is the user's, $XDG_STATE_HOME/hostreg/registry.db, else\n"
    "~/.local/state/hostreg/registry.db; HKU\\USER is USER's HKCU, which root reads (never\n"
    "writes) from USER's home. HOSTREG_PATH names one file for both HKLM and HKCU.\n";

static const char *const kAddSwitches[] = {"v:", "ve", "t:", "s:", "d:", "f", nullptr};
static const char *const kQuerySwitches[] = {"v:", "ve", "s", nullptr};
static const char *const kDeleteSwitches[] = {"v:", "ve", "va", "f", nullptr};
static const char *const kCopySwitches[] = {"s", "f", nullptr};
static const char *const kExportSwitches[] = {"y", nullptr};
static const char *const kNoSwitches[] = {nullptr};

static const Operation kOperations[] = {
    {"add", "ADD", Add, 1, 1, kAddSwitches, kAddUsage, true},
    {"query", "QUERY", Query, 1, 1, kQuerySwitches, kQueryUsage, false},
    {"delete", "DELETE", Delete, 1, 1, kDeleteSwitches, kDeleteUsage, true},
    {"export", "EXPORT", Export, 2, 1, kExportSwitches, kExportUsage, false},
    {"import", "IMPORT", Import, 1, 0, kNoSwitches, kImportUsage, true},
    {"copy", "COPY", Copy, 2, 2, kCopySwitches, kCopyUsage, true},
};

// The name in names (without its ':') that argument is the switch of, or an empty name; *operand
// says whether it takes an operand.
static std::string FindSwitch(LPCWSTR argument, const char *const *names, bool *operand)
{
    for (; *names; names++) {
        std::string name(*names);
        *operand = name.back() == ':';
        if (*operand) name.pop_back();
        if (IsSwitch(argument, name.c_str())) return name;
    }
    return std::string();
}

namespace hostreg
{

const Operation *FindOperation(LPCWSTR name)
{
    for (const Operation &op : kOperations)
        if (EqualsIgnoreCase(name, op.name)) return &op;
    return nullptr;
}

bool Command::Has(const char *name) const
{
    for (const Switch &given : switches)
        if (given.name == name) return true;
    return false;
}

LPCWSTR Command::Operand(const char *name) const
{
    for (const Switch &given : switches)
        if (given.name == name) return given.operand;
    return nullptr;
}

bool ParseCommand(int argc, WCHAR *argv[], size_t operands, const char *const *switches,
                  Command *command)
{
    static const char *const kViews[] = {"reg:32", "reg:64", nullptr};
    int i = 2;
    for (; i < argc && command->operands.size() < operands; i++)
        command->operands.push_back(argv[i]);
    if (command->operands.size() < operands) return false;
    bool view = false;
    for (; i < argc; i++) {
        bool takes_operand;
        // As Wine: one view is taken and ignored; a second, the same or the other, is an error.
        if (!FindSwitch(argv[i], kViews, &takes_operand).empty()) {
            if (view) return false;
            view = true;
            continue;
        }
        std::string name = FindSwitch(argv[i], switches, &takes_operand);
        if (name.empty() || command->Has(name.c_str())) return false;
        if (takes_operand && i + 1 >= argc) return false;
        command->switches.push_back({name, takes_operand ? argv[++i] : nullptr});
    }
    return true;
}

} // namespace hostreg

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

// What was printed must have reached its place: a full disk or a closed stdout fails a command
// whose output is its result. A change that was made stays made: its status stays 0, since a
// caller that took it for a failure would make it again, and stderr says what was lost.
static int Finish(int status, const Operation *op)
{
    if (fflush(stdout) == 0 && !ferror(stdout)) return status;
    if (status == 0 && op && op->changes) {
        fprintf(stderr, "hostreg: the operation is done, but its output could not be written: %s\n",
                strerror(errno));
        return 0;
    }
    fprintf(stderr, "hostreg: cannot write the output: %s\n", strerror(errno));
    return 1;
}

static int Run(int argc, WCHAR *argv[], const Operation **ran)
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
    const Operation *op = FindOperation(argv[1]);
    if (!op) {
        PrintError(Widen(says::kInvalidOption) + TEXT(" [") + WString(argv[1]) +
                   TEXT("]. Type \"HOSTREG /?\" for help."));
        return 1;
    }
    if (argc == 2) return InvalidSyntax(op->upper);
    if (IsHelp(argv[2])) {
        if (argc > 3) return InvalidSyntax(op->upper);
        return PrintUsage(op->usage);
    }
    // As reg.exe, the keys are read before the switches: a key that is not one (a view switch
    // where copy's second key goes, a key ending in two backslashes) says so before any fault of
    // the switches, those an operation finds in them (/v with /ve, a long /s) too.
    Command command;
    bool parsed = ParseCommand(argc, argv, op->operands, op->switches, &command);
    Key key;
    for (size_t i = 0; i < op->key_operands && i < command.operands.size(); i++)
        if (!ParseKey(command.operands[i], &key)) return 1;
    if (!parsed) return InvalidSyntax(op->upper);
    *ran = op;
    return op->run(command);
}

extern "C" int wmain(int argc, WCHAR *argv[])
{
    const Operation *ran = nullptr;
    int status = Run(argc, argv, &ran);
    return Finish(status, ran);
}
