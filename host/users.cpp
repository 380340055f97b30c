// HKEY_USERS: who has a store, where it is, and who may read it.
#include "users.h"
#include "hostlayer.h"
#include "syscalls.h"
#include "RootNames.h"

#include <errno.h>
#include <pwd.h>
#include <sys/stat.h>

#include <algorithm>

namespace host
{

// The users' trees this process has named, by kind from kFirstUserTree.
static std::vector<TreeOwner> trees;

bool IsUserTree(StoreKind kind)
{
    // The lower bound is tested first, so the subtraction never goes negative before its cast to
    // size_t.
    return kind >= kFirstUserTree && (size_t)(kind - kFirstUserTree) < trees.size();
}

TreeOwner UserTreeOwner(StoreKind kind)
{
    // There is no range check here: kind must have passed IsUserTree since the last
    // ForgetUserTrees. The result is a copy, which later growth of trees cannot invalidate.
    return trees[kind - kFirstUserTree];
}

LONG FindUserStore(const char16_t *name, size_t units, StoreKind *kind)
{
    std::string user = Utf16ToUtf8(name, units);
    for (size_t i = 0; i < trees.size(); i++) {
        if (trees[i].name == user) {
            *kind = (StoreKind)(kFirstUserTree + i);
            return ERROR_SUCCESS;
        }
    }
    errno = 0;
    struct passwd *entry = system_calls.getpwnam(user.c_str());
    if (!entry)
        return (LONG)RecordError(ERROR_FILE_NOT_FOUND, USERS_NAME "\\" + user, "no such user");
    // Compares uids, not names, so a second passwd name sharing the caller's uid is accepted too.
    if (system_calls.geteuid() != 0 && entry->pw_uid != system_calls.geteuid())
        return (LONG)RecordError(ERROR_ACCESS_DENIED, USERS_NAME "\\" + user,
                                 "only root reads another user's tree");
    if (kFirstUserTree + trees.size() >= (size_t)kStoreKinds)
        return (LONG)RecordError(ERROR_TOO_MANY_OPEN_FILES, USERS_NAME "\\" + user,
                                 "too many users' trees read in one run");
    // A kind is kFirstUserTree plus the position here, so entries are only appended: the third
    // user named gets kFirstUserTree + 2.
    trees.push_back({user, UserStoreIn(entry->pw_dir), entry->pw_uid, entry->pw_gid});
    *kind = (StoreKind)(kFirstUserTree + trees.size() - 1);
    return ERROR_SUCCESS;
}

static std::vector<std::string> listed;
// Tells a list that came out empty from one not yet made.
static bool is_listed;

void ForgetUserTrees()
{
    // Kinds handed out earlier lose their meaning here, as numbering restarts at kFirstUserTree.
    trees.clear();
    listed.clear();
    is_listed = false;
}

static void ListUserTrees(std::vector<std::string> *names)
{
    names->clear();
    uid_t caller = system_calls.geteuid();
    system_calls.setpwent();
    while (struct passwd *entry = system_calls.getpwent()) {
        if (caller != 0 && entry->pw_uid != caller) continue;
        struct stat st;
        // A symbolic link at the store's own path counts as present, even if dangling, since lstat
        // does not follow it.
        if (system_calls.lstat(UserStoreIn(entry->pw_dir).c_str(), &st) != 0) continue;
        if (std::find(names->begin(), names->end(), entry->pw_name) == names->end())
            names->push_back(entry->pw_name);
    }
    system_calls.endpwent();
    std::sort(names->begin(), names->end());
}

bool UserTreeName(size_t index, std::string *name)
{
    // With two names listed, indexes 0 and 1 succeed and 2 returns false; asking for 0 again
    // rereads the passwd entries.
    if (index == 0 || !is_listed) ListUserTrees(&listed);
    is_listed = true;
    if (index >= listed.size()) return false;
    *name = listed[index];
    return true;
}

} // namespace host
