// This process's connections to the stores, the statements prepared on them, transactions and
// batches, the upgrade of an older layout, and the checkpoint of the log.
#include "store.h"
#include "create.h"
#include "queue.h"
#include "publish.h"
#include "hostlayer.h"
#include "layout.h"
#include "sqlite_errors.h"
#include "syscalls.h"
#include "trust.h"
#include "user_tree.h"
#include "users.h"
#include "RootNames.h"
#include "vfs.h"

#include <utility>
#include <vector>

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace host
{

static const int kBusyMilliseconds = 5000;

// This process's connection to one store, opened once.
struct StoreConnection {
    std::string path;
    sqlite3 *db = nullptr;
    bool shared = false;        // the other kind's connection, when both name one file
    bool writable = true;       // opened for writing; else read-only
    int layout_version = 0;     // as the store's header said when it was opened
    int log_frames = 0;         // pages in its log after this process's last commit
    bool in_batch = false;      // the batch's transaction is open on it (HostBeginChanges)
    bool batch_upgrade = false; // and that transaction upgraded the store's layout
    bool in_snapshot = false;   // the snapshot's read transaction is open on it
    bool user_tree = false;     // a copy in memory of a user's tree, read below HKEY_USERS
    bool publishes = false;     // root's machine store, whose copy every commit publishes
    Changes changes;            // and the changes of its write transaction, recorded
    int pin = -1;               // the published copy this process reads, pinned (publish.h)
    WritersQueue queue;         // this process's place in its writers' queue
    // Its statements, prepared once: parsing SQL is most of what a short run costs.
    std::vector<std::pair<std::string, sqlite3_stmt *>> prepared;
};

static StoreConnection stores[kStoreKinds]; // by StoreKind

// Whether the changes of this process are being made in one batch, a transaction per store.
static bool batch_open;
// Whether this process reads every store in one read transaction each (HostBeginSnapshot).
static bool snapshot_open;

// The connection db is, or null.
static StoreConnection *Find(sqlite3 *db)
{
    for (StoreConnection &store : stores)
        if (store.db && store.db == db && !store.shared) return &store;
    return nullptr;
}

// The checkpoint copies the pages of the log back into the store, so that the log can start
// again at its beginning. Its policy, and why:
// - Not at every exit. A run writes one small commit, which costs one flush of the log; a
//   checkpoint at each exit cost four more (the log and the store during the checkpoint, then
//   the log's new header and its folder when the next run started it again from nothing). So
//   the log is kept between runs (no checkpoint when the connection closes, and the log persists).
// - Once the log holds kCheckpointFrames pages, by the commit that finds them there: the log
//   stays short, and so does the rebuild of its index that every open makes from its pages.
// - At once after an upgrade of the layout, so that the store's own header tells its layout.
static const int kCheckpointFrames = 16;
// The most of its log a store keeps after a checkpoint: room for the runs' 16 pages and more.
static const int kLogBytesKept = 64 * 1024;

static int CountLogFrames(void *store, sqlite3 *, const char *, int frames)
{
    ((StoreConnection *)store)->log_frames = frames;
    return SQLITE_OK;
}

void SetUpConnection(sqlite3 *db)
{
    sqlite3_busy_timeout(db, kBusyMilliseconds);
    sqlite3_extended_result_codes(db, 1);
    // The log and its index also stay beside the store when the last connection leaves, so
    // that the store stays readable on a full or read-only volume, where they could not be made
    // anew.
    int persist = 1;
    sqlite3_file_control(db, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
    sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
}

static bool CheckpointDue(const StoreConnection &store, bool upgraded)
{
    return store.log_frames >= kCheckpointFrames || upgraded;
}

// Copies the log back into the store and starts it again at its beginning, keeping its blocks.
// Both happen in this process, whose log index knows that the log has been checkpointed: the
// next process rebuilds the index from the file alone and would take every page in it for new,
// so that nothing would ever restart the log. Best effort: the commit is done, and a log that
// another process is reading is left for a later commit.
static void Checkpoint(sqlite3 *db)
{
    int pages = 0, copied = 0;
    sqlite3_busy_timeout(db, 0);
    int rc = sqlite3_wal_checkpoint_v2(db, "main", SQLITE_CHECKPOINT_RESTART, &pages, &copied);
    sqlite3_busy_timeout(db, kBusyMilliseconds);
    if (rc != SQLITE_OK || pages != copied) return;
    // A write now restarts the log in place; the layout version is the one write that changes
    // nothing (the store is of this layout once a write transaction has begun). The commit that
    // restarts the log also cuts it back to kLogBytesKept, should a large change (an import)
    // have grown it: the runs' log is smaller, so that it keeps its blocks.
    char rewrite[96];
    snprintf(rewrite, sizeof rewrite, "PRAGMA journal_size_limit=%d;PRAGMA user_version=%d",
             kLogBytesKept, kLayoutVersion);
    sqlite3_exec(db, rewrite, nullptr, nullptr, nullptr);
}

// Takes the store's writers' queue for the write transaction about to begin.
static LONG Queue(StoreConnection *store)
{
    if (!store || store->queue.held) return ERROR_SUCCESS;
    return JoinWritersQueue(store->path, &store->queue, kBusyMilliseconds);
}

// Lets the next writer of the store go, once this one's transaction has ended.
static void Unqueue(StoreConnection *store)
{
    if (store) LeaveWritersQueue(&store->queue);
}

void CloseStores()
{
    for (StoreConnection &store : stores) {
        if (store.queue.fd >= 0) system_calls.close(store.queue.fd);
        StopRecording(&store.changes);
        if (store.db && !store.shared) {
            for (auto &entry : store.prepared)
                sqlite3_finalize(entry.second);
            sqlite3_close(store.db);
        }
        if (store.pin >= 0) system_calls.close(store.pin); // once SQLite has closed the copy
        store = StoreConnection();
    }
    ForgetUserTrees();
}

// Whether the process reads the machine store's published copy (publish.h): everyone but root.
static bool ReadsPublishedCopy(StoreKind kind)
{
    return IsMachineStore(kind) && system_calls.geteuid() != 0;
}

// Checks a store that was there (or just made) at path, of the real folder it is opened by: every
// folder above it, its own folder, the store and, when it has them beside it, its log and index
// (trust.h).
static LONG CheckFoundStore(const std::string &path, bool with_log, StoreHeader *header)
{
    std::string folder = Folder(path);
    LONG error = CheckAncestors(folder);
    if (error == ERROR_SUCCESS) error = CheckFolder(folder);
    if (error == ERROR_SUCCESS) error = CheckStoreFile(path, header);
    if (error == ERROR_SUCCESS && with_log) error = CheckCompanion(path + "-wal");
    // The writers' lock file is checked by the writers who open it (queue.h).
    if (error == ERROR_SUCCESS && with_log) error = CheckCompanion(path + "-shm");
    return error;
}

LONG CheckExistingStore(const std::string &path, const char *missing, bool with_log,
                        StoreHeader *header)
{
    struct stat st;
    if (system_calls.lstat(path.c_str(), &st) != 0)
        return errno == ENOENT ? (LONG)RecordError(ERROR_FILE_NOT_FOUND, path, missing)
                               : (LONG)RecordErrno(path, "stat", errno);
    return CheckFoundStore(path, with_log, header);
}

// Says on stderr that the machine store's copy for other users is behind, when publication
// failed: the store has what was committed, and root's next run brings the copy up to date.
static void WarnIfBehind(LONG error, const std::string &path)
{
    if (error == ERROR_SUCCESS) return;
    Warn("the copy of " + path +
         " for other users is behind the store (root's next run brings "
         "it up to date): " +
         GetLastErrorDetail());
}

// Keeps the machine store, its log and its index root's alone (publish.h), as an older version
// that let everyone read them left them: 0600.
static LONG KeepRootsAlone(const std::string &path)
{
    for (const char *suffix : {"", "-wal", "-shm"}) {
        std::string file = path + suffix;
        struct stat st;
        if (system_calls.lstat(file.c_str(), &st) != 0 || (st.st_mode & 07777) == 0600) continue;
        if (system_calls.chmod(file.c_str(), 0600) != 0)
            return (LONG)RecordErrno(file, "chmod", errno);
    }
    return ERROR_SUCCESS;
}

// The store at path, made when it is missing, with its folder, itself and what lies beside it
// checked. The machine store's folder is made readable by everyone (0755) and the store root's
// alone (0600), which only root makes; everyone else reads its published copy.
static LONG FindOrMakeTrustedStore(StoreKind kind, std::string *resolved, StoreHeader *header)
{
    // The machine store's published copy, as everyone but root reads it: root's, never made by
    // a reader, with no log beside it.
    if (ReadsPublishedCopy(kind))
        return CheckExistingStore(*resolved = PublishedPath(*resolved),
                                  "no copy of the machine store for users yet: root's next run "
                                  "that uses " LOCAL_MACHINE_NAME " publishes it",
                                  false, header);
    std::string path = *resolved;
    bool machine = IsMachineStore(kind);
    struct stat st;
    bool missing = system_calls.lstat(path.c_str(), &st) != 0;
    if (missing && errno != ENOENT) return (LONG)RecordErrno(path, "stat", errno);
    if (missing) {
        LONG made = MakeFolders(Folder(path), machine ? 0755 : 0700);
        if (made != ERROR_SUCCESS) return made;
        // From here on, the store is used by the path whose every folder is checked, which the
        // folders just made now have.
        *resolved = path = ResolvedStorePath(path);
    }
    // A new store is made only where its folders pass; the store, made or found, is checked
    // before anything of it is changed.
    LONG error = missing ? CheckAncestors(Folder(path)) : ERROR_SUCCESS;
    if (error == ERROR_SUCCESS && missing) error = CheckFolder(Folder(path));
    if (error == ERROR_SUCCESS && missing) error = CreateStore(path, 0600);
    if (error == ERROR_SUCCESS) error = CheckFoundStore(path, true, header);
    if (error == ERROR_SUCCESS && machine) error = KeepRootsAlone(path);
    // A temporary name that a creation could not remove once it had linked the store.
    if (error == ERROR_SUCCESS && header->other_names) RemoveLeftovers(path);
    return error;
}

int ConfigureSqlite()
{
    static int result = -1;
    if (result != -1) return result;
    result = sqlite3_config(SQLITE_CONFIG_MALLOC, RunMemory());
    // The host layer, like the programs, is single-threaded: SQLite's mutexes and memory
    // statistics are work for nothing.
    if (result == SQLITE_OK) result = sqlite3_config(SQLITE_CONFIG_SINGLETHREAD);
    if (result == SQLITE_OK) result = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    return result;
}

// Opens the checked store at path; null with *error set when SQLite cannot.
static sqlite3 *Connect(StoreConnection *store, const std::string &path, int version,
                        bool published_copy, LONG *error)
{
    // A store the caller cannot write is read without taking any lock that could hold up its
    // writer. On a read-only volume the store is opened as before: a write there fails as
    // read-only storage, not as a permission. The machine store's published copy is opened as
    // one that never changes (publish.h).
    bool writable =
        !published_copy && (system_calls.access(path.c_str(), W_OK) == 0 || errno == EROFS);
    sqlite3 *db = nullptr;
    int rc =
        published_copy
            ? sqlite3_open_v2(UriOf(path, "immutable=1").c_str(), &db,
                              SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, StoreVfs())
            : sqlite3_open_v2(path.c_str(), &db,
                              writable ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY, StoreVfs());
    store->path = path;
    if (rc != SQLITE_OK) {
        store->db = db; // for a moment, so that StoreError names this store's file
        *error = StoreError(db, rc);
        *store = StoreConnection();
        sqlite3_close(db);
        return nullptr;
    }
    SetUpConnection(db);
    sqlite3_wal_hook(db, CountLogFrames, store);
    store->db = db;
    store->writable = writable;
    store->layout_version = version;
    return db;
}

// Opens the machine store's current published copy, pinned while this process reads it
// (publish.h): a switch between the pin and SQLite's open is seen, and the open made again.
static sqlite3 *ConnectToCopy(StoreConnection *store, const std::string &path, int version,
                              LONG *error)
{
    for (int tries = 0; tries < 100; tries++) {
        int pin;
        if ((*error = PinCopy(path, &pin)) != ERROR_SUCCESS) return nullptr;
        sqlite3 *db = Connect(store, path, version, true, error);
        if (db && StillCurrent(pin, path)) {
            store->pin = pin;
            return db;
        }
        if (db) sqlite3_close(db);
        *store = StoreConnection();
        system_calls.close(pin);
        if (!db) return nullptr;
    }
    *error = (LONG)RecordError(ERROR_BUSY, path, "the copy kept changing while it was opened");
    return nullptr;
}

// Switches the store of a writable connection back to WAL (create.h).
static LONG SwitchToLog(StoreConnection *store)
{
    int rc = SwitchToWal(store->db);
    if (rc == SQLITE_OK) return ERROR_SUCCESS;
    return RecordSqliteFailure(store->db, rc, store->path,
                               "the store is in rollback-journal mode and cannot be switched "
                               "back to its log");
}

// The copy of a user's tree (user_tree.h) as kind's connection: read, never written.
static sqlite3 *ConnectUserTree(StoreConnection *store, StoreKind kind, LONG *error)
{
    TreeOwner owner = UserTreeOwner(kind);
    int version = 0;
    sqlite3 *copy = nullptr;
    if ((*error = CopyUserTree(owner, &copy, &version)) != ERROR_SUCCESS) return nullptr;
    store->path = owner.store;
    store->db = copy;
    store->writable = false;
    store->user_tree = true;
    store->layout_version = version;
    return copy;
}

// Flushes the store and its log when a commit's flush is owed (queue.h): a commit whose flush
// failed left its change in the page cache, readable, and the run that finds it there must not
// take it for written until it is on disk. In the queue, so that no writer's mark is cleared
// before its own commit ends. A failed flush fails the run, and the mark stays.
// Root also brings the machine store's copy up to date when it is behind the store (publish.h),
// whatever left it so; a copy that cannot be is said on stderr, and the run goes on.
static LONG SettleOwed(StoreConnection *store)
{
    if (!store->writable) return ERROR_SUCCESS;
    bool behind = store->publishes && CopyIsBehind(store->db, store->path, &store->queue);
    if (!behind && !IsOwed(store->path, &store->queue, kFlush)) return ERROR_SUCCESS;
    LONG error = Queue(store);
    if (error != ERROR_SUCCESS) return error;
    if (IsOwed(store->path, &store->queue, kFlush)) {
        std::string log = store->path + "-wal";
        if (system_calls.access(log.c_str(), F_OK) == 0) error = Flush(log, false);
        if (error == ERROR_SUCCESS) error = Flush(store->path, false);
        if (error == ERROR_SUCCESS) MarkOwed(store->queue, kFlush, false);
    }
    // Checked again in the queue: the writer before may have published it.
    if (error == ERROR_SUCCESS && behind && CopyIsBehind(store->db, store->path, &store->queue))
        WarnIfBehind(Publish(store->db, store->path, &store->queue, nullptr), store->path);
    Unqueue(store);
    return error;
}

sqlite3 *Store(StoreKind kind, LONG *error)
{
    *error = ERROR_SUCCESS;
    StoreConnection &store = stores[kind];
    if (store.db) return store.db;
    bool user_tree = IsUserTree(kind);
    std::string path = user_tree ? UserTreeOwner(kind).store : StorePath(kind);
    int configured = ConfigureSqlite();
    if (configured != SQLITE_OK) {
        *error = (LONG)RecordError(ERROR_CANTOPEN, path,
                                   std::string("cannot set up SQLite for this process: ") +
                                       sqlite3_errstr(configured));
        return nullptr;
    }
    // Nothing of a user's own is resolved or opened here: their reader does it, as them.
    if (user_tree) return ConnectUserTree(&store, kind, error);
    // Opened and checked by its real path, by which two names of one store are also told alike.
    path = ResolvedStorePath(path);
    for (const StoreConnection &other : stores) {
        if (&other == &store || !other.db || other.shared || other.path != path) continue;
        store = StoreConnection();
        store.path = path;
        store.db = other.db;
        store.writable = other.writable;
        store.shared = true;
        return store.db;
    }
    StoreHeader header = {};
    *error = FindOrMakeTrustedStore(kind, &path, &header);
    if (*error != ERROR_SUCCESS) return nullptr;
    store.publishes = IsMachineStore(kind) && system_calls.geteuid() == 0;
    // Not closed at exit: closing would checkpoint nothing (above), and every commit is on disk
    // when it returns, so the system's release of the files and locks at exit is all a close
    // would do, at a sixteenth of a run's instructions.
    sqlite3 *db = ReadsPublishedCopy(kind) ? ConnectToCopy(&store, path, header.version, error)
                                           : Connect(&store, path, header.version, false, error);
    // The log is what every commit's durability, order and publication rest on: a store found
    // in rollback mode (a creation that older versions did not check) is switched back by its
    // writer.
    if (db && store.writable && !header.wal && (*error = SwitchToLog(&store)) != ERROR_SUCCESS) {
        sqlite3_close(db);
        store = StoreConnection();
        return nullptr;
    }
    if (db && (*error = SettleOwed(&store)) != ERROR_SUCCESS) {
        if (store.queue.fd >= 0) system_calls.close(store.queue.fd);
        sqlite3_close(db);
        store = StoreConnection();
        return nullptr;
    }
    return db;
}

int LayoutOf(sqlite3 *db)
{
    const StoreConnection *store = Find(db);
    return store ? store->layout_version : kLayoutVersion;
}

LONG CheckWritable(StoreKind kind)
{
    const StoreConnection &store = stores[kind];
    if (IsUserTree(kind))
        return (LONG)RecordError(ERROR_ACCESS_DENIED, store.path,
                                 "a user's tree below " USERS_NAME " is read, never written");
    if (!store.db || store.writable) return ERROR_SUCCESS;
    return (LONG)RecordError(ERROR_ACCESS_DENIED, store.path,
                             IsMachineStore(kind) ? "only root writes " LOCAL_MACHINE_NAME
                                                  : "not writable by you");
}

LONG StoreError(sqlite3 *db, int rc)
{
    const StoreConnection *store = Find(db);
    return RecordSqliteFailure(db, rc, store ? store->path : StorePath(kUserStore), nullptr);
}

Statement::Statement(sqlite3 *db, const char *sql) : prepared_(SQLITE_OK)
{
    StoreConnection *store = Find(db);
    cached_ = store != nullptr;
    if (store) {
        for (const auto &entry : store->prepared)
            if (entry.first == sql) {
                stmt_ = entry.second;
                return;
            }
    }
    prepared_ =
        sqlite3_prepare_v3(db, sql, -1, cached_ ? SQLITE_PREPARE_PERSISTENT : 0, &stmt_, nullptr);
    if (prepared_ != SQLITE_OK) {
        sqlite3_finalize(stmt_);
        stmt_ = nullptr;
    } else if (store) {
        store->prepared.emplace_back(sql, stmt_);
    }
}

Statement::~Statement()
{
    if (!cached_) {
        sqlite3_finalize(stmt_);
    } else if (stmt_) {
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
    }
}

void Statement::BindBytes(int index, const void *bytes, size_t size)
{
    static const char empty = 0;
    sqlite3_bind_blob64(stmt_, index, size ? bytes : &empty, size, SQLITE_TRANSIENT);
}

void Statement::BindInt(int index, int64_t number)
{
    sqlite3_bind_int64(stmt_, index, number);
}

int Statement::Step()
{
    if (!stmt_) return prepared_ != SQLITE_OK ? prepared_ : SQLITE_ERROR;
    int rc = sqlite3_step(stmt_);
    if (rc != SQLITE_ROW) sqlite3_reset(stmt_);
    return rc;
}

int64_t Statement::ColumnInt(int column)
{
    return sqlite3_column_int64(stmt_, column);
}

const void *Statement::ColumnBytes(int column, size_t *size)
{
    const void *bytes = sqlite3_column_blob(stmt_, column);
    *size = (size_t)sqlite3_column_bytes(stmt_, column);
    return bytes;
}

static int Exec(sqlite3 *db, const char *sql)
{
    Statement statement(db, sql);
    int rc = statement.Step();
    return rc == SQLITE_DONE || rc == SQLITE_ROW ? SQLITE_OK : rc;
}

// Upgrades a store of an older layout, within the write transaction just begun: the first
// writer to open it does, and readers read either layout.
static LONG UpgradeIfOlder(sqlite3 *db, bool *upgraded)
{
    StoreConnection *store = Find(db);
    if (!store || store->layout_version >= kLayoutVersion) return ERROR_SUCCESS;
    int current, rc;
    {
        // Read again under the write lock: another writer may have upgraded it meanwhile.
        Statement version(db, "PRAGMA user_version");
        rc = version.Step();
        if (rc != SQLITE_ROW) return StoreError(db, rc);
        current = (int)version.ColumnInt(0);
    }
    if (current < kLayoutVersion) {
        *upgraded = true;
        std::string collision;
        rc = UpgradeLayout(db, current, &collision);
        if (!collision.empty())
            return (LONG)RecordError(ERROR_CANTWRITE, store->path,
                                     "cannot upgrade the store: " + collision);
        if (rc != SQLITE_OK) return StoreError(db, rc);
    }
    store->layout_version = kLayoutVersion;
    return ERROR_SUCCESS;
}

// Takes the read transaction's snapshot, for a connection that cannot write the store's log
// index. Such a reader cannot rebuild the index either, so when it finds the index in the middle
// of a rebuild or rewrite by a writer, SQLite answers SQLITE_READONLY_RECOVERY at once instead of
// waiting as for a lock; it waits here, as long as for a lock.
static int BeginReading(sqlite3 *db)
{
    for (int waited = 0;; waited++) {
        int rc = Exec(db, "PRAGMA schema_version");
        if (rc != SQLITE_READONLY_RECOVERY || waited >= kBusyMilliseconds) return rc;
        usleep(1000);
    }
}

// Starts recording the changes of root's write transaction on the machine store, which publish
// them (publish.h); an upgrade of the layout is not a change they can carry.
static void Record(StoreConnection *store, bool upgraded)
{
    if (!store || !store->publishes) return;
    StartRecording(store->db, &store->changes);
    store->changes.whole = upgraded;
}

// A savepoint within the batch's transaction on store, which the first write begins.
LONG Transaction::BeginInBatch(StoreConnection *store)
{
    if (!store->in_batch) {
        LONG queued = Queue(store);
        if (queued != ERROR_SUCCESS) return queued;
        int rc = Exec(db_, "BEGIN IMMEDIATE");
        if (rc != SQLITE_OK) {
            LONG error = StoreError(db_, rc);
            Unqueue(store);
            return error;
        }
        store->in_batch = true;
        LONG error = UpgradeIfOlder(db_, &store->batch_upgrade);
        if (error != ERROR_SUCCESS) return error;
        Record(store, store->batch_upgrade);
    }
    int rc = Exec(db_, "SAVEPOINT change");
    if (rc != SQLITE_OK) return StoreError(db_, rc);
    open_ = savepoint_ = true;
    return ERROR_SUCCESS;
}

// The snapshot's read transaction on store, begun by its first read; the operation's own
// transaction is then nothing.
LONG Transaction::JoinSnapshot(StoreConnection *store)
{
    if (store->in_snapshot) return ERROR_SUCCESS;
    int rc = Exec(db_, "BEGIN");
    if (rc != SQLITE_OK) return StoreError(db_, rc);
    store->in_snapshot = true;
    // A deferred BEGIN takes its snapshot at the first read; a reader that cannot write the log
    // index takes it here, where it waits out a writer's rebuild of the index.
    if (!store->writable && (rc = BeginReading(db_)) != SQLITE_OK) return StoreError(db_, rc);
    return ERROR_SUCCESS;
}

LONG Transaction::Begin(sqlite3 *db, bool write)
{
    db_ = db;
    StoreConnection *store = Find(db);
    if (batch_open && store && (write || store->in_batch)) return BeginInBatch(store);
    if (snapshot_open && store && write)
        return (LONG)RecordError(ERROR_INVALID_PARAMETER, store->path,
                                 "no change can be made while reading a snapshot");
    if (snapshot_open && store) return JoinSnapshot(store);
    if (write) {
        LONG queued = Queue(store);
        if (queued != ERROR_SUCCESS) return queued;
        queued_ = store;
    }
    int rc = Exec(db_, write ? "BEGIN IMMEDIATE" : "BEGIN");
    if (rc != SQLITE_OK) return StoreError(db_, rc);
    open_ = true;
    if (write) {
        LONG error = UpgradeIfOlder(db_, &upgraded_);
        if (error == ERROR_SUCCESS) Record(store, upgraded_);
        return error;
    }
    if (store && !store->writable && (rc = BeginReading(db_)) != SQLITE_OK)
        return StoreError(db_, rc);
    return ERROR_SUCCESS;
}

Transaction::~Transaction()
{
    if (open_ && savepoint_) {
        Exec(db_, "ROLLBACK TO change");
        Exec(db_, "RELEASE change");
    } else if (open_) {
        Exec(db_, "ROLLBACK");
        if (queued_) StopRecording(&queued_->changes);
    }
    Unqueue(queued_);
}

LONG Transaction::Commit()
{
    if (savepoint_) {
        int released = Exec(db_, "RELEASE change");
        if (released != SQLITE_OK) return StoreError(db_, released);
        open_ = false;
        return ERROR_SUCCESS;
    }
    StoreConnection *store = Find(db_);
    // Root's commit on the machine store is counted in it, and its changes kept for the copy.
    bool publishes = store && store->publishes && queued_, changed = false;
    Publication publication;
    if (publishes) {
        int counted = SQLITE_OK;
        changed = CountCommit(db_, &store->changes, &publication, &counted);
        StopRecording(&store->changes);
        if (counted != SQLITE_OK) return StoreError(db_, counted);
    }
    // Marked owed until the commit's flush is done (queue.h); a failed one leaves its mark.
    if (queued_) MarkOwed(queued_->queue, kFlush, true);
    int rc = Exec(db_, "COMMIT");
    if (rc == SQLITE_OK) {
        open_ = false;
        if (queued_) MarkOwed(queued_->queue, kFlush, false);
        // Within the queue, so that writers coming after do not keep it from running, and so
        // that copies are published in the order of their commits. The change is made whatever
        // becomes of its publication, which root's next run makes when this one cannot.
        if (store && CheckpointDue(*store, upgraded_)) Checkpoint(db_);
        if (publishes && changed)
            WarnIfBehind(Publish(db_, store->path, &queued_->queue, &publication), store->path);
        Unqueue(queued_);
        queued_ = nullptr;
        return ERROR_SUCCESS;
    }
    LONG error = StoreError(db_, rc);
    // The commit's frames are in the log; only their flush failed, and a later open may still
    // replay them.
    if (rc == SQLITE_IOERR_FSYNC || rc == SQLITE_IOERR_DIR_FSYNC) {
        int system_error = sqlite3_system_errno(db_);
        std::string why = system_error ? std::string(" (") + strerror(system_error) + ")" : "";
        RecordError((DWORD)error, Find(db_) ? Find(db_)->path : std::string(),
                    "the change was written but its flush to disk failed" + why +
                        ": it may or may not be in the store");
    }
    return error;
}

// Ends the batch's transaction on every store, committing them while no commit has failed and
// rolling back the rest. The first failure's code, recorded with the store; *committed is the
// store that had committed before a failure, if any.
static LONG EndBatch(bool commit, StoreConnection **committed)
{
    LONG error = ERROR_SUCCESS;
    StoreConnection *done = nullptr;
    *committed = nullptr;
    for (StoreConnection &store : stores) {
        if (!store.in_batch) continue;
        bool upgraded = store.batch_upgrade;
        store.in_batch = store.batch_upgrade = false;
        if (!commit || error != ERROR_SUCCESS) {
            Exec(store.db, "ROLLBACK");
            Unqueue(&store);
            continue;
        }
        // The same commit, with the same report of a failed flush, as a single change has.
        Transaction transaction;
        transaction.TakeOverBatch(&store, store.db, upgraded);
        error = transaction.Commit();
        if (error == ERROR_SUCCESS)
            done = &store;
        else
            *committed = done;
    }
    batch_open = false;
    return error;
}

} // namespace host

void HostBeginSnapshot(void)
{
    host::snapshot_open = true;
}

void HostEndSnapshot(void)
{
    for (host::StoreConnection &store : host::stores) {
        // A read transaction commits nothing; SQLite may have ended it already after an error.
        if (store.in_snapshot && !store.shared) host::Exec(store.db, "COMMIT");
        store.in_snapshot = false;
    }
    host::snapshot_open = false;
}

LONG HostBeginChanges(void)
{
    host::batch_open = true;
    return ERROR_SUCCESS;
}

LONG HostCommitChanges(HKEY *CommittedRoot)
{
    host::StoreConnection *committed;
    LONG error = host::EndBatch(true, &committed);
    if (CommittedRoot)
        *CommittedRoot = !committed                                        ? nullptr
                         : committed == &host::stores[host::kMachineStore] ? HKEY_LOCAL_MACHINE
                                                                           : HKEY_CURRENT_USER;
    return error;
}

void HostRollbackChanges(void)
{
    host::StoreConnection *committed;
    host::EndBatch(false, &committed);
}
