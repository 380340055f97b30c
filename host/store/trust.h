// What the host layer refuses to use, and why: the files of a store that another user could
// have made or could change, as OpenSSH's StrictModes refuses them, and files that are not a
// store at all. Each check records the file and the reason when it refuses.
#ifndef HOST_TRUST_H
#define HOST_TRUST_H

#include "hostapi.h"

#include <sys/types.h>

#include <string>

struct stat;

namespace host
{

// The store's folder: a folder, owned by the caller or root, writable by nobody else (sticky or
// not: another user could make the store's -wal first). ERROR_SUCCESS or the refusal's code.
LONG CheckFolder(const std::string &folder);

// Every folder above the store's folder (an absolute path without symbolic links), from its
// parent up to /, as OpenSSH's StrictModes checks them: owned by root or by the caller, and
// writable by nobody else, except a sticky folder of root's (as /tmp), where nobody
// but an entry's owner can rename or remove it. Walked by descriptor from / without following
// symbolic links, so that each folder checked is the one below the last.
LONG CheckAncestors(const std::string &folder);

// The store file: a regular file, owned by the caller or root and writable by nobody else,
// whose SQLite header carries the registry's application id and a layout version this build
// knows, which *header receives with the journal mode. Opened without blocking, so that a FIFO
// cannot hold the program; read before SQLite touches it, so that another file is refused
// unchanged.
struct StoreHeader {
    int version;      // the layout
    bool wal;         // in WAL mode (both of the header's format versions say 2)
    bool other_names; // linked under another name too, as a creation that failed may leave it
};
LONG CheckStoreFile(const std::string &path, StoreHeader *header);

// What st is when it is not a regular file ("a FIFO", "a folder", "a character device"...): null
// for a regular file. Such a thing at a store's name is never opened, which could block.
const char *NotARegularFile(const struct stat &st);

// A -wal or -shm beside the store, when there is one: a regular file (not a symbolic link),
// owned by the caller or root and writable by nobody else.
LONG CheckCompanion(const std::string &path);

// The folder a store is made in, and every folder above it: CheckAncestors, then CheckFolder.
LONG CheckFolders(const std::string &folder);

// The checks of a store that was there (or was just made) at path, as the caller's own programs
// make them: every folder above it, its folder, the store and, with_log, its -wal and -shm.
// ERROR_SUCCESS with its header in *header, or the refusal recorded. Never makes anything.
LONG CheckFoundStore(const std::string &path, bool with_log, StoreHeader *header);

// CheckFoundStore of a store that may be missing: ERROR_FILE_NOT_FOUND with missing as the
// reason when it is.
LONG CheckExistingStore(const std::string &path, const char *missing, bool with_log,
                        StoreHeader *header);

// The same of a companion file opened as fd, which is what is then used, whatever the path has
// become since it was checked.
LONG CheckOpenedCompanion(int fd, const std::string &path);

} // namespace host

#endif
