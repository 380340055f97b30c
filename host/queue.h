// The writers' queue of a store: a lock on a file beside it (its name and "-lock") that every
// writer takes before SQLite's write lock and holds until its transaction has ended, so that
// writers wait their turn in the kernel instead of polling in SQLite's busy handler, where
// some waited out the whole timeout while others went by. Readers never take it.
#ifndef HOST_QUEUE_H
#define HOST_QUEUE_H

#include "hostapi.h"

#include <string>

namespace host
{

// Takes the queue of the store at path, whose lock file *fd holds once opened (-1 before): made
// owner-only when missing, and refused when it is not a regular file of the caller's or root's.
// Waits as long as the queue moves (another writer takes its turn at least every
// timeout_milliseconds); ERROR_BUSY, with the store named, when it has not moved for that long.
// Where the lock file cannot be opened (a read-only or full volume), there is no queue: *taken
// stays false and the write goes on, to fail or not as SQLite finds.
LONG JoinWritersQueue(const std::string &path, int *fd, int timeout_milliseconds, bool *taken);

// Lets the next writer go.
void LeaveWritersQueue(int fd);

} // namespace host

#endif
