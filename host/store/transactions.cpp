// Transactions, batches and snapshots on this process's connections: the writers' queue each
// write transaction takes, the upgrade of an older layout by its first writer, the commit with
// its flush and its publication, and the platform interface's batches and snapshots.
#include "connections.h"
#include "errors.h"
#include "layout.h"
#include "sqlite_errors.h"
#include "syscalls.h"

#include <string.h>
#include <unistd.h>

namespace host
{

// Takes the store's writers' queue for the write transaction about to begin.
LONG Queue(StoreConnection *store)
{
    if (!store || store->queue.held) return ERROR_SUCCESS;
    return JoinWritersQueue(store->path, &store->queue, kBusyMilliseconds);
}

// Lets the next writer of the store go, once this one's transaction has ended.
void Unqueue(StoreConnection *store)
{
    if (store) LeaveWritersQueue(&store->queue);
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
        Pause(1);
    }
}

// Starts recording the changes of root's write transaction on the machine store, which publish
// them (copies.h); an upgrade of the layout is not a change they can carry.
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
        if (publishes && changed) PublishCommit(db_, store->path, &queued_->queue, publication);
        Unqueue(queued_);
        queued_ = nullptr;
        return ERROR_SUCCESS;
    }
    // The commit's frames are in the log when only their flush failed, and a later open may
    // still replay them: said so, once.
    if (rc != SQLITE_IOERR_FSYNC && rc != SQLITE_IOERR_DIR_FSYNC) return StoreError(db_, rc);
    int system_error = sqlite3_system_errno(db_);
    std::string path = Find(db_) ? Find(db_)->path : std::string(),
                why = system_error ? std::string(" (") + strerror(system_error) + ")" : "";
    return (LONG)RecordError((DWORD)ErrorFromSqlite(rc, system_error, path), path,
                             "the change was written but its flush to disk failed" + why +
                                 ": it may or may not be in the store");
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
