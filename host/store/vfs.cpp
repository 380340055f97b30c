// The stores' VFS: SQLite's own, except that an existing log (a store's -wal, or a published
// copy's rollback journal) is opened without O_CREAT. SQLite opens the log with O_CREAT whether
// or not it exists, and a log opened so makes its first flush
// also flush the folder (for a new file's name), a second flush at every run for a log that was
// there all along; a log it makes, it makes durable at once (FlushFolderOf). And an unlock of the
// log's index that fails is tried again (LockIndex). Only these differ; everything else is
// SQLite's.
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
// Each set of SQLite's methods for a main database file, and the store's own in its place.
static struct {
    const sqlite3_io_methods *base;
    sqlite3_io_methods store;
} methods[4];

// Flushes the folder of a log just made, so that its name is on disk before any commit in it
// can count. SQLite flushes a new log's folder with the log's first flush, which a reader that
// made the log never makes, and a later writer opens the log as it is (below): without this, a
// power cut could take the log, and every commit a writer had made into it, with the name.
static int FlushFolderOf(const char *name)
{
    return FlushFolder(Folder(name)) == ERROR_SUCCESS ? SQLITE_OK : SQLITE_IOERR_DIR_FSYNC;
}

// Locks or unlocks bytes of the log's index. SQLite counts an unlock as done only when the system
// did it, and takes a lock it still counts as held for one another connection holds: it then
// waits on itself for some 10 seconds, at each read, before it gives up ("locking protocol"), in
// the writers' turn too. A failed unlock is tried again once; one that fails again fails every
// later lock of that connection's index at once, which ends its statement, and its turn, with
// the error.
static const sqlite3_file *failed[8]; // the connections' files whose unlock failed twice

// SQLite's methods for file, which has the store's.
static const sqlite3_io_methods *BaseOf(const sqlite3_file *file)
{
    for (const auto &set : methods)
        if (file->pMethods == &set.store) return set.base;
    return file->pMethods; // not reached: only files with the store's methods come here
}

static int LockIndex(sqlite3_file *file, int offset, int n, int flags)
{
    for (const sqlite3_file *f : failed)
        if (f == file && !(flags & SQLITE_SHM_UNLOCK)) return SQLITE_IOERR_SHMLOCK;
    const sqlite3_io_methods *base = BaseOf(file);
    int rc = base->xShmLock(file, offset, n, flags);
    if (rc == SQLITE_OK || !(flags & SQLITE_SHM_UNLOCK)) return rc;
    if ((rc = base->xShmLock(file, offset, n, flags)) == SQLITE_OK) return rc;
    for (const sqlite3_file *&f : failed)
        if (!f) {
            f = file;
            break;
        }
    return rc;
}

// Closes file, which another file may later be at.
static int CloseFile(sqlite3_file *file)
{
    for (const sqlite3_file *&f : failed)
        if (f == file) f = nullptr;
    return BaseOf(file)->xClose(file);
}

// Gives file the store's methods in place of SQLite's (kept as they are for a set past the
// table's room, which only tests' own VFSs make).
static void UseStoreMethods(sqlite3_file *file)
{
    if (!file->pMethods || !file->pMethods->xShmLock) return;
    for (auto &set : methods) {
        if (!set.base) {
            set.base = file->pMethods;
            set.store = *file->pMethods;
            set.store.xShmLock = LockIndex;
            set.store.xClose = CloseFile;
        }
        if (set.base == file->pMethods) {
            file->pMethods = &set.store;
            return;
        }
    }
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
    if (rc == SQLITE_OK && (flags & SQLITE_OPEN_MAIN_DB)) UseStoreMethods(file);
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
        // Out of SQLite's list first: the copy below takes the default's place in the list too.
        if (base_vfs) sqlite3_vfs_unregister(&store_vfs);
        base_vfs = current;
        store_vfs = *current;
        store_vfs.zName = "hostreg";
        store_vfs.xOpen = OpenExistingLogAsItIs;
        sqlite3_vfs_register(&store_vfs, 0);
    }
    return store_vfs.zName;
}

} // namespace host
