// hostreg copy KEY1 KEY2 [/s] [/f]
#include "hostreg.h"
#include "messages.h"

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
    return WalkTree(handle, recurse, nullptr, [&](HKEY key, const WString &path, int) {
        tree->push_back(CopiedKey{path, {}});
        return ReadValues(key, &tree->back().values);
    });
}

// Keeps of the tree's values those that the destination does not hold yet, and those the user
// agrees to replace, asked about each before anything is written (none with /f or after an
// All); source names the source key in the questions.
void ChooseValues(const Key &target, const WString &source, bool force,
                  std::vector<CopiedKey> *tree)
{
    for (CopiedKey &copied : *tree) {
        HKEY key;
        if (force || RegOpenKeyExW(target.root, KeyPath(target.path, copied.path).c_str(), 0,
                                   KEY_READ, &key) != ERROR_SUCCESS)
            continue;
        std::vector<Value> kept;
        for (const Value &value : copied.values) {
            if (!force && RegQueryValueExW(key, value.name.c_str(), nullptr, nullptr, nullptr,
                                           nullptr) == ERROR_SUCCESS) {
                Answer answer = Ask(TEXT("The value '") + KeyPath(source, copied.path) +
                                        TEXT("\\") + value.name +
                                        TEXT("' already exists in the destination key. Do you "
                                             "want to overwrite it?"),
                                    true);
                if (answer == kNo) continue;
                if (answer == kAll) force = true;
            }
            kept.push_back(value);
        }
        RegCloseKey(key);
        copied.values = kept;
    }
}

// Writes the tree below the target, each key made in the order read, parents first, all of it
// in one transaction: a copy that fails leaves nothing of itself.
LONG WriteTree(const Key &target, const std::vector<CopiedKey> &tree)
{
    LONG error = HostBeginChanges();
    for (size_t i = 0; error == ERROR_SUCCESS && i < tree.size(); i++) {
        HKEY key;
        error = RegCreateKeyExW(target.root, KeyPath(target.path, tree[i].path).c_str(), 0, nullptr,
                                0, KEY_READ | KEY_WRITE, nullptr, &key, nullptr);
        if (error != ERROR_SUCCESS) break;
        for (size_t v = 0; error == ERROR_SUCCESS && v < tree[i].values.size(); v++) {
            const Value &value = tree[i].values[v];
            error = RegSetValueExW(key, value.name.c_str(), 0, value.type, value.data.data(),
                                   (DWORD)value.data.size());
        }
        RegCloseKey(key);
    }
    if (error == ERROR_SUCCESS) error = HostCommitChanges(nullptr);
    if (error != ERROR_SUCCESS) HostRollbackChanges();
    return error;
}

} // namespace

int Copy(const Command &command)
{
    bool recurse = command.Has("s"), force = command.Has("f");
    Key source, target;
    if (!ParseKey(command.operands[0], &source) || !ParseKey(command.operands[1], &target))
        return 1;
    if (source.root == target.root &&
        SameIgnoringCase(source.path, target.path)) { // whether or not it exists, as Wine
        PrintError(says::kSameKey);
        return 1;
    }
    HKEY from;
    // The tree copied is one state of the source, read whole before anything is written.
    Snapshot snapshot;
    LONG error = RegOpenKeyExW(source.root, source.path.c_str(), 0, KEY_READ, &from);
    if (error != ERROR_SUCCESS) {
        PrintRegistryError(error, CannotOpen(error));
        return 1;
    }
    std::vector<CopiedKey> tree;
    error = ReadTree(from, recurse, &tree);
    RegCloseKey(from);
    snapshot.End();
    if (error == ERROR_SUCCESS) {
        ChooseValues(target, source.path, force, &tree);
        error = WriteTree(target, tree);
    }
    if (error != ERROR_SUCCESS) {
        // A destination that cannot be made at all is said as reg.exe says it.
        PrintRegistryError(error, UnopenableName(error) ? says::kCannotOpenOrCreateKey
                                                        : says::kCannotCopyKey);
        return 1;
    }
    return 0;
}

} // namespace hostreg
