// This process's connections to the stores: their table, and the sequence that opens a store,
// each step a call into the file that owns it (Store, below); then what the registry functions
// ask of an open store (its layout, whether they may write it, its failures).
#include "store.h"
#include "connections.h"
#include "create.h"
#include "queue.h"
#include "copies.h"
#include "errors.h"
#include "layout.h"
#include "sqlite_errors.h"
#include "syscalls.h"
#include "trust.h"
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

StoreConnection stores[kStoreKinds];
bool batch_open;
bool snapshot_open;

StoreConnection *Find(sqlite3 *db)
{
    for (StoreConnection &store : stores)
        if (store.db && store.db == db && !store.shared) return &store;
    return nullptr;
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

void CloseConnection(StoreConnection *store)
{
    if (store->queue.fd >= 0) system_calls.close(store->queue.fd);
    StopRecording(&store->changes);
    if (store->db && !store->shared) {
        for (auto &entry : store->prepared)
            sqlite3_finalize(entry.second);
        sqlite3_close(store->db);
    }
    if (store->pin >= 0) system_calls.close(store->pin); // once SQLite has closed the copy
    *store = StoreConnection();
}

void CloseStores()
{
    for (StoreConnection &store : stores)
        CloseConnection(&store);
}

// Keeps the machine store, its log and its index root's alone (copies.h), as an older version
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
// alone (0600), which only root makes; everyone else reads its published copy (reads_copy).
static LONG FindOrMakeTrustedStore(bool machine, bool reads_copy, std::string *resolved,
                                   StoreHeader *header)
{
    // The machine store's published copy, as everyone but root reads it: root's, never made by
    // a reader, with no log beside it.
    if (reads_copy)
        return CheckExistingStore(*resolved = PublishedPath(*resolved),
                                  "no copy of the machine store for users yet: root's next run "
                                  "that uses " LOCAL_MACHINE_NAME " publishes it",
                                  false, header);
    std::string path = *resolved;
    struct stat st;
    bool missing = system_calls.lstat(path.c_str(), &st) != 0;
    if (missing && errno != ENOENT) return (LONG)RecordErrno(path, "stat", errno);
    if (missing) {
        // From here on, the store is used by the path whose every folder is checked, which the
        // folders just made now have.
        LONG made = MakeStoreFolders(&path, machine ? 0755 : 0700);
        if (made != ERROR_SUCCESS) return made;
        *resolved = path;
    }
    // A new store is made only where its folders pass; the store, made or found, is checked
    // before anything of it is changed.
    LONG error = missing ? CheckFolders(Folder(path)) : ERROR_SUCCESS;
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
    // one that never changes (copies.h).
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
// (copies.h): a switch between the pin and SQLite's open is seen, and the open made again.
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

// What SettleOwed settles, in the writer's turn, as the lock file then says.
static LONG Settle(void *context, const LockFileState &state)
{
    StoreConnection *store = (StoreConnection *)context;
    LONG error = state.flush_owed ? FlushStore(store->path) : ERROR_SUCCESS;
    if (error == ERROR_SUCCESS && store->publishes)
        PublishIfBehind(store->db, store->path, &store->queue, state);
    return error;
}

// Flushes the store and its log when a commit's flush is owed (queue.h): a commit whose flush
// failed left its change in the page cache, readable, and the run that finds it there must not
// take it for written until it is on disk. In the queue, so that no writer's mark is cleared
// before its own commit ends. A failed flush fails the run, and the mark stays.
// Root also brings the machine store's copy up to date when it is behind the store (copies.h),
// whatever left it so, or flushes the folder of a switch whose flush failed; a copy that cannot
// be is said on stderr, and the run goes on.
static LONG SettleOwed(StoreConnection *store)
{
    if (!store->writable) return ERROR_SUCCESS;
    LockFileState state;
    ReadLockFile(store->path, &store->queue, &state);
    bool behind = store->publishes && CopyIsBehind(store->db, store->path, &store->queue, state);
    bool switch_owed = store->publishes && state.switch_owed;
    if (!behind && !switch_owed && !state.flush_owed) return ERROR_SUCCESS;
    return SettleInTurn(store->path, &store->queue, kBusyMilliseconds, Settle, store);
}

LONG SetUpSqlite(const std::string &path)
{
    int configured = ConfigureSqlite();
    if (configured == SQLITE_OK) return ERROR_SUCCESS;
    return (LONG)RecordError(ERROR_CANTOPEN, path,
                             std::string("cannot set up SQLite for this process: ") +
                                 sqlite3_errstr(configured));
}

sqlite3 *Store(StoreKind kind, LONG *error)
{
    *error = ERROR_SUCCESS;
    StoreConnection &store = stores[kind];
    if (store.db) return store.db;
    // Opened and checked by its real path, by which two names of one store are also told alike.
    bool machine = false, root = system_calls.geteuid() == 0;
    std::string path = FindStore(kind, &machine);
    if ((*error = SetUpSqlite(path)) != ERROR_SUCCESS) return nullptr;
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
    bool reads_copy = machine && !root; // everyone but root reads the machine store's copy
    *error = FindOrMakeTrustedStore(machine, reads_copy, &path, &header);
    if (*error != ERROR_SUCCESS) return nullptr;
    store.publishes = machine && root;
    // Not closed at exit: closing would checkpoint nothing (above), and every commit is on disk
    // when it returns, so the system's release of the files and locks at exit is all a close
    // would do, at a sixteenth of a run's instructions.
    sqlite3 *db = reads_copy ? ConnectToCopy(&store, path, header.version, error)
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
    if (store.user_tree)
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

} // namespace host
