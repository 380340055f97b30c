// hostreg: the host registry's command-line tool, in the syntax and with the output of reg.exe.
// Its operations are add, query, delete, copy, export and import, one file each; the dispatcher
// (main.cpp) parses every command's switches, and common.cpp holds what they share.
#ifndef HOSTREG_H
#define HOSTREG_H

#include "hostapi.h"

#include <functional>
#include <string>
#include <vector>

namespace hostreg
{

typedef std::basic_string<WCHAR> WString;

const DWORD kMaxValueNameChars = HOST_MAX_VALUE_NAME_CHARS;
const DWORD kMaxKeyNameChars = HOST_MAX_KEY_NAME_CHARS;
const DWORD kMaxKeyDepth = HOST_MAX_KEY_DEPTH;

// A command as the dispatcher parsed it: the operation's operands, in order, and the switches
// given (each at most once), with the operand of those that take one.
struct Command {
    std::vector<LPCWSTR> operands;
    struct Switch {
        std::string name;
        LPCWSTR operand; // null for a switch without one
    };
    std::vector<Switch> switches;

    bool Has(const char *name) const;
    // The operand given with the switch, or null when it was not given.
    LPCWSTR Operand(const char *name) const;
};

// Parses the arguments after the operation's name: first `operands` operands, taken as they are,
// then switches ("/name" or "-name", in any case): those of the null-terminated list `switches`
// (a name ending in ':' takes an operand), and /reg:32 and /reg:64, which every operation takes
// and ignores, as Wine does. False for invalid syntax: too few operands, an argument that is no
// switch of the list, a repeated switch or a missing operand.
bool ParseCommand(int argc, WCHAR *argv[], size_t operands, const char *const *switches,
                  Command *command);

// A parsed KEY argument: its root, the path below it (empty for the root itself) and the full
// name query prints.
struct Key {
    HKEY root;
    WString path;
    WString full_name;
};

// Parses "HKLM\path", "HKEY_CURRENT_USER\path" and the like; false when the argument is not a
// key name, with the reason in *why when it is given, else printed.
bool ParseKey(LPCWSTR argument, Key *key, WString *why = nullptr);

// Whether argument is the switch "/name" or "-name", in any case.
bool IsSwitch(LPCWSTR argument, const char *name);

// Whether two strings are equal ignoring ASCII case.
bool EqualsIgnoreCase(LPCWSTR text, const char *ascii);
// Whether two key paths name one key, as the registry folds names.
bool SameIgnoringCase(const WString &a, const WString &b);

// Writes UTF-16 text to stdout as UTF-8.
void Print(const WString &text);
void Print(const char *text);

// Writes "hostreg: message" and a line end to stderr.
void PrintError(const char *message);
void PrintError(const WString &message);

// Reports a failed registry call: the store's own diagnostic when the store failed, else message.
void PrintRegistryError(LONG error, const char *message);

// Whether error says a key's name cannot be opened at all (a backslash right after the root's, a
// name over the limit), which reg.exe says as "Unable to access or create...".
bool UnopenableName(LONG error);

// reg.exe's words for a key that delete or copy could not open: not found, or UnopenableName.
const char *CannotOpen(LONG error);

// Opens key for reading, as query and export read it; false with reg.exe's error printed when it
// cannot be opened.
bool OpenToRead(const Key &key, HKEY *handle);

// The invalid-syntax exit for operation op ("ADD", "QUERY", ...).
int InvalidSyntax(const char *op);

// Prints "The operation completed successfully" and returns 0.
int Succeeded();

// Prints question and reads a Yes, a No or (when offered) an All from stdin; end of input is No.
enum Answer { kNo, kYes, kAll };
Answer Ask(const WString &question, bool offer_all);
bool Confirm(const WString &question); // Ask without All: whether the answer is Yes

WString Widen(const char *ascii);

// The value of a hexadecimal digit, or -1 for anything else.
int HexDigit(WCHAR c);

// One value of a key, as enumeration gives it.
struct Value {
    WString name;
    DWORD type;
    std::vector<BYTE> data;
};

// Reads one value, growing the buffer until it fits.
LONG ReadValue(HKEY handle, LPCWSTR name, DWORD *type, std::vector<BYTE> *data);

// Every value of the key, in the registry's order.
LONG ReadValues(HKEY handle, std::vector<Value> *values);

// The names of the key's subkeys, in the registry's order.
LONG ReadSubkeys(HKEY handle, std::vector<WString> *names);

// The key below key at path, backslash between; either alone when the other is empty.
WString KeyPath(const WString &key, const WString &path);

// Calls visit with the key, its path below the walk's start (empty for the key itself) and its
// depth, then walks each subkey in the registry's order, depth first, when recurse is set. The
// first failure, of visit or of the registry, ends the walk and is returned; but with partial
// given, a walk over HKEY_USERS says on stderr which user's tree failed and why, goes on with the
// next user, and sets *partial.
typedef std::function<LONG(HKEY key, const WString &path, int depth)> KeyVisitor;
LONG WalkTree(HKEY key, bool recurse, bool *partial, const KeyVisitor &visit);

// Reads of the registry in one committed state, from construction to End or destruction.
class Snapshot
{
  public:
    Snapshot() { HostBeginSnapshot(); }
    ~Snapshot() { End(); }
    Snapshot(const Snapshot &) = delete;
    Snapshot &operator=(const Snapshot &) = delete;
    void End()
    {
        if (open_) HostEndSnapshot();
        open_ = false;
    }

