// The registry's stores, two SQLite files (the machine's and the user's, or the one file of
// HOSTREG_PATH): this process's connections to them, the statements and transactions on them,
// and the checkpoint of their logs. Only the host layer uses it; the programs see the platform
// interface.
#ifndef HOST_STORE_H
#define HOST_STORE_H

#include "hostapi.h"
#include "store_path.h"
#include "trust.h"

#include <sqlite3.h>

#include <string>
#include <vector>

namespace host
{

// This process's connection to the store, opened on first use, after the checks that keep
// another user's files out: the folder, the store and its -wal and -shm must be owned by the
// caller or root and writable by nobody else, and be what they seem (a folder, regular files).
// A missing store is created complete, with HKLM\Software and HKCU\Software, or not at all.
// Null with *error set, and the reason recorded, when the store cannot be used; a file that is
// not a store is left as it is.
// Two kinds that name one file share one connection. A store the caller cannot write is opened
// read-only.
sqlite3 *Store(StoreKind kind, LONG *error);

// Gives SQLite this process's settings (ConfigureSqlite) before a first connection, to the store at
// path or another file; a failure recorded with the path.
LONG SetUpSqlite(const std::string &path);

// Sets up a connection of this process to a store: the busy timeout, extended result codes, and
// the checkpoint's policy (store.cpp), which keeps the log and its index beside the store.
void SetUpConnection(sqlite3 *db);

// The layout version of the store db is connected to, as it is now (an upgrade in this process
// brings it to kLayoutVersion).
int LayoutOf(sqlite3 *db);

// ERROR_SUCCESS when this process may write the store it has opened for kind; else
// ERROR_ACCESS_DENIED, with the reason recorded.
LONG CheckWritable(StoreKind kind);

// The memory methods SQLite uses in this process (host/memory.cpp), for SQLITE_CONFIG_MALLOC.
const sqlite3_mem_methods *RunMemory();

// Gives SQLite this process's settings (RunMemory, no mutexes, no memory statistics), which it
// takes only before its first use; Store() calls it first. An SQLite result code: SQLITE_MISUSE
// when SQLite was used before, which Store() then reports instead of running without them.
int ConfigureSqlite();

// Closes this process's connections (users' trees' too: ForgetUserTrees, users.h, forgets their
// users); the next Store() opens them again, from the files that the environment then names. The
// programs leave it to their exit.
void CloseStores();

// RecordSqliteFailure (sqlite_errors.h) for db, one of this process's connections to a store,
// with that store's file.
LONG StoreError(sqlite3 *db, int rc);

// A statement prepared on the store, reset when it goes out of scope. On this process's
// connection it is prepared once and kept; on any other it is finalised.
class Statement
{
  public:
    Statement(sqlite3 *db, const char *sql);
    ~Statement();
    Statement(const Statement &) = delete;
    Statement &operator=(const Statement &) = delete;

    // Binds bytes as a blob (UTF-16 names as their little-endian bytes); a run of no bytes
    // binds an empty blob, never a null.
    void BindBytes(int index, const void *bytes, size_t size);
    void BindInt(int index, int64_t number);
    // SQLITE_ROW, SQLITE_DONE or an error code, also the preparation's when that failed.
    int Step();
    int64_t ColumnInt(int column);
    const void *ColumnBytes(int column, size_t *size);

  private:
    sqlite3_stmt *stmt_ = nullptr;
    int prepared_;
    bool cached_;
};

struct StoreConnection;

// A transaction on the store, rolled back unless committed.
class Transaction
{
  public:
    ~Transaction();
    // A read transaction, or a write one (BEGIN IMMEDIATE, so that a writer waits for the lock
    // at the start, where the busy timeout applies) in which a store of an older layout has
    // been upgraded first. A Windows error code.
    LONG Begin(sqlite3 *db, bool write);
    // A Windows error code; a failed flush of the commit says that the change may or may not
    // be in the store, since the log may still replay it.
    LONG Commit();
    // Takes over the batch's transaction on store (HostBeginChanges), and its place in the
    // writers' queue, to commit it.
    void TakeOverBatch(StoreConnection *store, sqlite3 *db, bool upgraded)
    {
        db_ = db;
        open_ = true;
        upgraded_ = upgraded;
        queued_ = store;
    }

  private:
    LONG BeginInBatch(StoreConnection *store);
    LONG JoinSnapshot(StoreConnection *store);

    sqlite3 *db_ = nullptr;
    bool open_ = false;
    bool savepoint_ = false; // a savepoint within the batch's transaction, not a transaction
    bool upgraded_ = false;
    StoreConnection *queued_ = nullptr; // the store whose writers' queue this transaction holds
};

} // namespace host

#endif
