// A user's tree below HKEY_USERS, read with that user's own rights, as OpenSSH separates
// privileges: root never opens, locks or maps a file in a user's folder, nor lets SQLite touch
// one. For each question root asks of the tree (a key, one value, a key's values and subkeys, a
// subtree), a child that has become the user (no way back) opens the user's store as the user's
// own hostreg would, under limits of time and memory, and writes what was asked down a pipe in a
// plain form of records; root parses it strictly, within bounds, into a copy in memory, which is
// what root then reads. Whatever the user does to their files is done to themselves, and a
// reader that does not answer in time is left behind, never waited for.
#ifndef HOST_USER_TREE_H
#define HOST_USER_TREE_H

#include "hostapi.h"

#include <sqlite3.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace host
{

// Whose tree, and where their store is.
struct TreeOwner {
    std::string name, store;
    uid_t uid;
    gid_t gid;
};

// The most root takes from a reader in one answer, and the time a reader may take.
const size_t kMaxTreeAnswerBytes = 64 << 20;
const int kTreeAnswerSeconds = 10;
// How long root waits for a reader it has killed to end before it leaves it behind.
const int kReaderEndMilliseconds = 1000;

// What a question asks of the key at the end of its path.
enum TreeScope {
    kTreePath,    // the keys on the path, as the store spells them
    kTreeValue,   // and the one value named
    kTreeKey,     // and all the key's values and its subkeys' names
    kTreeSubtree, // and everything below the key
};

struct TreeQuestion {
    std::vector<std::u16string> path; // key names below the user's root
    TreeScope scope;
    std::u16string value; // for kTreeValue
};

// A fresh copy in memory of a user's tree, holding the root alone, in *copy; ERROR_SUCCESS or
// the code with path and the reason recorded.
LONG NewTreeCopy(const std::string &path, sqlite3 **copy);

// Brings into copy, a copy of NewTreeCopy's of owner's tree whose store's layout version
// *version holds (0 before the first answer), what scope asks of the key below key (an id in
// the copy) by the names below, unless the copy already holds it: the keys of the path, and of
// the last one value, or its values and subkeys, or everything below it. Asked of owner's store
// by a child that has become owner (in this process when the caller is owner). ERROR_SUCCESS;
// ERROR_FILE_NOT_FOUND when a key of the path is not there; or the code with the store and the
// reason recorded: "the user's store did not answer" when the reader ran out of time or was
// killed, which every later question to owner's store in this run is then told at once.
LONG ReadIntoCopy(const TreeOwner &owner, sqlite3 *copy, int *version, int64_t key,
                  const std::vector<std::u16string> &below, TreeScope scope,
                  const std::u16string &value);

// Forgets the readers that did not answer (CloseStores does).
void ForgetStalledReaders();

// The reader's check of the schema of a store someone else wrote (CheckLayout, layout.h), behind
// which SQLite's defences stand on their own: a test may put another in its place to reach them.
extern int (*reader_schema_check)(sqlite3 *db, std::string *why);

// Runs serve(context, answer) in a child and gives back what it answered, within the readers'
// time: ERROR_SUCCESS, or ERROR_BUSY naming what when the child did not end in time (it is
// killed, and left behind if it does not end at once) or was killed. *answer holds whatever
// came before the end.
LONG AnswerInChild(const std::string &what, void (*serve)(const void *, std::string *),
                   const void *context, std::string *answer);

// The reader's side, for the caller's own store at path: the answer to question, as the records
// that MergeTreeAnswer parses, appended to *answer; a failure as a record of its own. Exposed
// for the tests of the parse.
void AnswerQuestion(const std::string &path, const TreeQuestion &question, std::string *answer);

// Root's side: the answer to question parsed into copy, refused whole (ERROR_BADDB, the reason
// recorded against path, copy unchanged) when anything in it is out of form or bounds: names,
// counts, bytes and the registry's depth of kMaxKeyDepth levels.
LONG MergeTreeAnswer(const std::string &answer, const std::string &path,
                     const TreeQuestion &question, sqlite3 *copy, int *version);

} // namespace host

#endif
