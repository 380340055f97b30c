// The stores' VFS: SQLite's own, except that an existing log (a store's -wal, or a published
// copy's rollback journal) is opened without O_CREAT. SQLite opens the log with O_CREAT whether
// or not it exists, and a log opened so makes its first flush
// also flush the folder (for a new file's name), a second flush at every run for a log that was
// there all along; a log it makes, it makes durable at once (FlushFolderOf). Only xOpen differs;
// everything else is SQLite's.
#include "vfs.h"
#include "store_path.h"
#include "syscalls.h"

#include <sqlite3.h>

#include <fcntl.h>
#include <unistd.h>

namespace host
{

static sqlite3_vfs store_vfs;
static sqlite3_vfs *base_vfs;

// Flushes the folder of a log just made, so that its name is on disk before any commit in it
// can count. SQLite flushes a new log's folder with the log's first flush, which a reader that
// made the log never makes, and a later writer opens the log as it is (below): without this, a
// power cut could take the log, and every commit a writer had made into it, with the name.
static int FlushFolderOf(const char *name)
{
    return FlushFolder(Folder(name)) == ERROR_SUCCESS ? SQLITE_OK : SQLITE_IOERR_DIR_FSYNC;
}

static int OpenExistingLogAsItIs(sqlite3_vfs *, sqlite3_filename name, sqlite3_file *file,
                                 int flags, int *out_flags)
{
    bool log = (flags & (SQLITE_OPEN_WAL | SQLITE_OPEN_MAIN_JOURNAL)) &&
               (flags & SQLITE_OPEN_CREATE) && name;
    if (log && system_calls.access(name, F_OK) == 0) {
        int rc = base_vfs->xOpen(base_vfs, name, file, flags & ~SQLITE_OPEN_CREATE, out_flags);
        if (rc == SQLITE_OK) return rc;
        // Gone meanwhile (the sqlite3 shell removes it when it closes last): make it anew.
    }
    int rc = base_vfs->xOpen(base_vfs, name, file, flags, out_flags);
    if (rc != SQLITE_OK || !log) return rc;
    if ((rc = FlushFolderOf(name)) != SQLITE_OK && file->pMethods) {
        file->pMethods->xClose(file);
        file->pMethods = nullptr;
    }
    return rc;
}

const char *StoreVfs()
{
    sqlite3_vfs *current = sqlite3_vfs_find(nullptr);
    if (current != base_vfs) {
        base_vfs = current;
        store_vfs = *current;
        store_vfs.zName = "hostreg";
        store_vfs.xOpen = OpenExistingLogAsItIs;
        sqlite3_vfs_register(&store_vfs, 0);
    }
    return store_vfs.zName;
}

} // namespace host
