// hostreg copy KEY1 KEY2 [/s] [/f]
#include "hostreg.h"

#include <stdio.h>

namespace hostreg
{

namespace
{

// A key of the tree being copied: its path below the source key (empty for the key itself) and
// its values. The whole tree is read before anything is written, so that a key can be copied
// below itself.
struct CopiedKey {
    WString path;
    std::vector<Value> values;
};

LONG ReadTree(HKEY handle, bool recurse, std::vector<CopiedKey> *tree)
{
    return WalkTree(handle, recurse, [&](HKEY key, const WString &path, int) {
        tree->push_back(CopiedKey{path, {}});
        return ReadValues(key, &tree->back().values);
    });
}

// Writes the values of one copied key into destination; source names the source key in
// questions.
LONG WriteValues(HKEY destination, const std::vector<Value> &values, const WString &source,
                 bool *force)
{
    for (const Value &value : values) {
        if (!*force && RegQueryValueExW(destination, value.name.c_str(), nullptr, nullptr, nullptr,
                                        nullptr) == ERROR_SUCCESS) {
            Answer answer = Ask(TEXT("The value '") + source + TEXT("\\") + value.name +
                                    TEXT("' already exists in the destination key. Do you want to "
                                         "overwrite it?"),
                                true);
            if (answer == kNo) continue;
            if (answer == kAll) *force = true;
        }
        LONG error = RegSetValueExW(destination, value.name.c_str(), 0, value.type,
                                    value.data.data(), (DWORD)value.data.size());
        if (error != ERROR_SUCCESS) return error;
    }
    return ERROR_SUCCESS;
}

// Writes the tree below destination, each key made in the order read, parents first.
LONG WriteTree(HKEY destination, const std::vector<CopiedKey> &tree, const WString &source,
               bool *force)
{
    for (const CopiedKey &copied : tree) {
        HKEY key;
        LONG error = RegCreateKeyExW(destination, copied.path.c_str(), 0, nullptr, 0,
                                     KEY_READ | KEY_WRITE, nullptr, &key, nullptr);
        if (error != ERROR_SUCCESS) return error;
        WString named = copied.path.empty() ? source : source + TEXT("\\") + copied.path;
        error = WriteValues(key, copied.values, named, force);
        RegCloseKey(key);
        if (error != ERROR_SUCCESS) return error;
    }
    return ERROR_SUCCESS;
}

} // namespace

int Copy(const Command &command)
{
    bool recurse = command.Has("s"), force = command.Has("f");
    Key source, target;
    if (!ParseKey(command.operands[0], &source) || !ParseKey(command.operands[1], &target))
        return 1;
    HKEY from, to;
    // The tree copied is one state of the source, read whole before anything is written.
    Snapshot snapshot;
    LONG error = RegOpenKeyExW(source.root, source.path.c_str(), 0, KEY_READ, &from);
    if (error != ERROR_SUCCESS) {
        PrintRegistryError(error, "Unable to find the specified registry key");
        return 1;
    }
    std::vector<CopiedKey> tree;
    error = ReadTree(from, recurse, &tree);
    RegCloseKey(from);
    snapshot.End();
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
