// Where the two stores are, and the making of their folders.
#ifndef HOST_STORE_PATH_H
#define HOST_STORE_PATH_H

#include "hostapi.h"

#include <sys/types.h>

#include <string>

namespace host
{

// The two stores, as Windows has two trees: HKEY_LOCAL_MACHINE in one store for the machine,
// HKEY_CURRENT_USER in each user's own; and the other users' stores read below HKEY_USERS
// (users.h), from kFirstUserTree on, as many in a run as kStoreKinds leaves room for.
enum StoreKind { kMachineStore, kUserStore, kFirstUserTree, kStoreKinds = kFirstUserTree + 254 };

// A store's path: HOSTREG_PATH for both when it is set; else, for the machine,
// HOSTREG_MACHINE_PATH or /var/lib/hostreg/machine.db, and for the user,
// $XDG_STATE_HOME/hostreg/registry.db or ~/.local/state/hostreg/registry.db.
std::string StorePath(StoreKind kind);

// The user's store below the home folder home, where no XDG_STATE_HOME says otherwise.
std::string UserStoreIn(const std::string &home);

// Whether HOSTREG_PATH names one file for both roots.
bool OneFileForBoth();

// Whether kind is the machine's own store, which only root writes (not the one file of
// HOSTREG_PATH).
bool IsMachineStore(StoreKind kind);

// The path by which the store at path is opened and checked: its folder's real path (no symbolic
// link, absolute), when the folder exists; and when path itself is a symbolic link to a regular
// file, that file's real path, so that its log and index are beside it and its own folder is the
// one checked. Otherwise path as it is.
std::string ResolvedStorePath(const std::string &path);

// The store of kind, by the path ResolvedStorePath gives: the path it is opened and checked by;
// *machine says whether it is the machine's own store (IsMachineStore).
std::string FindStore(StoreKind kind, bool *machine);

// Makes the missing folders of the store at *path, with exactly mode (MakeFolders), and resolves
// *path again, now that its folders are there (ResolvedStorePath).
LONG MakeStoreFolders(std::string *path, mode_t mode);

// Flushes the store at path and its log, when it has one beside it (Flush).
LONG FlushStore(const std::string &path);

// The URI SQLite opens path by with the query parameter given ("immutable=1"), the characters
// that a URI's path cannot hold escaped.
std::string UriOf(const std::string &path, const char *parameter);

// The folder of path ("." for a bare name) and the name within it.
std::string Folder(const std::string &path);
std::string BaseName(const std::string &path);

// Flushes the file at path to disk, or with folder set the names in the folder at path; a
// Windows error code, the failing call and path recorded.
LONG Flush(const std::string &path, bool folder);
LONG FlushFolder(const std::string &folder); // Flush(folder, true)

// Creates folder and its missing parents with exactly mode, whatever the umask, each flushed
// into its parent; a Windows error code, the failing call and folder recorded.
LONG MakeFolders(const std::string &folder, mode_t mode);

} // namespace host

#endif
