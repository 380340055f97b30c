// Complete-or-nothing creation of a store: no process ever sees a half-made store, and a
// creation that fails (a full disk, an I/O error) or is killed leaves nothing that the next
// one does not remove.
#include "create.h"
#include "hostlayer.h"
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

// A temporary store older than this is left over from a creation that was killed.
static const time_t kLeftoverSeconds = 60;
static const char kTemporaryInfix[] = ".new-";

// Removes a temporary store and the files SQLite may have made beside it.
static void RemoveTemporary(const std::string &temporary)
{
    const char *suffixes[] = {"", "-wal", "-shm", "-journal"};
    for (const char *suffix : suffixes)
        system_calls.unlink((temporary + suffix).c_str());
}

// Removes what creations that were killed left behind: only our own temporary stores, older
// than a creation takes.
static void RemoveLeftovers(const std::string &path)
{
    std::string folder = Folder(path), prefix = BaseName(path) + kTemporaryInfix;
    DIR *dir = system_calls.opendir(folder.c_str());
    if (!dir) return;
    time_t now = time(nullptr);
    while (struct dirent *entry = system_calls.readdir(dir)) {
        if (strncmp(entry->d_name, prefix.c_str(), prefix.size()) != 0) continue;
        std::string file = folder + "/" + entry->d_name;
        struct stat st;
        if (system_calls.lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            st.st_uid == system_calls.geteuid() && st.st_mtime < now - kLeftoverSeconds)
            system_calls.unlink(file.c_str());
    }
    system_calls.closedir(dir);
}

static LONG CreationFailed(sqlite3 *db, int rc, const std::string &path)
{
    LONG error = ErrorFromSqlite(rc, db ? sqlite3_system_errno(db) : 0, path);
    RecordError((DWORD)error, path,
                std::string("cannot create the store: ") +
                    (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)));
    return error;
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
    if (rc == SQLITE_OK) {
        sqlite3_stmt *wal = nullptr;
        rc = sqlite3_prepare_v2(db, "PRAGMA journal_mode=WAL", -1, &wal, nullptr);
        if (rc == SQLITE_OK) rc = sqlite3_step(wal);
        if (rc == SQLITE_ROW)
            rc = strcmp((const char *)sqlite3_column_text(wal, 0), "wal") == 0 ? SQLITE_OK
                                                                               : SQLITE_ERROR;
        sqlite3_finalize(wal);
    }
    LONG error = rc == SQLITE_OK ? ERROR_SUCCESS : CreationFailed(db, rc, path);
    if (sqlite3_close(db) != SQLITE_OK && error == ERROR_SUCCESS)
        error = CreationFailed(db, SQLITE_BUSY, path);
    return error;
}

// An empty temporary file beside path with the store's mode, which SQLite gives the log and
// its index too.
static LONG MakeTemporary(const std::string &path, mode_t mode, std::string *temporary)
{
    *temporary = path + kTemporaryInfix + "XXXXXX";
    int fd = system_calls.mkstemp(&(*temporary)[0]); // owner-only, 0600
    if (fd < 0) return (LONG)RecordErrno(*temporary, "create", errno);
    LONG error = ERROR_SUCCESS;
    if (system_calls.fchmod(fd, mode) != 0) error = (LONG)RecordErrno(*temporary, "chmod", errno);
    if (system_calls.close(fd) != 0 && error == ERROR_SUCCESS)
        error = (LONG)RecordErrno(*temporary, "close", errno);
    if (error != ERROR_SUCCESS) system_calls.unlink(temporary->c_str());
    return error;
}

LONG CreateStore(const std::string &path, mode_t mode)
{
    RemoveLeftovers(path);
    std::string temporary;
    LONG error = MakeTemporary(path, mode, &temporary);
    if (error != ERROR_SUCCESS) return error;
    error = BuildStore(temporary, path);
    if (error == ERROR_SUCCESS) error = Flush(temporary, false);
    if (error == ERROR_SUCCESS && system_calls.link(temporary.c_str(), path.c_str()) != 0 &&
        errno != EEXIST)
        error = (LONG)RecordErrno(path, "link", errno);
    RemoveTemporary(temporary);
    // The new name survives a power cut.
    if (error == ERROR_SUCCESS) error = FlushFolder(Folder(path));
    return error;
}

} // namespace host
