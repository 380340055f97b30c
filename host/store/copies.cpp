// The machine store's published copies (copies.h): the changes of each commit, recorded by
// SQLite's session extension, applied to the copy that is not current, or that copy built anew
// from the store; then the switch of the name readers open.
#include "copies.h"
#include "create.h"
#include "errors.h"
#include "layout.h"
#include "sqlite_errors.h"
#include "store.h"
#include "store_path.h"
#include "syscalls.h"
#include "vfs.h"

#include <errno.h>
#include <fcntl.h>
#include <time.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

namespace host
{

static const char kCannotPublish[] = "cannot publish the copy for other users";
// How long a reader waits for a writer that holds the copy it found: a switch under way.
static const int kPinMilliseconds = 5000;
// The largest changes the store keeps for the next commit's publication: a larger change (an
// import) is not kept, and the copy it would have brought up to date is built anew instead.
static const size_t kKeptChanges = 4 << 20;

std::string PublishedPath(const std::string &path)
{
    return path + "-published";
}

// The two copies, path-published-1 and -2.
static std::string CopyPath(const std::string &published, int which)
{
    return published + (which == 0 ? "-1" : "-2");
}

static bool SameFile(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

void StopRecording(Changes *changes)
{
    if (changes->session) sqlite3session_delete(changes->session);
    *changes = Changes();
}

void StartRecording(sqlite3 *db, Changes *changes)
{
    StopRecording(changes);
    sqlite3_session *session = nullptr;
    if (sqlite3session_create(db, "main", &session) != SQLITE_OK) return;
    if (sqlite3session_attach(session, "key") == SQLITE_OK &&
        sqlite3session_attach(session, "value") == SQLITE_OK)
        changes->session = session;
    else
        sqlite3session_delete(session);
}

// The store's publication row: its last commit and that commit's changes (empty when not kept).
// A store of layout 2 has no such table: commit 0.
static int ReadStorePublication(sqlite3 *db, Publication *publication)
{
    Statement read(db, "SELECT commits, changes FROM publication");
    int rc = read.Step();
    if (rc != SQLITE_ROW) return LayoutOf(db) < 3 ? SQLITE_OK : rc;
    publication->commit = read.ColumnInt(0);
    size_t size = 0;
    const void *bytes = read.ColumnBytes(1, &size);
    if (bytes) publication->changes.assign((const char *)bytes, size);
    return SQLITE_OK;
}

bool CountCommit(sqlite3 *db, Changes *changes, Publication *publication, int *rc)
{
    Publication last;
    *publication = Publication();
    if ((*rc = ReadStorePublication(db, &last)) != SQLITE_OK) return false;
    // Without a recording (it could not be started), a commit is taken to have changed the store,
    // and its copy is built anew.
    bool changed = changes->whole || !changes->session;
    if (!changed) {
        int size = 0;
        void *bytes = nullptr;
        if (sqlite3session_patchset(changes->session, &size, &bytes) != SQLITE_OK) {
            changed = true;
        } else if (size > 0) {
            changed = true;
            if ((size_t)size <= kKeptChanges)
                publication->changes.assign((const char *)bytes, (size_t)size);
        }
        sqlite3_free(bytes);
    }
    if (!changed) return false;
    publication->commit = last.commit + 1;
    publication->previous = last.changes;
    Statement count(db, "UPDATE publication SET commits = ?1, changes = ?2");
    count.BindInt(1, publication->commit);
    if (!publication->changes.empty())
        count.BindBytes(2, publication->changes.data(), publication->changes.size());
    int counted = count.Step();
    *rc = counted == SQLITE_DONE ? SQLITE_OK : counted;
    return true;
}

// db's publication row: the commit it was made from, and in *patchset (when given) the changes
// that made it from the one before; -1 when it cannot be read.
static int64_t ReadPublication(sqlite3 *db, std::string *patchset)
{
    sqlite3_stmt *read = nullptr;
    int64_t commit = -1;
    if (sqlite3_prepare_v2(db, "SELECT commits, changes FROM publication", -1, &read, nullptr) ==
            SQLITE_OK &&
        sqlite3_step(read) == SQLITE_ROW) {
        commit = sqlite3_column_int64(read, 0);
        const void *bytes = sqlite3_column_blob(read, 1);
        if (patchset && bytes)
            patchset->assign((const char *)bytes, (size_t)sqlite3_column_bytes(read, 1));
    }
    sqlite3_finalize(read);
    return commit;
}

// The commit of the copy at file, read as its readers read it; -1 when it cannot be read.
static int64_t CopyCommit(const std::string &file, std::string *patchset)
{
    sqlite3 *copy = nullptr;
    int64_t commit = -1;
    if (sqlite3_open_v2(UriOf(file, "immutable=1").c_str(), &copy,
                        SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) == SQLITE_OK)
        commit = ReadPublication(copy, patchset);
    sqlite3_close(copy);
    return commit;
}

// The hint (queue.h) of the file st.
static CopyHint HintOf(const struct stat &st, int64_t commit)
{
    CopyHint hint = {(uint64_t)st.st_dev, (uint64_t)st.st_ino,
                     (uint64_t)st.st_mtim.tv_sec * 1000000000u + (uint64_t)st.st_mtim.tv_nsec,
                     (uint64_t)st.st_size, commit};
    return hint;
}

static bool SameHint(const CopyHint &a, const CopyHint &b)
{
    return a.device == b.device && a.inode == b.inode &&
           a.modified_nanoseconds == b.modified_nanoseconds && a.size == b.size &&
           a.commit == b.commit;
}

static void WriteHint(const WritersQueue &queue, const CopyHint &hint)
{
    if (queue.fd >= 0) system_calls.pwrite(queue.fd, &hint, sizeof hint, kCopyHintAt);
}

// Whether the current copy, published, was made from commit: told by the lock file's hint in
// state when it names the copy as it is, else by the copy itself, whose hint is then written.
static bool CurrentCopyAt(const std::string &published, WritersQueue *queue,
                          const LockFileState &state, int64_t commit)
{
    struct stat st;
    if (system_calls.lstat(published.c_str(), &st) != 0 || NotARegularFile(st)) return false;
    CopyHint current = HintOf(st, commit);
    if (state.hinted && SameHint(state.hint, current)) return true;
    if (CopyCommit(published, nullptr) != commit) return false;
    WriteHint(*queue, current);
    return true;
}

bool CopyIsBehind(sqlite3 *db, const std::string &path, WritersQueue *queue,
                  const LockFileState &state)
{
    Publication store;
    if (ReadStorePublication(db, &store) != SQLITE_OK) return true;
    return !CurrentCopyAt(PublishedPath(path), queue, state, store.commit);
}

static int AbortOnConflict(void *, int, sqlite3_changeset_iter *)
{
    return SQLITE_CHANGESET_ABORT;
}

static int Apply(sqlite3 *copy, const std::string &patchset)
{
    // Within the copy's own transaction, which a conflict rolls back whole.
    return sqlite3changeset_apply_v2(copy, (int)patchset.size(), (void *)patchset.data(), nullptr,
                                     AbortOnConflict, nullptr, nullptr, nullptr,
                                     SQLITE_CHANGESETAPPLY_NOSAVEPOINT);
}

static int SetPublication(sqlite3 *copy, int64_t commit, const std::string &patchset)
{
    sqlite3_stmt *set = nullptr;
    int rc = sqlite3_prepare_v2(copy, "UPDATE publication SET commits = ?1, changes = ?2", -1, &set,
                                nullptr);
    if (rc != SQLITE_OK) return rc;
    sqlite3_bind_int64(set, 1, commit);
    if (!patchset.empty())
        sqlite3_bind_blob(set, 2, patchset.data(), (int)patchset.size(), SQLITE_STATIC);
    rc = sqlite3_step(set);
    sqlite3_finalize(set);
    return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

// Brings the copy at target to publication's commit with the changes that lead there from the
// commit it was made from: the commit's own, after those of the commit before. Without a journal
// and without SQLite's flush: the copy is no reader's (Publish), and a change that fails or is cut
// short is never kept, as the copy is then built anew. False when the changes do not lead there or
// do not apply.
static bool ApplyChanges(const std::string &target, const Publication &publication)
{
    int64_t commit = publication.commit;
    const std::string &earlier = publication.previous, &patchset = publication.changes;
    sqlite3 *copy = nullptr;
    int rc = sqlite3_open_v2(target.c_str(), &copy, SQLITE_OPEN_READWRITE, StoreVfs());
    if (rc == SQLITE_OK)
        rc = sqlite3_exec(copy, "PRAGMA journal_mode=OFF;PRAGMA synchronous=OFF;BEGIN IMMEDIATE",
                          nullptr, nullptr, nullptr);
    int64_t at = rc == SQLITE_OK ? ReadPublication(copy, nullptr) : -1;
    bool leads = !patchset.empty() && (at == commit - 1 || (at == commit - 2 && !earlier.empty()));
    if (leads && at == commit - 2) rc = Apply(copy, earlier);
    if (leads && rc == SQLITE_OK) rc = Apply(copy, patchset);
    if (leads && rc == SQLITE_OK) rc = SetPublication(copy, commit, patchset);
    if (leads && rc == SQLITE_OK) rc = sqlite3_exec(copy, "COMMIT", nullptr, nullptr, nullptr);
    bool updated = leads && rc == SQLITE_OK;
    sqlite3_close(copy);
    return updated;
}

// Brings the copy at target up to publication in place and flushes it, holding its lock, which
// no reader may hold. The journal an older version kept beside it goes first: SQLite would play a
// hot one back into whatever copy it finds there.
static bool Update(const std::string &target, const Publication &publication)
{
    system_calls.unlink((target + "-journal").c_str());
    int fd = system_calls.open(target.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
    if (fd < 0) return false;
    struct stat st;
    struct flock lock = OneByte(F_WRLCK, 0);
    bool updated = system_calls.fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                   st.st_uid == system_calls.geteuid() && st.st_nlink == 1 &&
                   system_calls.lock(fd, F_OFD_SETLK, &lock) == 0 &&
                   ApplyChanges(target, publication) && system_calls.fdatasync(fd) == 0;
    system_calls.close(fd); // once SQLite has closed the copy, whose locks a close would drop
    return updated;
}

// Copies the committed state of source into the empty file temporary, without a journal or a
// flush of SQLite's (the file is flushed once, whole, before it is renamed into place); fd is the
// file's own descriptor. The copy is marked as a file without a log; it has the store's table
// publication with the rest, which a store of layout 2 is then given.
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
    int closed = sqlite3_close(copy);
    rc = rc == SQLITE_OK ? closed : rc;
    // The header's file format versions (offsets 18 and 19) say whether a log goes with the
    // file: 1, none, as a reader of a copy that never changes needs, and a rollback journal for
    // the changes root brings to it.
    static const char kRollbackJournal[2] = {1, 1};
    if (rc == SQLITE_OK && system_calls.pwrite(fd, kRollbackJournal, 2, 18) != 2)
        return (LONG)RecordErrno(temporary, "write", errno);
    copy = nullptr;
    if (rc == SQLITE_OK)
        rc = sqlite3_open_v2(temporary.c_str(), &copy, SQLITE_OPEN_READWRITE, nullptr);
    if (rc == SQLITE_OK)
        rc = sqlite3_exec(copy, "PRAGMA journal_mode=OFF;PRAGMA synchronous=OFF", nullptr, nullptr,
                          nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_exec(copy, kPublicationTable, nullptr, nullptr, nullptr);
    LONG error =
        rc == SQLITE_OK ? ERROR_SUCCESS : RecordSqliteFailure(copy, rc, published, kCannotPublish);
    if (sqlite3_close(copy) != SQLITE_OK && error == ERROR_SUCCESS)
        error = RecordSqliteFailure(nullptr, SQLITE_BUSY, published, kCannotPublish);
    return error;
}

// Builds the copy at target anew from the store, under a temporary name that is flushed and
// renamed over it; a reader of the copy it replaces keeps reading that one.
static LONG Rebuild(sqlite3 *db, const std::string &published, const std::string &target)
{
    RemoveLeftovers(published); // what killed rebuilds and switches left
    std::string temporary;
    int fd;
    LONG error = MakeTemporary(published, 0644, &temporary, &fd);
    if (error != ERROR_SUCCESS) return error;
    error = CopyInto(db, temporary, fd, published);
    if (error == ERROR_SUCCESS) error = Flush(temporary, false);
    if (error == ERROR_SUCCESS && system_calls.rename(temporary.c_str(), target.c_str()) != 0)
        error = (LONG)RecordErrno(target, "rename", errno);
    if (error != ERROR_SUCCESS) RemoveTemporary(temporary);
    system_calls.close(fd);
    return error;
}

// Renames a new second name of the copy at target over published.
static LONG Rename(const std::string &target, const std::string &published)
{
    char suffix[32];
    snprintf(suffix, sizeof suffix, ".new-%ld", (long)getpid());
    std::string name = published + suffix;
    system_calls.unlink(name.c_str()); // a leftover of a killed run with this process's number
    if (system_calls.link(target.c_str(), name.c_str()) != 0)
        return (LONG)RecordErrno(name, "link", errno);
    if (system_calls.rename(name.c_str(), published.c_str()) != 0) {
        LONG error = (LONG)RecordErrno(published, "rename", errno);
        system_calls.unlink(name.c_str());
        return error;
    }
    return ERROR_SUCCESS;
}

// The folder flush that a switch owes (queue.h): once it has succeeded, the name on disk is the
// current copy's, and the mark is cleared.
static LONG SettleSwitch(const std::string &published, const WritersQueue &queue)
{
    LONG error = FlushFolder(Folder(published));
    if (error == ERROR_SUCCESS) MarkOwed(queue, kSwitch, false);
    return error;
}

// Makes the copy at target the current one, and flushes the folder, so that the switch and the
// names before it survive a power cut. Marked owed (queue.h) from before the rename until the
// flush has succeeded: until then the name on disk may still be the other copy's.
static LONG Switch(const std::string &target, const std::string &published,
                   const WritersQueue &queue)
{
    struct stat from, to;
    LONG error = ERROR_SUCCESS;
    if (system_calls.lstat(target.c_str(), &from) != 0 ||
        system_calls.lstat(published.c_str(), &to) != 0 || !SameFile(from, to)) {
        MarkOwed(queue, kSwitch, true);
        error = Rename(target, published);
    }
    return error == ERROR_SUCCESS ? SettleSwitch(published, queue) : error;
}

// Publishes the committed state of db: the other copy is brought up to date with publication
// (null: the store's last commit, as the store keeps it) and made the current one. A failure
// leaves the current copy as it was. The other copy is changed in place only when in_place says
// it is whole and no name on disk is its (PublishCommit); else it is built anew.
static LONG Publish(sqlite3 *db, const std::string &path, WritersQueue *queue,
                    const Publication *publication, bool in_place)
{
    Publication stored;
    if (!publication) {
        int rc = ReadStorePublication(db, &stored);
        if (rc != SQLITE_OK) return RecordSqliteFailure(db, rc, path, kCannotPublish);
        publication = &stored;
    }
    std::string published = PublishedPath(path);
    // The names as they are: the current one, then the two copies.
    const std::string names[] = {published, CopyPath(published, 0), CopyPath(published, 1)};
    struct stat st[3];
    bool there[3];
    for (int i = 0; i < 3; i++) {
        there[i] = system_calls.lstat(names[i].c_str(), &st[i]) == 0;
        if (there[i] && NotARegularFile(st[i]))
            return (LONG)RecordError(ERROR_ACCESS_DENIED, names[i],
                                     std::string(NotARegularFile(st[i])) +
                                         ", not a copy: remove it, and root's next run publishes");
    }
    // The copy that is not the current one is brought up to date; the current one is never
    // changed.
    bool first_is_current = there[0] && there[1] && SameFile(st[1], st[0]);
    std::string target = names[first_is_current ? 2 : 1];
    LONG error = ERROR_SUCCESS;
    if (!in_place || !Update(target, *publication)) error = Rebuild(db, published, target);
    if (error == ERROR_SUCCESS) error = Switch(target, published, *queue);
    struct stat current;
    if (error == ERROR_SUCCESS && system_calls.lstat(published.c_str(), &current) == 0)
        WriteHint(*queue, HintOf(current, publication->commit));
    return error;
}

// When the copy that users read was last published, as the time and how long ago: empty when no
// copy is there.
static std::string LastPublished(const std::string &path)
{
    struct stat st;
    if (system_calls.stat(PublishedPath(path).c_str(), &st) != 0) return "";
    char when[32];
    time_t at = st.st_mtime, now = system_calls.time(nullptr);
    strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S UTC", gmtime(&at));
    long minutes = now > at ? (long)((now - at) / 60) : 0;
    return std::string(", last published at ") + when + ", " + std::to_string(minutes) +
           (minutes == 1 ? " minute ago" : " minutes ago");
}

static void WarnIfBehind(LONG error, const std::string &path)
{
    if (error == ERROR_SUCCESS) return;
    std::string detail = GetLastErrorDetail() ? GetLastErrorDetail() : "";
    Warn("the copy of " + path + " for other users is behind the store" + LastPublished(path) +
         " (root's next run brings it up to date): " + detail);
}

// The other copy is changed in place only in the writers' turn, when the last switch is known
// flushed (else the name on disk may still be that copy's, which a power cut during the change
// would leave half changed), and when the current copy was up to date before this commit: a run
// that died while changing the other copy, which has no journal, left the current one behind, and
// the copy it left half changed is built anew.
void PublishCommit(sqlite3 *db, const std::string &path, WritersQueue *queue,
                   const Publication &publication)
{
    LockFileState state;
    ReadLockFile(path, queue, &state);
    bool in_place = queue->held && !state.switch_owed &&
                    CurrentCopyAt(PublishedPath(path), queue, state, publication.commit - 1);
    WarnIfBehind(Publish(db, path, queue, &publication, in_place), path);
}

// A copy behind the store may be so because a run died while changing the other copy: that one is
// built anew.
void PublishIfBehind(sqlite3 *db, const std::string &path, WritersQueue *queue,
                     const LockFileState &state)
{
    if (CopyIsBehind(db, path, queue, state))
        WarnIfBehind(Publish(db, path, queue, nullptr, false), path);
    else if (state.switch_owed)
        WarnIfBehind(SettleSwitch(PublishedPath(path), *queue), path);
}

LONG PinCopy(const std::string &published, int *fd)
{
    for (int waited = 0;; waited++) {
        *fd = system_calls.open(published.c_str(),
                                O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0);
        if (*fd < 0) return (LONG)RecordErrno(published, "open", errno);
        struct flock lock = OneByte(F_RDLCK, 0);
        bool locked = system_calls.lock(*fd, F_OFD_SETLK, &lock) == 0;
        int why = errno;
        if (locked && StillCurrent(*fd, published)) return ERROR_SUCCESS;
        system_calls.close(*fd);
        *fd = -1;
        if (!locked && why != EAGAIN && why != EACCES)
            return (LONG)RecordLockFailure(published, why);
        if (waited >= kPinMilliseconds)
            return (LONG)RecordError(ERROR_BUSY, published,
                                     "the copy was being switched for longer than 5 seconds");
        Pause(1);
    }
}

bool StillCurrent(int fd, const std::string &published)
{
    struct stat opened, named;
    return system_calls.fstat(fd, &opened) == 0 &&
           system_calls.lstat(published.c_str(), &named) == 0 && SameFile(opened, named);
}

} // namespace host
