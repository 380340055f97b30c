// The Windows error codes the registry functions return for SQLite's result codes.
#ifndef HOST_SQLITE_ERRORS_H
#define HOST_SQLITE_ERRORS_H

#include "hostapi.h"

#include <sqlite3.h>

#include <string>

namespace host
{

// The Windows code for SQLite's (extended) result code rc on the store at path, where
// system_error is the errno behind it (0 when none): ERROR_SUCCESS for SQLITE_OK, SQLITE_ROW and
// SQLITE_DONE. A refused write is ERROR_WRITE_PROTECT when the store's volume is mounted
// read-only, else ERROR_ACCESS_DENIED.
LONG ErrorFromSqlite(int rc, int system_error, const std::string &path);

// The same for a failure of db (null when it could not be opened) while doing what (null: using
// it) to path, with "path: what: SQLite's message (the system's text of the errno behind it)"
// recorded: the one recorder of SQLite's failures. ERROR_SUCCESS, recording nothing, for a
// result that is not one.
LONG RecordSqliteFailure(sqlite3 *db, int rc, const std::string &path, const char *what);

} // namespace host

#endif
