// hostreg copy KEY1 KEY2 [/s] [/f]
#include "hostreg.h"

#include <stdio.h>

namespace hostreg
{

namespace
{

// A key's values and, when copying with /s, its subkeys', read whole before anything is
// written, so that a key can be copied below itself.
struct Tree {
    std::vector<Value> values;
    std::vector<std::pair<WString, Tree>> subkeys;
};

LONG ReadTree(HKEY handle, bool recurse, Tree *tree)
{
    LONG error = ReadValues(handle, &tree->values);
    std::vector<WString> names;
    if (error == ERROR_SUCCESS && recurse) error = ReadSubkeys(handle, &names);
    for (size_t i = 0; error == ERROR_SUCCESS && i < names.size(); i++) {
        HKEY sub;
        if ((error = RegOpenKeyExW(handle, names[i].c_str(), 0, KEY_READ, &sub)) != ERROR_SUCCESS)
            break;
        tree->subkeys.push_back(std::make_pair(names[i], Tree()));
        error = ReadTree(sub, true, &tree->subkeys.back().second);
        RegCloseKey(sub);
    }
    return error;
}

// Writes the tree below destination; path names the source key in questions.
LONG WriteTree(HKEY destination, const Tree &tree, const WString &path, bool *force)
{
    LONG error = ERROR_SUCCESS;
    for (const Value &value : tree.values) {
        if (!*force && RegQueryValueExW(destination, value.name.c_str(), nullptr, nullptr, nullptr,
                                        nullptr) == ERROR_SUCCESS) {
            Answer answer = Ask(TEXT("The value '") + path + TEXT("\\") + value.name +
                                    TEXT("' already exists in the destination key. Do you want to "
                                         "overwrite it?"),
                                true);
            if (answer == kNo) continue;
            if (answer == kAll) *force = true;
        }
        error = RegSetValueExW(destination, value.name.c_str(), 0, value.type, value.data.data(),
                               (DWORD)value.data.size());
        if (error != ERROR_SUCCESS) return error;
    }
    for (const auto &subkey : tree.subkeys) {
        HKEY sub;
        error = RegCreateKeyExW(destination, subkey.first.c_str(), 0, nullptr, 0,
                                KEY_READ | KEY_WRITE, nullptr, &sub, nullptr);
        if (error != ERROR_SUCCESS) return error;
        error = WriteTree(sub, subkey.second, path + TEXT("\\") + subkey.first, force);
        RegCloseKey(sub);
        if (error != ERROR_SUCCESS) return error;
    }
    return error;
}

} // namespace

int Copy(int argc, WCHAR *argv[])
{
    if (argc < 4) return InvalidSyntax("COPY");
    bool recurse = false, force = false;
    for (int i = 4; i < argc; i++) {
        if (IsSwitch(argv[i], "s") && !recurse)
            recurse = true;
        else if (IsSwitch(argv[i], "f") && !force)
            force = true;
        else if (!IsRegistryView(argv[i]))
            return InvalidSyntax("COPY");
    }
    Key source, target;
    if (!ParseKey(argv[2], &source) || !ParseKey(argv[3], &target)) return 1;
    HKEY from, to;
    LONG error = RegOpenKeyExW(source.root, source.path.c_str(), 0, KEY_READ, &from);
    if (error != ERROR_SUCCESS) {
        PrintRegistryError(error, "Unable to find the specified registry key");
        return 1;
    }
    Tree tree;
    error = ReadTree(from, recurse, &tree);
    RegCloseKey(from);
    if (error == ERROR_SUCCESS)
        error = RegCreateKeyExW(target.root, target.path.c_str(), 0, nullptr, 0,
                                KEY_READ | KEY_WRITE, nullptr, &to, nullptr);
    if (error == ERROR_SUCCESS) {
        error = WriteTree(to, tree, source.path, &force);
        RegCloseKey(to);
    }
    if (error != ERROR_SUCCESS) {
        PrintRegistryError(error, "Unable to copy the registry key");
        return 1;
    }
    return 0;
}

} // namespace hostreg
