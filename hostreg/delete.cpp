// hostreg delete KEY [/v NAME | /ve | /va] [/f]
#include "hostreg.h"

#include <vector>

namespace hostreg
{

namespace
{

struct DeleteArguments {
    LPCWSTR key = nullptr;
    LPCWSTR value_name = nullptr;
    bool value_empty = false;
    bool value_all = false;
    bool force = false;
};

bool ParseDelete(int argc, WCHAR *argv[], DeleteArguments *args)
{
    args->key = argv[2];
    for (int i = 3; i < argc; i++) {
        if (IsSwitch(argv[i], "v") && !args->value_name && i + 1 < argc)
            args->value_name = argv[++i];
        else if (IsSwitch(argv[i], "ve") && !args->value_empty)
            args->value_empty = true;
        else if (IsSwitch(argv[i], "va") && !args->value_all)
            args->value_all = true;
        else if (IsSwitch(argv[i], "f") && !args->force)
            args->force = true;
        else
            return false;
    }
    return (args->value_name != nullptr) + args->value_empty + args->value_all <= 1;
}

LONG DeleteAllValues(HKEY handle)
{
    std::vector<WCHAR> name(kMaxValueNameChars + 1);
    for (;;) {
        DWORD chars = (DWORD)name.size();
        LONG error =
            RegEnumValueW(handle, 0, name.data(), &chars, nullptr, nullptr, nullptr, nullptr);
        if (error == ERROR_NO_MORE_ITEMS) return ERROR_SUCCESS;
        if (error == ERROR_SUCCESS) error = RegDeleteValueW(handle, name.data());
        if (error != ERROR_SUCCESS) return error;
    }
}

int DeleteValues(const Key &key, const DeleteArguments &args)
{
    HKEY handle;
    LONG error = RegOpenKeyExW(key.root, key.path.c_str(), 0, KEY_READ | KEY_WRITE, &handle);
    if (error != ERROR_SUCCESS) {
        PrintRegistryError(error, "Unable to find the specified registry key");
        return 1;
    }
    if (args.value_all)
        error = DeleteAllValues(handle);
    else
        error = RegDeleteValueW(handle, args.value_empty ? TEXT("") : args.value_name);
    RegCloseKey(handle);
    if (error != ERROR_SUCCESS) {
        PrintRegistryError(error, "Unable to find the specified registry value");
        return 1;
    }
    return Succeeded();
}

} // namespace

int Delete(int argc, WCHAR *argv[])
{
    DeleteArguments args;
    if (!ParseDelete(argc, argv, &args)) return InvalidSyntax("DELETE");
    Key key;
    if (!ParseKey(args.key, &key)) return 1;
    bool whole_key = !args.value_name && !args.value_empty && !args.value_all;
    // Deleting a whole root would take every other program's keys with it.
    if (whole_key && key.path.empty()) {
        PrintError("Unable to delete a root key");
        return 1;
    }
    if (!args.force) {
        WString question =
            whole_key ? TEXT("Permanently delete the registry key ") + key.full_name
            : args.value_all
                ? TEXT("Delete all values under the registry key ") + key.full_name
                : TEXT("Delete the registry value ") +
                      (args.value_empty ? Widen("(Default)") : WString(args.value_name));
        if (!Confirm(question + TEXT("?"))) {
            Print("hostreg: The operation was cancelled\n");
            return 0;
        }
    }
    if (!whole_key) return DeleteValues(key, args);
    LONG error = RegDeleteTreeW(key.root, key.path.c_str());
    if (error != ERROR_SUCCESS) {
        PrintRegistryError(error, "Unable to find the specified registry key");
        return 1;
    }
    return Succeeded();
}

} // namespace hostreg
