// What the store's files share of this process's connections to the stores: the table of them,
// one per kind of store, which store.cpp fills by the sequence that opens a store, and what
// statements.cpp, transactions.cpp and checkpoint.cpp each need of the others. Not part of the
// platform interface.
#ifndef HOST_CONNECTIONS_H
#define HOST_CONNECTIONS_H

#include "copies.h"
#include "queue.h"
#include "store.h"
#include "store_path.h"

#include <sqlite3.h>

#include <string>
#include <utility>
#include <vector>

namespace host
{

// How long a writer waits for SQLite's lock, the writers' queue or a rebuilt log index.
const int kBusyMilliseconds = 5000;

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
    int pin = -1;               // the published copy this process reads, pinned (copies.h)
    WritersQueue queue;         // this process's place in its writers' queue
    // Its statements, prepared once: parsing SQL is most of what a short run costs.
    std::vector<std::pair<std::string, sqlite3_stmt *>> prepared;
};

extern StoreConnection stores[kStoreKinds]; // by StoreKind

// Whether the changes of this process are being made in one batch, a transaction per store.
extern bool batch_open;
// Whether this process reads every store in one read transaction each (HostBeginSnapshot).
extern bool snapshot_open;

// The connection db is, or null.
StoreConnection *Find(sqlite3 *db);

// Closes one connection of the table, and forgets it (CloseStores closes them all).
void CloseConnection(StoreConnection *store);

// Runs sql, a statement without results to keep, on db through its statement cache: SQLITE_OK
// for a row or the end, else SQLite's code.
int Exec(sqlite3 *db, const char *sql);

// Takes the store's writers' queue for the write transaction about to begin (transactions.cpp).
LONG Queue(StoreConnection *store);

// Lets the next writer of the store go, once this one's transaction has ended.
void Unqueue(StoreConnection *store);

// The log's hook: counts the pages in a store's log after each of this process's commits
// (checkpoint.cpp).
int CountLogFrames(void *store, sqlite3 *, const char *, int frames);

// Whether the commit just made on store is due a checkpoint; and the checkpoint itself.
bool CheckpointDue(const StoreConnection &store, bool upgraded);
void Checkpoint(sqlite3 *db);

} // namespace host

#endif
