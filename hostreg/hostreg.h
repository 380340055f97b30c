// hostreg: the host registry's command-line tool, in the syntax and with the output of reg.exe.
#ifndef HOSTREG_H
#define HOSTREG_H

#include "platform.h"

#include <string>

namespace hostreg
{

typedef std::basic_string<WCHAR> WString;

// The longest value name the registry holds, in characters.
const DWORD kMaxValueNameChars = 16383;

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

// Prints question and reads a Yes or No from stdin; end of input is No.
bool Confirm(const WString &question);

WString Widen(const char *ascii);

int Add(int argc, WCHAR *argv[]);
int Query(int argc, WCHAR *argv[]);
int Delete(int argc, WCHAR *argv[]);

} // namespace hostreg

#endif
