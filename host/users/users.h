// HKEY_USERS: each user's own tree, as an administrator reads it on Windows. Below it, NAME is
// the tree of the user NAME's store, found from the home folder of their passwd entry, which
// root reads (never writes) and anyone else may read only for themselves.
#ifndef HOST_USERS_H
#define HOST_USERS_H

#include "hostapi.h"

#include <sqlite3.h>
#include "store_path.h"
#include "user_tree.h"

#include <sys/types.h>

#include <string>
#include <vector>

namespace host
{

// The store of the user called name (UTF-16), as a kind of this process's own for Store(): the
// same kind for the same user. ERROR_FILE_NOT_FOUND for no such user, ERROR_ACCESS_DENIED for
// another user's name when the caller is not root, with the reason recorded.
LONG FindUserStore(const char16_t *name, size_t units, StoreKind *kind);

// Whether kind is a store of FindUserStore's.
bool IsUserTree(StoreKind kind);

// Whose it is (from their passwd entry) and where: HOME/.local/state/hostreg/registry.db, since
// the user's own XDG_STATE_HOME cannot be known to anyone else.
TreeOwner UserTreeOwner(StoreKind kind);

// Frees kind, whose copy has been closed, for another user's tree.
void ReleaseUserTree(StoreKind kind);

// Forgets the users named and listed so far, whose passwd entries the next FindUserStore or
// UserTreeName looks up again (CloseStores does).
void ForgetUserTrees();

// kind's connection, a user's tree: a copy in memory, opened beside the stores' and holding
// nothing until ReadUserTree fills it; read, never written. Null with *error set when it cannot be.
sqlite3 *OpenUserTree(StoreKind kind, LONG *error);

// Brings into the copy of kind, a user's tree below HKEY_USERS, what scope asks of the key below
// key (an id in it) by the names below (ReadIntoCopy, user_tree.h); ERROR_SUCCESS at once for
// any other kind of store.
LONG ReadUserTree(StoreKind kind, int64_t key, const std::vector<std::u16string> &below,
                  TreeScope scope, const std::u16string &value);

// Closes the copy of kind, a user's tree whose last handle has closed, and frees its kind for
// another user's (ReleaseUserTree); nothing for any other kind.
void CloseUserTree(StoreKind kind);

// The name at index of the users whose store the caller may read below HKEY_USERS, in order
// (every user with a store for root, the caller alone for anyone else), into *name:
// ERROR_SUCCESS, ERROR_NO_MORE_ITEMS past the last, or ERROR_BUSY with the reason recorded when
// the listing did not end in its time. Listed at index 0, or at the first index asked for, by a
// child (user_tree.h), and kept for the indexes that follow.
LONG UserTreeName(size_t index, std::string *name);

} // namespace host

#endif
