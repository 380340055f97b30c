// A user's tree below HKEY_USERS, read with that user's own rights, as OpenSSH separates
// privileges: root never opens, locks or maps a file in a user's folder, nor lets SQLite touch
// one. A child that has become the user (no way back) opens the user's store as the user's own
// hostreg would, under limits of time and memory, and writes the tree down a pipe in a plain
// form of records; root parses it strictly, within bounds, into a copy in memory, which is what
// root then reads. Whatever the user does to their files is done to themselves.
#ifndef HOST_USER_TREE_H
#define HOST_USER_TREE_H

#include "hostapi.h"

#include <sqlite3.h>
#include <sys/types.h>

#include <string>

namespace host
{

// Whose tree, and where their store is.
struct TreeOwner {
    std::string name, store;
    uid_t uid;
    gid_t gid;
};

// The most root takes from a reader: the whole answer, and the time it may take.
const size_t kMaxTreeAnswerBytes = 64 << 20;
const int kTreeAnswerSeconds = 10;

// A copy in memory of the HKEY_CURRENT_USER tree of owner's store, in *copy (read-only from then
// on), whose names fold as the store's layout *version does. Read by a child that has become
// owner, or in this process when the caller is owner. ERROR_SUCCESS, or the code with the store
// and the reason recorded: "the user's store did not answer" when the reader ran out of time or
// was killed.
LONG CopyUserTree(const TreeOwner &owner, sqlite3 **copy, int *version);

// The reader's side, for the caller's own store at path: its tree as the records that
// CopyUserTree parses, appended to *answer, a failure as a record of its own. Exposed for the
// tests of the parse.
void AnswerWithTree(const std::string &path, std::string *answer);

// Root's side: the answer parsed into a fresh copy in memory, refused whole (ERROR_BADDB, the
// reason recorded against path) when anything in it is out of form or bounds.
LONG ParseTreeAnswer(const std::string &answer, const std::string &path, sqlite3 **copy,
                     int *version);

} // namespace host

#endif
