// HKEY_USERS: who has a store, where it is, and who may read it.
#include "users.h"
#include "connections.h"
#include "store.h"
#include "errors.h"
#include "unicode.h"
#include "syscalls.h"
#include "RootNames.h"

#include <errno.h>
#include <pwd.h>
#include <sys/stat.h>

#include <algorithm>

namespace host
{

// The users' trees this process has named, and which of them each kind from kFirstUserTree is
// (its number plus one, 0 for none), so that a walk over any number of users reuses the kinds of
// the trees it has left.
static std::vector<TreeOwner> trees;
static const size_t kTreeKinds = kStoreKinds - kFirstUserTree;
static int kinds[kTreeKinds];

// The number of kind's tree, -1 for none.
static int TreeOf(StoreKind kind)
{
    return kinds[kind - kFirstUserTree] - 1;
}

bool IsUserTree(StoreKind kind)
{
    return kind >= kFirstUserTree && kind < kStoreKinds && TreeOf(kind) >= 0;
}

TreeOwner UserTreeOwner(StoreKind kind)
{
    return trees[TreeOf(kind)];
}

void ReleaseUserTree(StoreKind kind)
{
    if (IsUserTree(kind)) kinds[kind - kFirstUserTree] = 0;
}

// The kind of the tree numbered tree: the one it has, else a free one.
static LONG KindOf(int tree, StoreKind *kind)
{
    StoreKind free_kind = kStoreKinds;
    for (int k = kFirstUserTree; k < kStoreKinds; k++) {
        if (TreeOf((StoreKind)k) == tree) {
            *kind = (StoreKind)k;
            return ERROR_SUCCESS;
        }
        if (TreeOf((StoreKind)k) < 0 && free_kind == kStoreKinds) free_kind = (StoreKind)k;
    }
    if (free_kind == kStoreKinds)
        return (LONG)RecordError(ERROR_TOO_MANY_OPEN_FILES, USERS_NAME "\\" + trees[tree].name,
                                 "more than " + std::to_string(kTreeKinds) +
                                     " users' trees open at once");
    kinds[free_kind - kFirstUserTree] = tree + 1;
    *kind = free_kind;
    return ERROR_SUCCESS;
}

LONG FindUserStore(const char16_t *name, size_t units, StoreKind *kind)
{
    std::string user = Utf16ToUtf8(name, units);
    for (size_t i = 0; i < trees.size(); i++)
        if (trees[i].name == user) return KindOf((int)i, kind);
    errno = 0;
    struct passwd *entry = system_calls.getpwnam(user.c_str());
    if (!entry)
        return (LONG)RecordError(ERROR_FILE_NOT_FOUND, USERS_NAME "\\" + user, "no such user");
    if (system_calls.geteuid() != 0 && entry->pw_uid != system_calls.geteuid())
        return (LONG)RecordError(ERROR_ACCESS_DENIED, USERS_NAME "\\" + user,
                                 "only root reads another user's tree");
    trees.push_back({user, UserStoreIn(entry->pw_dir), entry->pw_uid, entry->pw_gid});
    return KindOf((int)trees.size() - 1, kind);
}

static std::vector<std::string> listed;
static bool is_listed;

void ForgetUserTrees()
{
    trees.clear();
    for (int &tree : kinds)
        tree = 0;
    ForgetStalledReaders();
    listed.clear();
    is_listed = false;
}

// The listing, in a child (as root reads it: who has a store) so that neither a slow name
// service nor a user's own file system holds root: the names, each ended by a null. A store
// path that cannot be looked up for any reason but its absence is listed, for the user's
// reader to say why.
static void ServeList(const void *, std::string *answer)
{
    uid_t caller = system_calls.geteuid();
    system_calls.setpwent();
    while (struct passwd *entry = system_calls.getpwent()) {
        if (caller != 0 && entry->pw_uid != caller) continue;
        struct stat st;
        if (system_calls.lstat(UserStoreIn(entry->pw_dir).c_str(), &st) != 0 &&
            (errno == ENOENT || errno == ENOTDIR))
            continue;
        answer->append(entry->pw_name);
        answer->push_back('\0');
    }
    system_calls.endpwent();
}

static LONG ListUserTrees(std::vector<std::string> *names)
{
    names->clear();
    std::string answer;
    LONG error = AnswerInChild("the list of " USERS_NAME, ServeList, nullptr, &answer);
    if (error != ERROR_SUCCESS) return error;
    for (size_t start = 0, end; (end = answer.find('\0', start)) != std::string::npos;
         start = end + 1) {
        std::string name = answer.substr(start, end - start);
        if (std::find(names->begin(), names->end(), name) == names->end()) names->push_back(name);
    }
    std::sort(names->begin(), names->end());
    return ERROR_SUCCESS;
}

LONG UserTreeName(size_t index, std::string *name)
{
    if (index == 0 || !is_listed) {
        is_listed = false;
        LONG error = ListUserTrees(&listed);
        if (error != ERROR_SUCCESS) return error;
    }
    is_listed = true;
    if (index >= listed.size()) return ERROR_NO_MORE_ITEMS;
    *name = listed[index];
    return ERROR_SUCCESS;
}

sqlite3 *OpenUserTree(StoreKind kind, LONG *error)
{
    *error = ERROR_SUCCESS;
    StoreConnection &store = stores[kind];
    if (store.db) return store.db;
    // Nothing of a user's own is resolved or opened here: their reader does it, as them.
    TreeOwner owner = UserTreeOwner(kind);
    if ((*error = SetUpSqlite(owner.store)) != ERROR_SUCCESS) return nullptr;
    sqlite3 *copy = nullptr;
    if ((*error = NewTreeCopy(owner.store, &copy)) != ERROR_SUCCESS) return nullptr;
    store.path = owner.store;
    store.db = copy;
    store.writable = false;
    store.user_tree = true;
    store.layout_version = 0;
    return copy;
}

LONG ReadUserTree(StoreKind kind, int64_t key, const std::vector<std::u16string> &below,
                  TreeScope scope, const std::u16string &value)
{
    if (!IsUserTree(kind)) return ERROR_SUCCESS;
    LONG error;
    sqlite3 *copy = OpenUserTree(kind, &error);
    if (!copy) return error;
    return ReadIntoCopy(UserTreeOwner(kind), copy, &stores[kind].layout_version, key, below, scope,
                        value);
}

void CloseUserTree(StoreKind kind)
{
    if (!IsUserTree(kind)) return;
    CloseConnection(&stores[kind]);
    ReleaseUserTree(kind);
}

} // namespace host
