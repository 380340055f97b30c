// A new store, made complete or not at all.
#ifndef HOST_CREATE_H
#define HOST_CREATE_H

#include "hostapi.h"

#include <sqlite3.h>
#include <sys/types.h>

#include <string>

namespace host
{

// Builds a fresh store (layout.h) under a temporary name beside path, checked at every step and
// flushed, and links it into place with mode only once it is whole and on disk; a store that
// another process linked there meanwhile is kept. On failure a Windows error code with the file
// and reason recorded; a failure before the link leaves nothing behind, and one of the folder's
// flush after it leaves the whole store in place. First removes the caller's own temporary
// stores that killed creations left, once they are older than a creation takes.
LONG CreateStore(const std::string &path, mode_t mode);

// Switches the store db is open on to WAL, every step checked (the mode read back, and the end
// of the statement, where the switch is written): an SQLite result code, SQLITE_ERROR when the
// mode is not WAL afterwards.
int SwitchToWal(sqlite3 *db);

// The temporary files both a creation and a publication (copies.h) write under: an empty file
// beside path, path.new-XXXXXX, with mode and the lock on its first byte that tells a live
// writer, which *fd holds until the writer closes it; RemoveTemporary removes one with what
// SQLite made beside it, and RemoveLeftovers the caller's own that killed writers left.
LONG MakeTemporary(const std::string &path, mode_t mode, std::string *temporary, int *fd);
void RemoveTemporary(const std::string &temporary);
void RemoveLeftovers(const std::string &path);

} // namespace host

#endif
