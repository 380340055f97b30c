// hostreg delete KEY [/v NAME | /ve | /va] [/f]
#include "hostreg.h"
#include "messages.h"

#include <vector>

namespace hostreg
{

namespace
{

// What delete removes: the key and its tree, one value (named or unnamed) or all its values.
struct Target {
    // Null when /v was not given. Delete lets at most one of the three fields be set, and none set
    // means the key itself.
    LPCWSTR value_name;
    bool value_empty, value_all;
};

LONG DeleteAllValues(HKEY handle)
{
    std::vector<WCHAR> name(kMaxValueNameChars + 1);
    for (;;) {
        DWORD chars = (DWORD)name.size();
        // The index stays 0 because each deletion moves the remaining values down; counting up
        // would skip some. The loop ends when nothing is left at 0, so a key without values
        // succeeds at once.
        LONG error =
            RegEnumValueW(handle, 0, name.data(), &chars, nullptr, nullptr, nullptr, nullptr);
        if (error == ERROR_NO_MORE_ITEMS) return ERROR_SUCCESS;
        if (error == ERROR_SUCCESS) error = RegDeleteValueW(handle, name.data());
        if (error != ERROR_SUCCESS) return error;
    }
}

int DeleteValues(const Key &key, const Target &args)
{
    HKEY handle;
    // Listing the values needs read access and deleting them needs write access.
    LONG error = RegOpenKeyExW(key.root, key.path.c_str(), 0, KEY_READ | KEY_WRITE, &handle);
    if (error != ERROR_SUCCESS) {
        PrintRegistryError(error, CannotOpen(error));
        return 1;
    }
    // The unnamed value is addressed by an empty name.
    if (args.value_all)
        error = DeleteAllValues(handle);
    else
        error = RegDeleteValueW(handle, args.value_empty ? TEXT("") : args.value_name);
    RegCloseKey(handle);
    if (error != ERROR_SUCCESS) {
        PrintRegistryError(error, says::kValueNotFound);
        return 1;
    }
    return Succeeded();
}

} // namespace

int Delete(const Command &command)
{
    Target args = {command.Operand("v"), command.Has("ve"), command.Has("va")};
    // Each term counts as 0 or 1, so /ve with /va gives 2 and is refused.
    if ((args.value_name != nullptr) + args.value_empty + args.value_all > 1)
        return InvalidSyntax("DELETE");
    Key key;
    if (!ParseKey(command.operands[0], &key)) return 1;
    bool whole_key = !args.value_name && !args.value_empty && !args.value_all;
    // Deleting a whole root would take every other program's keys with it.
    if (whole_key && key.path.empty()) {
        PrintError(says::kRootKept);
        return 1;
    }
    if (!command.Has("f")) {
        WString question =
            whole_key ? TEXT("Permanently delete the registry key ") + key.full_name
            : args.value_all
                ? TEXT("Delete all values under the registry key ") + key.full_name
                : TEXT("Delete the registry value ") +
                      (args.value_empty ? Widen("(Default)") : WString(args.value_name));
        // Declining is not an error: nothing has been changed yet, and the command returns 0.
        if (!Confirm(question + TEXT("?"))) {
            Print("hostreg: The operation was cancelled\n");
            return 0;
        }
    }
    if (!whole_key) return DeleteValues(key, args);
    // This removes the key itself along with everything below it. The test for an empty path has
    // to come first, since here it would stand for the root.
    LONG error = RegDeleteTreeW(key.root, key.path.c_str());
    if (error != ERROR_SUCCESS) {
        PrintRegistryError(error, CannotOpen(error));
        return 1;
    }
    return Succeeded();
}

} // namespace hostreg
