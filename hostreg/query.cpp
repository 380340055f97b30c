// hostreg query KEY [/v NAME | /ve]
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
};

bool ParseQuery(int argc, WCHAR *argv[], QueryArguments *args)
{
    args->key = argv[2];
    for (int i = 3; i < argc; i++) {
        if (IsSwitch(argv[i], "v") && !args->value_name && i + 1 < argc)
            args->value_name = argv[++i];
        else if (IsSwitch(argv[i], "ve") && !args->value_empty)
            args->value_empty = true;
        else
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

// Reads a value, growing the buffer until it fits.
LONG ReadValue(HKEY handle, LPCWSTR name, DWORD *type, std::vector<BYTE> *data)
{
    DWORD size = 0;
    LONG error = RegQueryValueExW(handle, name, nullptr, type, nullptr, &size);
    while (error == ERROR_SUCCESS || error == ERROR_MORE_DATA) {
        data->resize(size);
        error = RegQueryValueExW(handle, name, nullptr, type, data->data(), &size);
        if (error == ERROR_SUCCESS) {
            data->resize(size);
            return error;
        }
    }
    return error;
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

int QueryKey(HKEY handle, const Key &key)
{
    // Names are at most 16,383 characters, as on Windows.
    std::vector<WCHAR> name(kMaxValueNameChars + 1);
    Print("\n");
    DWORD index = 0;
    LONG error;
    for (;; index++) {
        DWORD chars = (DWORD)name.size(), type, size = 0;
        error = RegEnumValueW(handle, index, name.data(), &chars, nullptr, &type, nullptr, &size);
        if (error != ERROR_SUCCESS) break;
        std::vector<BYTE> data;
        WString value_name(name.data(), chars);
        if ((error = ReadValue(handle, value_name.c_str(), &type, &data)) != ERROR_SUCCESS) break;
        if (index == 0) Print(key.full_name + TEXT("\n"));
        PrintValue(value_name, type, data);
    }
    if (index > 0) Print("\n");
    for (DWORD sub = 0; error == ERROR_NO_MORE_ITEMS; sub++) {
        DWORD chars = (DWORD)name.size();
        error = RegEnumKeyExW(handle, sub, name.data(), &chars, nullptr, nullptr, nullptr, nullptr);
        if (error == ERROR_NO_MORE_ITEMS) return 0;
        if (error == ERROR_SUCCESS)
            Print(key.full_name + TEXT("\\") + WString(name.data(), chars) + TEXT("\n"));
        else
            break;
        error = ERROR_NO_MORE_ITEMS;
    }
    PrintRegistryError(error, "Unable to read the specified registry key");
    return 1;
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
    int status =
        args.value_name || args.value_empty ? QueryValue(handle, key, args) : QueryKey(handle, key);
    RegCloseKey(handle);
    return status;
}

} // namespace hostreg
