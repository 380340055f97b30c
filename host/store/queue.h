// The writers' queue of a store: locks on a file beside it (its name and "-lock") through which
// every writer waits its turn, first come first served, before it takes SQLite's write lock, and
// which it holds until its transaction has ended. Waiting happens in the kernel, one waiter woken
// at a time, instead of in SQLite's busy handler, where writers polled and some waited out the
// whole timeout while others went by. Readers never join it. It only orders the writers: SQLite's
// own lock still keeps them apart, so a writer that gives up on the queue costs order, not data.
#ifndef HOST_QUEUE_H
#define HOST_QUEUE_H

#include "hostapi.h"

#include <stdint.h>

#include <string>

namespace host
{

// One process's place in a store's queue.
struct WritersQueue {
    int fd = -1;         // the lock file, once opened
    uint64_t ticket = 0; // this writer's number in the queue, while held
    bool held = false;   // this writer's turn has come and not ended
};

// Joins the queue of the store at path and waits for this writer's turn, as long as the queue
// moves (another writer's turn comes at least every timeout_milliseconds); ERROR_BUSY, with the
// store named, when it has not moved for that long. The lock file is made owner-only when
// missing and refused when it is not a regular file of the caller's or root's. Where it cannot be
// opened (a read-only or full volume), there is no queue: queue->held stays false and the write
// goes on, to fail or not as SQLite finds.
LONG JoinWritersQueue(const std::string &path, WritersQueue *queue, int timeout_milliseconds);

// Ends this writer's turn: the next in the queue goes.
void LeaveWritersQueue(WritersQueue *queue);

// The lock file also marks what a commit owes until it is done, set by the writer in its turn
// just before it commits and cleared once done: kFlush, the commit's flush to disk. A commit
// whose flush failed leaves the change in the page cache, where a later run finds it made and,
// writing nothing, would report it written with nothing flushed; a run that finds the mark
// flushes the store first (store.cpp). The mark needs no flush: a power cut takes the page
// cache, and the change with it, so that the next run writes it again. (The byte after it held
// a mark of publication owed, which the copy's own commit replaced: copies.h.)
// kSwitch: a switch of the machine store's published copy whose folder flush is not known to
// have succeeded (copies.cpp), set before the rename and cleared after the flush. Until it is
// cleared, the name on disk may still be the other copy's, which is then built anew rather than
// changed in place. It needs no flush either: a power cut leaves the names on disk as the page
// cache then has them.
enum Owed { kFlush, kSwitch = 2 };
void MarkOwed(const WritersQueue &queue, Owed what, bool owed);

// The lock file also keeps, at kCopyHintAt, a hint of the machine store's current published copy,
// which copies.cpp writes: the copy's file as it was when it became current, and the store's
// commit it was made from. It is not flushed: a hint that a power cut takes back, or that names
// another file than the current one, is only not used, and the copy itself is read instead.
struct CopyHint {
    uint64_t device, inode, modified_nanoseconds, size;
    int64_t commit;
};
static const off_t kCopyHintAt = 40;

// What the lock file holds for the run that opens the store: the marks, and the hint.
struct LockFileState {
    bool flush_owed = false;
    bool switch_owed = false;
    bool hinted = false; // a hint was there
    CopyHint hint = {};
};

// Reads the lock file of the store at path, opened into queue when it exists and is the caller's
// or root's; without a usable lock file, nothing is owed and there is no hint.
void ReadLockFile(const std::string &path, WritersQueue *queue, LockFileState *state);

// Settles what an open found owed, in a writer's turn: joins the queue, reads the lock file again
// (the writer before may have settled it), gives it to settle, clears the flush mark once settle
// has succeeded, and leaves. settle's error, or the queue's.
typedef LONG (*Settler)(void *context, const LockFileState &state);
LONG SettleInTurn(const std::string &path, WritersQueue *queue, int timeout_milliseconds,
                  Settler settle, void *context);

} // namespace host

#endif
