// Complete-or-nothing creation of a store: no process ever sees a half-made store, and a
// creation that fails (a full disk, an I/O error) or is killed leaves nothing that the next
// one does not remove.
#include "create.h"
#include "errors.h"
#include "layout.h"
#include "sqlite_errors.h"
#include "store_path.h"
#include "syscalls.h"

#include <sqlite3.h>

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

namespace host
{

// A creation holds a lock on its temporary store's first byte until it is done, so that a file
// without it is left over from one that was killed, however recent. One younger than this may be
// one whose creation has not taken its lock yet.
static const time_t kLeftoverSeconds = 2;
static const char kTemporaryInfix[] = ".new-";

// Removes a temporary store and the files SQLite may have made beside it.
void RemoveTemporary(const std::string &temporary)
{
    const char *suffixes[] = {"", "-wal", "-shm", "-journal"};
    for (const char *suffix : suffixes)
        system_calls.unlink((temporary + suffix).c_str());
}

// Whether the temporary store at file is one that no live creation holds.
static bool Abandoned(const std::string &file)
{
    int fd = system_calls.open(file.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0);
    if (fd < 0) return false;
    struct flock lock = OneByte(F_WRLCK, 0);
    bool abandoned = system_calls.lock(fd, F_OFD_SETLK, &lock) == 0;
    system_calls.close(fd); // and the lock with it
    return abandoned;
}

// Removes what creations that were killed left behind: only our own temporary stores, that no
// live creation holds.
void RemoveLeftovers(const std::string &path)
{
    std::string folder = Folder(path), prefix = BaseName(path) + kTemporaryInfix;
    DIR *dir = system_calls.opendir(folder.c_str());
    if (!dir) return;
    time_t now = system_calls.time(nullptr);
    struct stat store;
    bool linked = system_calls.lstat(path.c_str(), &store) == 0;
    while (struct dirent *entry = system_calls.readdir(dir)) {
        if (strncmp(entry->d_name, prefix.c_str(), prefix.size()) != 0) continue;
        std::string file = folder + "/" + entry->d_name;
        struct stat st;
        if (system_calls.lstat(file.c_str(), &st) != 0) continue;
        // A second name of the store itself: only a creation's lock can tell it live, as it
        // removes the name the moment after linking the store.
        bool second_name = linked && st.st_ino == store.st_ino && st.st_dev == store.st_dev;
        if (S_ISREG(st.st_mode) && st.st_uid == system_calls.geteuid() &&
            (second_name || st.st_mtime < now - kLeftoverSeconds) && Abandoned(file))
            RemoveTemporary(file);
    }
    system_calls.closedir(dir);
}

int SwitchToWal(sqlite3 *db)
{
    sqlite3_stmt *wal = nullptr;
    int rc = sqlite3_prepare_v2(db, "PRAGMA journal_mode=WAL", -1, &wal, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_step(wal);
    if (rc == SQLITE_ROW)
        rc = strcmp((const char *)sqlite3_column_text(wal, 0), "wal") == 0 ? sqlite3_step(wal)
                                                                           : SQLITE_ERROR;
    int finalized = sqlite3_finalize(wal);
    return rc == SQLITE_DONE ? finalized : rc;
}

// Whether the store written to temporary says it is in WAL mode, as read back from its file.
static LONG CheckInLog(const std::string &temporary, const std::string &path)
{
    unsigned char modes[2] = {0, 0};
    int fd = system_calls.open(temporary.c_str(), O_RDONLY | O_CLOEXEC, 0);
    ssize_t got = fd >= 0 ? system_calls.pread(fd, modes, 2, 18) : -1;
    if (fd >= 0) system_calls.close(fd);
    if (got == 2 && modes[0] == 2 && modes[1] == 2) return ERROR_SUCCESS;
    return (LONG)RecordError(ERROR_CANTWRITE, path,
                             "cannot create the store: its switch to WAL did not happen");
}

// Writes the fresh store into the empty file temporary, every step checked: a rollback journal
// while it is built, so that the store is whole in its own file when the last commit returns,
// then WAL, which the store keeps.
static LONG BuildStore(const std::string &temporary, const std::string &path)
{
    sqlite3 *db = nullptr;
    int rc = sqlite3_open_v2(temporary.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    if (rc == SQLITE_OK)
        rc = sqlite3_exec(db, "PRAGMA journal_mode=DELETE;PRAGMA synchronous=FULL;BEGIN;", nullptr,
                          nullptr, nullptr);
    if (rc == SQLITE_OK) rc = CreateLayout(db);
    if (rc == SQLITE_OK) rc = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) rc = SwitchToWal(db);
    LONG error = rc == SQLITE_OK ? ERROR_SUCCESS
                                 : RecordSqliteFailure(db, rc, path, "cannot create the store");
    if (sqlite3_close(db) != SQLITE_OK && error == ERROR_SUCCESS)
        error = RecordSqliteFailure(db, SQLITE_BUSY, path, "cannot create the store");
    if (error == ERROR_SUCCESS) error = CheckInLog(temporary, path);
    return error;
}

// An empty temporary file beside path with the store's mode, which SQLite gives the log and
// its index too; *fd holds it, with the lock that tells a live creation, until CreateStore ends.
LONG MakeTemporary(const std::string &path, mode_t mode, std::string *temporary, int *fd)
{
    *temporary = path + kTemporaryInfix + "XXXXXX";
    *fd = system_calls.mkstemp(&(*temporary)[0]); // owner-only, 0600
    if (*fd < 0) return (LONG)RecordErrno(*temporary, "create", errno);
    struct flock lock = OneByte(F_WRLCK, 0);
    LONG error = ERROR_SUCCESS;
    if (system_calls.lock(*fd, F_OFD_SETLK, &lock) != 0)
        error = (LONG)RecordLockFailure(*temporary, errno);
    else if (system_calls.fchmod(*fd, mode) != 0)
        error = (LONG)RecordErrno(*temporary, "chmod", errno);
    if (error != ERROR_SUCCESS) {
        system_calls.unlink(temporary->c_str());
        system_calls.close(*fd);
    }
    return error;
}

LONG CreateStore(const std::string &path, mode_t mode)
{
    RemoveLeftovers(path);
    std::string temporary;
    int fd;
    LONG error = MakeTemporary(path, mode, &temporary, &fd);
    if (error != ERROR_SUCCESS) return error;
    error = BuildStore(temporary, path);
    if (error == ERROR_SUCCESS) error = Flush(temporary, false);
    if (error == ERROR_SUCCESS && system_calls.link(temporary.c_str(), path.c_str()) != 0 &&
        errno != EEXIST)
        error = (LONG)RecordErrno(path, "link", errno);
    // Its temporary name must go, or it would stay a second name of the live store.
    if (system_calls.unlink(temporary.c_str()) != 0 && errno != ENOENT && error == ERROR_SUCCESS)
        error = (LONG)RecordErrno(temporary, "unlink", errno);
    RemoveTemporary(temporary);
    system_calls.close(fd); // only once SQLite has closed it, whose locks a close would drop
    // The new name survives a power cut.
    if (error == ERROR_SUCCESS) error = FlushFolder(Folder(path));
    return error;
}

} // namespace host

LONG HostReplaceFile(const char *Path, const void *Bytes, size_t Size, BOOL *Replaced)
{
    using namespace host;
    ClearErrorDetail();
    *Replaced = FALSE;
    std::string path = Path, temporary;
    RemoveLeftovers(path);
    mode_t mask = system_calls.umask(0);
    system_calls.umask(mask);
    int fd;
    LONG error = MakeTemporary(path, 0666 & ~mask, &temporary, &fd);
    if (error != ERROR_SUCCESS) return error;
    int failed = WriteWhole(fd, Bytes, Size, 0);
    if (failed) error = (LONG)RecordErrno(temporary, "write", failed);
    if (error == ERROR_SUCCESS) error = Flush(temporary, false);
    // Renamed while still held, so that no removal of leftovers can take it first.
    if (error == ERROR_SUCCESS && system_calls.rename(temporary.c_str(), Path) != 0)
        error = (LONG)RecordErrno(path, "rename", errno);
    if (error != ERROR_SUCCESS) system_calls.unlink(temporary.c_str());
    system_calls.close(fd);
    if (error != ERROR_SUCCESS) return error;
    *Replaced = TRUE;
    // The new name survives a power cut, or the old file could come back.
    return FlushFolder(Folder(path));
}
