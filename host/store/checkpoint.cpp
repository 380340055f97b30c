// The checkpoint of a store's log: when, and how (the policy and its reasons below).
#include "connections.h"
#include "layout.h"

#include <stdio.h>

namespace host
{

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

int CountLogFrames(void *store, sqlite3 *, const char *, int frames)
{
    ((StoreConnection *)store)->log_frames = frames;
    return SQLITE_OK;
}

bool CheckpointDue(const StoreConnection &store, bool upgraded)
{
    return store.log_frames >= kCheckpointFrames || upgraded;
}

// Copies the log back into the store and starts it again at its beginning, keeping its blocks.
// Both happen in this process, whose log index knows that the log has been checkpointed: the
// next process rebuilds the index from the file alone and would take every page in it for new,
// so that nothing would ever restart the log. Best effort: the commit is done, and a log that
// another process is reading is left for a later commit.
void Checkpoint(sqlite3 *db)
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

} // namespace host