  private:
    bool open_ = true;
};

// Text as UTF-8, for the system's calls.
std::string ToUtf8(const WString &text);

// The data add stores for /t TYPE's registry type and /d DATA (REG_MULTI_SZ split at separator,
// one character, or at "\0" when it is null), as reg.exe encodes it; null, or the message that
// says why data does not fit the type.
const char *EncodeData(DWORD type, LPCWSTR data, LPCWSTR separator, std::string *bytes);

// The data as query shows it: text up to its first null, numbers in 0x hex, other bytes as
// upper-case hex pairs.
WString ShowData(DWORD type, const std::vector<BYTE> &data);

// One change a .reg file asks for.
struct Change {
    enum Kind { kMakeKey, kDeleteKey, kSetValue, kDeleteValue } kind;
    Key key;
    WString name;
    DWORD type;
    std::vector<BYTE> data;
};

// Parses a .reg file's bytes, giving each change to take as it is read (take returns false to
// stop there); false with "path:LINE: reason" in *error when the file cannot be applied as a
// whole, or with *error empty when take stopped it.
typedef std::function<bool(const Change &change)> ChangeSink;
bool ParseRegFile(const std::string &path, const std::string &bytes, const ChangeSink &take,
                  std::string *error);

// The same, collecting the changes.
bool ParseRegFile(const std::string &path, const std::string &bytes, std::vector<Change> *changes,
                  std::string *error);

// The .reg file line of a value, as Wine's reg export writes it (CRLF at the end).
WString ValueLine(const Value &value);

// An operation: its name, as typed and as its messages spell it, what runs it, how many operands
// come before its switches, its switches for ParseCommand, its usage, and whether it changes the
// registry.
struct Operation {
    const char *name;
    const char *upper;
    int (*run)(const Command &command);
    size_t operands;
    size_t key_operands; // the first of them that are keys
    const char *const *switches;
    const char *usage;
    bool changes; // whether it changes the registry
};

// The operation named name, in any case, or null.
const Operation *FindOperation(LPCWSTR name);

int Add(const Command &command);
int Query(const Command &command);
int Delete(const Command &command);
int Copy(const Command &command);
int Export(const Command &command);
int Import(const Command &command);

} // namespace hostreg

#endif
