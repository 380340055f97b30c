// The machine store's published copy: SQLite's backup of the store into a temporary file, marked
// as a file without a log, then the steps of a durable replace.
#include "publish.h"
#include "create.h"
#include "hostlayer.h"
#include "sqlite_errors.h"
#include "store_path.h"
#include "syscalls.h"

#include <errno.h>
#include <stdio.h>
#include <unistd.h>

namespace host
{

std::string PublishedPath(const std::string &path)
{
    return path + "-published";
}

// Copies the committed state of source into the empty file temporary, without a journal or a
// flush of SQLite's (the file is flushed once, whole, before it is renamed into place); fd is the
// file's own descriptor.
static LONG CopyInto(sqlite3 *source, const std::string &temporary, int fd,
                     const std::string &published)
{
    sqlite3 *copy = nullptr;
    int rc = sqlite3_open_v2(temporary.c_str(), &copy, SQLITE_OPEN_READWRITE, nullptr);
    if (rc == SQLITE_OK)
        rc = sqlite3_exec(copy, "PRAGMA journal_mode=OFF;PRAGMA synchronous=OFF", nullptr, nullptr,
                          nullptr);
    if (rc == SQLITE_OK) {
        sqlite3_backup *backup = sqlite3_backup_init(copy, "main", source, "main");
        if (!backup) {
            rc = sqlite3_errcode(copy);
        } else {
            rc = sqlite3_backup_step(backup, -1);
            int finished = sqlite3_backup_finish(backup);
            rc = rc == SQLITE_DONE ? finished : rc;
        }
    }
    LONG error = rc == SQLITE_OK ? ERROR_SUCCESS
                                 : RecordSqliteFailure(copy, rc, published,
                                                       "cannot publish the copy for other users");
    if (sqlite3_close(copy) != SQLITE_OK && error == ERROR_SUCCESS)
        error = RecordSqliteFailure(nullptr, SQLITE_BUSY, published,
                                    "cannot publish the copy for other users");
    // The header's file format versions (offsets 18 and 19) say whether a log goes with the
    // file: 1, none, as a reader of a copy that never changes needs.
    static const char kRollbackJournal[2] = {1, 1};
    if (error == ERROR_SUCCESS && system_calls.pwrite(fd, kRollbackJournal, 2, 18) != 2)
        error = (LONG)RecordErrno(temporary, "write", errno);
    return error;
}

LONG Publish(sqlite3 *db, const std::string &path)
{
    std::string published = PublishedPath(path), temporary;
    RemoveLeftovers(published);
    int fd;
    LONG error = MakeTemporary(published, 0644, &temporary, &fd);
    if (error != ERROR_SUCCESS) return error;
    error = CopyInto(db, temporary, fd, published);
    if (error == ERROR_SUCCESS) error = Flush(temporary, false);
    if (error == ERROR_SUCCESS && system_calls.rename(temporary.c_str(), published.c_str()) != 0)
        error = (LONG)RecordErrno(published, "rename", errno);
    if (error != ERROR_SUCCESS) RemoveTemporary(temporary);
    system_calls.close(fd);
    // The new copy's name survives a power cut.
    if (error == ERROR_SUCCESS) error = FlushFolder(Folder(published));
    return error;
}

} // namespace host
