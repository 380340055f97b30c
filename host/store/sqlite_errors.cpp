// SQLite's result codes as the Windows registry's error codes.
#include "sqlite_errors.h"
#include "errors.h"
#include "store_path.h"
#include "syscalls.h"

#include <errno.h>
#include <sqlite3.h>
#include <string.h>
#include <sys/statvfs.h>

namespace host
{

// Whether the store's folder is on a file system mounted read-only.
static bool ReadOnlyVolume(const std::string &path)
{
    struct statvfs vfs;
    return system_calls.statvfs(Folder(path).c_str(), &vfs) == 0 && (vfs.f_flag & ST_RDONLY) != 0;
}

LONG ErrorFromSqlite(int rc, int system_error, const std::string &path)
{
    switch (rc & 0xFF) {
    case SQLITE_OK:
    case SQLITE_ROW:
    case SQLITE_DONE:
        return ERROR_SUCCESS;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
        return ERROR_BUSY;
    case SQLITE_READONLY:
        if (rc == SQLITE_READONLY_RECOVERY) return ERROR_BUSY; // a writer rebuilds the index
        return ReadOnlyVolume(path) ? ERROR_WRITE_PROTECT : ERROR_ACCESS_DENIED;
    case SQLITE_FULL:
        return ERROR_DISK_FULL;
    case SQLITE_PERM:
    case SQLITE_AUTH:
        return ERROR_ACCESS_DENIED;
    case SQLITE_ERROR: // our own statements fail only where the tables are not ours
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_SCHEMA:
        return ERROR_BADDB;
    case SQLITE_NOMEM:
        return ERROR_NOT_ENOUGH_MEMORY;
    case SQLITE_CANTOPEN:
        if (system_error == EMFILE || system_error == ENFILE) return ERROR_TOO_MANY_OPEN_FILES;
        return system_error == EACCES || system_error == EPERM ? ERROR_ACCESS_DENIED
                                                               : ERROR_CANTOPEN;
    case SQLITE_IOERR:
        // A cause the system names has the code the host's own calls give it (errors.cpp).
        return system_error == EIO || system_error == ENOSPC || system_error == EDQUOT
                   ? (LONG)ErrorFromErrno(system_error)
                   : ERROR_REGISTRY_IO_FAILED;
    default:
        return ERROR_REGISTRY_IO_FAILED;
    }
}

LONG RecordSqliteFailure(sqlite3 *db, int rc, const std::string &path, const char *what)
{
    int system_error = db ? sqlite3_system_errno(db) : 0;
    LONG code = ErrorFromSqlite(rc, system_error, path);
    if (code == ERROR_SUCCESS) return code;
    std::string reason = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    if (rc == SQLITE_READONLY_RECOVERY)
        reason = "its log index is being rebuilt by another process";
    if (system_error != 0 && (rc & 0xFF) != SQLITE_BUSY)
        reason += std::string(" (") + strerror(system_error) + ")";
    return (LONG)RecordError((DWORD)code, path, what ? std::string(what) + ": " + reason : reason);
}

} // namespace host
