// hostreg query KEY [/v NAME | /ve] [/s]
#include "hostreg.h"
#include "messages.h"

#include <stdio.h>

#include <vector>

namespace hostreg
{

namespace
{

// What query shows: one value (named or unnamed), the key, or with recurse the tree below it,
// searched for the value when one is named.
struct QueryArguments {
    LPCWSTR value_name;
    bool value_empty, recurse;
};

const char *TypeName(DWORD type)
{
    switch (type) {
    case REG_NONE:
        return "REG_NONE";
    case REG_SZ:
        return "REG_SZ";
    case REG_EXPAND_SZ:
        return "REG_EXPAND_SZ";
    case REG_BINARY:
        return "REG_BINARY";
    case REG_DWORD:
        return "REG_DWORD";
    case REG_MULTI_SZ:
        return "REG_MULTI_SZ";
    case REG_QWORD:
        return "REG_QWORD";
    case REG_DWORD_BIG_ENDIAN:
        return "REG_DWORD_BIG_ENDIAN";
    default:
        return "REG_UNKNOWN";
    }
}

} // namespace

WString ShowData(DWORD type, const std::vector<BYTE> &data)
{
    char number[32];
    if ((type == REG_SZ || type == REG_EXPAND_SZ) && data.size() >= sizeof(WCHAR)) {
        WString text((const WCHAR *)data.data(), data.size() / sizeof(WCHAR));
        return text.substr(0, text.find((WCHAR)0));
    }
    if (type == REG_SZ || type == REG_EXPAND_SZ) return WString();
    if (type == REG_MULTI_SZ) {
        // As Wine shows it: every character but the last two (the list's two nulls), each null
        // as \0.
        WString shown, text((const WCHAR *)data.data(), data.size() / sizeof(WCHAR));
        for (size_t i = 0; i + 2 < text.size(); i++) {
            if (text[i])
                shown.push_back(text[i]);
            else
                shown += TEXT("\\0");
        }
        return shown;
    }
    if (type == REG_QWORD && data.size() == 8) {
        // As Windows prints it; Wine 8 prints "(null)".
        unsigned long long value = 0;
        for (int i = 7; i >= 0; i--)
            value = value << 8 | data[(size_t)i];
        snprintf(number, sizeof number, "0x%llx", value);
        return Widen(number);
    }
    if ((type == REG_DWORD || type == REG_DWORD_BIG_ENDIAN) && data.size() == 4) {
        DWORD value =
            (DWORD)data[0] | (DWORD)data[1] << 8 | (DWORD)data[2] << 16 | (DWORD)data[3] << 24;
        if (type == REG_DWORD_BIG_ENDIAN)
            value =
                (DWORD)data[3] | (DWORD)data[2] << 8 | (DWORD)data[1] << 16 | (DWORD)data[0] << 24;
        snprintf(number, sizeof number, "0x%x", (unsigned)value);
        return Widen(number);
    }
    WString hex;
    for (BYTE b : data) {
        snprintf(number, sizeof number, "%02X", b);
        hex += Widen(number);
    }
    return hex;
}

namespace
{

void PrintValue(const WString &name, DWORD type, const std::vector<BYTE> &data)
{
    WString shown = name.empty() ? Widen("(Default)") : name;
    Print(TEXT("    ") + shown + TEXT("    ") + Widen(TypeName(type)) + TEXT("    ") +
          ShowData(type, data) + TEXT("\n"));
}

int QueryValue(HKEY handle, const Key &key, const QueryArguments &args)
{
    LPCWSTR name = args.value_empty ? TEXT("") : args.value_name;
    DWORD type;
    std::vector<BYTE> data;
    LONG error = ReadValue(handle, name, &type, &data);
    // /v "" names the unnamed value, as /ve does.
    if (error == ERROR_FILE_NOT_FOUND && !*name) {
        Print(TEXT("\n") + key.full_name + TEXT("\n    (Default)    REG_SZ    (value not set)\n"));
        return 0;
    }
    if (error != ERROR_SUCCESS) {
        PrintRegistryError(error, says::kValueNotFound);
        return 1;
    }
    Print(TEXT("\n") + key.full_name + TEXT("\n"));
    PrintValue(name, type, data);
    Print("\n");
    return 0;
}

// Prints the key's values, then its subkeys' names, as reg.exe does: the key's name before its
// values only when it has some.
LONG QueryKey(HKEY handle, const WString &full_name)
{
    std::vector<Value> values;
    std::vector<WString> subkeys;
    LONG error = ReadValues(handle, &values);
    if (error == ERROR_SUCCESS) error = ReadSubkeys(handle, &subkeys);
    if (error != ERROR_SUCCESS) return error;
    if (!values.empty()) Print(full_name + TEXT("\n"));
    for (const Value &value : values)
        PrintValue(value.name, value.type, value.data);
    if (!values.empty()) Print("\n");
    for (const WString &subkey : subkeys)
        Print(full_name + TEXT("\\") + subkey + TEXT("\n"));
    return ERROR_SUCCESS;
}

// Prints the tree, as reg.exe does: each key's name and values, then a blank line (the queried
// key only when it has values).
LONG QueryTree(HKEY handle, const WString &full_name, bool *partial)
{
    return WalkTree(handle, true, partial, [&](HKEY key, const WString &path, int depth) {
        std::vector<Value> values;
        LONG error = ReadValues(key, &values);
        if (error != ERROR_SUCCESS) return error;
        bool named = !values.empty() || depth > 0;
        if (named) Print(KeyPath(full_name, path) + TEXT("\n"));
        for (const Value &value : values)
            PrintValue(value.name, value.type, value.data);
        if (named) Print("\n");
        return (LONG)ERROR_SUCCESS;
    });
}

// Searches the tree for the value name (empty: the unnamed value): each key that has it, with
// the value; *matches counts them.
LONG SearchValue(HKEY handle, const WString &full_name, const WString &name, int *matches,
                 bool *partial)
{
    return WalkTree(handle, true, partial, [&](HKEY key, const WString &path, int) {
        DWORD type;
        std::vector<BYTE> data;
        LONG error = ReadValue(key, name.c_str(), &type, &data);
        if (error == ERROR_FILE_NOT_FOUND) return (LONG)ERROR_SUCCESS;
        if (error != ERROR_SUCCESS) return error;
        Print(KeyPath(full_name, path) + TEXT("\n"));
        PrintValue(name, type, data);
        Print("\n");
        ++*matches;
        return (LONG)ERROR_SUCCESS;
    });
}

int Search(HKEY handle, const Key &key, const QueryArguments &args)
{
    int matches = 0;
    bool partial = false; // a user's tree below HKEY_USERS could not be read
    Print("\n");
    LONG error =
        SearchValue(handle, key.full_name, args.value_empty ? WString() : WString(args.value_name),
                    &matches, &partial);
    if (error != ERROR_SUCCESS) {
        PrintRegistryError(error, says::kCannotReadKey);
        return 1;
    }
    char summary[64];
    snprintf(summary, sizeof summary, "Search complete. Number of matches found: %d\n", matches);
    Print(summary);
    return partial ? 1 : 0;
}

} // namespace

int Query(const Command &command)
{
    QueryArguments args = {command.Operand("v"), command.Has("ve"), command.Has("s")};
    if (args.value_name && args.value_empty) return InvalidSyntax("QUERY");
    Key key;
    if (!ParseKey(command.operands[0], &key)) return 1;
    // What is shown is one state of the store, whatever writers do meanwhile.
    Snapshot snapshot;
    HKEY handle;
    if (!OpenToRead(key, &handle)) return 1;
    int status = 0;
    bool one_value = args.value_name || args.value_empty;
    if (one_value && args.recurse) {
        status = Search(handle, key, args);
    } else if (one_value) {
        status = QueryValue(handle, key, args);
    } else {
        Print("\n");
        bool partial = false; // a user's tree below HKEY_USERS could not be read
        LONG error = args.recurse ? QueryTree(handle, key.full_name, &partial)
                                  : QueryKey(handle, key.full_name);
        if (error != ERROR_SUCCESS) PrintRegistryError(error, says::kCannotReadKey);
        status = error != ERROR_SUCCESS || partial ? 1 : 0;
    }
    RegCloseKey(handle);
    return status;
}

} // namespace hostreg
