// hostreg: the host registry's command-line tool, in the syntax and with the output of reg.exe.
#ifndef HOSTREG_H
#define HOSTREG_H

#include "platform.h"

#include <string>
#include <vector>

namespace hostreg
{

typedef std::basic_string<WCHAR> WString;

// The longest value name and key name the registry holds, in characters.
const DWORD kMaxValueNameChars = 16383;
const DWORD kMaxKeyNameChars = 256;

// A parsed KEY argument: its root, the path below it (empty for the root itself) and the full
// name query prints.
struct Key {
    HKEY root;
    WString path;
    WString full_name;
};

// Parses "HKLM\path", "HKEY_CURRENT_USER\path" and the like; prints the reason and returns
// false when the argument is not a key name.
bool ParseKey(LPCWSTR argument, Key *key);

// Whether argument is the switch "/name" or "-name", in any case.
bool IsSwitch(LPCWSTR argument, const char *name);

// Whether two strings are equal ignoring ASCII case.
bool EqualsIgnoreCase(LPCWSTR text, const char *ascii);

// Writes UTF-16 text to stdout as UTF-8.
void Print(const WString &text);
void Print(const char *text);

// Writes "hostreg: message" and a line end to stderr.
void PrintError(const char *message);
void PrintError(const WString &message);

// Reports a failed registry call: the store's own diagnostic when the store failed, else message.
void PrintRegistryError(LONG error, const char *message);

// The invalid-syntax exit for operation op ("ADD", "QUERY", "DELETE").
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

// /reg:32 and /reg:64, which reg.exe takes and Wine ignores, as hostreg does.
bool IsRegistryView(LPCWSTR argument);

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

// Text as UTF-8, for the system's calls.
std::string ToUtf8(const WString &text);

int Add(int argc, WCHAR *argv[]);
int Export(int argc, WCHAR *argv[]);
int Copy(int argc, WCHAR *argv[]);
int Import(int argc, WCHAR *argv[]);
int Query(int argc, WCHAR *argv[]);
int Delete(int argc, WCHAR *argv[]);

} // namespace hostreg

#endif
