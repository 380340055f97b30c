// hostreg query KEY [/v NAME | /ve] [/s]
#include "hostreg.h"

#include <stdio.h>

#include <vector>

namespace hostreg
{

namespace
{

struct QueryArguments {
    LPCWSTR key = nullptr;
    LPCWSTR value_name = nullptr;
    bool value_empty = false;
    bool recurse = false;
};

bool ParseQuery(int argc, WCHAR *argv[], QueryArguments *args)
{
    args->key = argv[2];
    for (int i = 3; i < argc; i++) {
        if (IsSwitch(argv[i], "v") && !args->value_name && i + 1 < argc)
            args->value_name = argv[++i];
        else if (IsSwitch(argv[i], "ve") && !args->value_empty)
            args->value_empty = true;
        else if (IsSwitch(argv[i], "s") && !args->recurse)
            args->recurse = true;
        else if (!IsRegistryView(argv[i]))
            return false;
    }
    return !(args->value_name && args->value_empty);
}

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
    default:
        return "REG_UNKNOWN";
    }
}

// The data as reg.exe shows it: text up to its first null, numbers in 0x hex, other bytes as
// upper-case hex pairs.
WString ShowData(DWORD type, const std::vector<BYTE> &data)
{
    char number[32];
    if ((type == REG_SZ || type == REG_EXPAND_SZ) && data.size() >= sizeof(WCHAR)) {
        WString text((const WCHAR *)data.data(), data.size() / sizeof(WCHAR));
        return text.substr(0, text.find((WCHAR)0));
    }
    if (type == REG_SZ || type == REG_EXPAND_SZ) return WString();
    if (type == REG_MULTI_SZ) {
        // The strings joined by \0, as reg.exe shows them; the list ends at an empty one.
        WString shown, text((const WCHAR *)data.data(), data.size() / sizeof(WCHAR));
        for (size_t at = 0; at < text.size() && text[at] != 0;) {
            size_t end = text.find((WCHAR)0, at);
            if (end == WString::npos) end = text.size();
            if (!shown.empty()) shown += TEXT("\\0");
            shown += text.substr(at, end - at);
            at = end + 1;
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
    if (type == REG_DWORD && data.size() == 4) {
        DWORD value =
            (DWORD)data[0] | (DWORD)data[1] << 8 | (DWORD)data[2] << 16 | (DWORD)data[3] << 24;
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
    if (error == ERROR_FILE_NOT_FOUND && args.value_empty) {
        Print(TEXT("\n") + key.full_name + TEXT("\n    (Default)    REG_SZ    (value not set)\n"));
        return 0;
    }
    if (error != ERROR_SUCCESS) {
        PrintRegistryError(error, "Unable to find the specified registry value");
        return 1;
    }
    Print(TEXT("\n") + key.full_name + TEXT("\n"));
    PrintValue(name, type, data);
    Print("\n");
    return 0;
}

// Prints the key's values and, recursing, its subkeys' in turn, as reg.exe does: a key's name
// and its values, then a blank line (the queried key only when it has values); without
// recursing, the subkeys' names.
LONG QueryKey(HKEY handle, const WString &full_name, bool recurse, bool recursing)
{
    std::vector<Value> values;
    std::vector<WString> subkeys;
    LONG error = ReadValues(handle, &values);
    if (error == ERROR_SUCCESS) error = ReadSubkeys(handle, &subkeys);
    if (error != ERROR_SUCCESS) return error;
    bool named = !values.empty() || recursing;
    if (named) Print(full_name + TEXT("\n"));
    for (const Value &value : values)
        PrintValue(value.name, value.type, value.data);
    if (named) Print("\n");
    for (const WString &subkey : subkeys) {
        WString sub_name = full_name + TEXT("\\") + subkey;
        if (!recurse) {
            Print(sub_name + TEXT("\n"));
            continue;
        }
        HKEY sub;
        if ((error = RegOpenKeyExW(handle, subkey.c_str(), 0, KEY_READ, &sub)) != ERROR_SUCCESS)
            return error;
        error = QueryKey(sub, sub_name, true, true);
        RegCloseKey(sub);
        if (error != ERROR_SUCCESS) return error;
    }
    return ERROR_SUCCESS;
}

// Searches the tree for the value name (empty: the unnamed value): each key that has it, with
// the value; *matches counts them.
LONG SearchValue(HKEY handle, const WString &full_name, const WString &name, int *matches)
{
    DWORD type;
    std::vector<BYTE> data;
    LONG error = ReadValue(handle, name.c_str(), &type, &data);
    if (error == ERROR_SUCCESS) {
        Print(full_name + TEXT("\n"));
        PrintValue(name, type, data);
        Print("\n");
        ++*matches;
    } else if (error != ERROR_FILE_NOT_FOUND) {
        return error;
    }
    std::vector<WString> subkeys;
    if ((error = ReadSubkeys(handle, &subkeys)) != ERROR_SUCCESS) return error;
    for (const WString &subkey : subkeys) {
        HKEY sub;
        if ((error = RegOpenKeyExW(handle, subkey.c_str(), 0, KEY_READ, &sub)) != ERROR_SUCCESS)
            return error;
        error = SearchValue(sub, full_name + TEXT("\\") + subkey, name, matches);
        RegCloseKey(sub);
        if (error != ERROR_SUCCESS) return error;
    }
    return ERROR_SUCCESS;
}

int Search(HKEY handle, const Key &key, const QueryArguments &args)
{
    int matches = 0;
    Print("\n");
    LONG error = SearchValue(handle, key.full_name,
                             args.value_empty ? WString() : WString(args.value_name), &matches);
    if (error != ERROR_SUCCESS) {
        PrintRegistryError(error, "Unable to read the specified registry key");
        return 1;
    }
    char summary[64];
    snprintf(summary, sizeof summary, "Search complete. Number of matches found: %d\n", matches);
    Print(summary);
    return 0;
}

} // namespace

int Query(int argc, WCHAR *argv[])
{
    QueryArguments args;
    if (!ParseQuery(argc, argv, &args)) return InvalidSyntax("QUERY");
    Key key;
    if (!ParseKey(args.key, &key)) return 1;
    HKEY handle;
    LONG error = RegOpenKeyExW(key.root, key.path.c_str(), 0, KEY_READ, &handle);
    if (error != ERROR_SUCCESS) {
        PrintRegistryError(error, "Unable to find the specified registry key");
        return 1;
    }
    int status = 0;
    bool one_value = args.value_name || args.value_empty;
    if (one_value && args.recurse) {
        status = Search(handle, key, args);
    } else if (one_value) {
        status = QueryValue(handle, key, args);
    } else {
        Print("\n");
        if ((error = QueryKey(handle, key.full_name, args.recurse, false)) != ERROR_SUCCESS) {
            PrintRegistryError(error, "Unable to read the specified registry key");
            status = 1;
        }
    }
    RegCloseKey(handle);
    return status;
}

} // namespace hostreg
