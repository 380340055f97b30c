// The machine store's copy for everyone but root. The store, its log, its index and its lock file
// are root's alone (0600): a reader of them could take a lock that holds up root's writes, or a
// read transaction that stops every checkpoint. So root publishes the state of its commits in a
// copy beside the store, path-published (0644), which everyone else opens immutable, without
// any lock, log or index of SQLite's, and reads as root's last published commit.
//
// There are two copies, path-published-1 and -2, and path-published is a second name of one of
// them, the current one. A commit brings the other copy up to date with its changes and the
// changes of the commit before (which the current copy carries), flushes it, and renames a new
// second name of it over path-published: a write costs what it changed, not the store's size.
// A reader holds a shared flock on the copy it opened, and uses it only while path-published
// still names it; a writer takes the other copy's lock without waiting, and when a reader still
// holds it (opened before the last switch), builds that copy anew under a temporary name
// instead, which the reader's open file keeps from touching what it reads.
//
// The store counts its commits, and keeps the changes of the last one, in its table publication
// (layout.h), which every copy receives with the rest: whatever a crash or a power cut leaves,
// root's next run knows whether the current copy is behind the store, and brings it up to date.
#ifndef HOST_COPIES_H
#define HOST_COPIES_H

#include "hostapi.h"
#include "queue.h"

#include <sqlite3.h>

#include <string>

namespace host
{

// Where the copy of the store at path is published: path-published.
std::string PublishedPath(const std::string &path);

// The changes of one of root's transactions on the machine store, recorded as they are made.
struct Changes {
    sqlite3_session *session = nullptr; // recording; null when it could not be started
    bool whole = false;                 // a change the recording cannot carry (an upgrade)
};

// Starts recording the changes of the transaction just begun on db.
void StartRecording(sqlite3 *db, Changes *changes);

// Stops recording, and frees what was recorded.
void StopRecording(Changes *changes);

// A commit of the store, as the copies receive it: its number, its changes, and the changes of the
// commit before (each empty when not known).
struct Publication {
    int64_t commit = 0;
    std::string changes, previous;
};

// Within db's write transaction, before its commit: counts the commit in the store's table
// publication when it changed anything, with its recorded changes, and gives it in *publication.
// False when nothing changed; an SQLite result code in *rc.
bool CountCommit(sqlite3 *db, Changes *changes, Publication *publication, int *rc);

// Whether the current copy is missing, unreadable or made from another commit than db's, the store
// at path: told by the lock file's hint in state when it names the current copy, else by the copy
// itself, whose hint is then written.
bool CopyIsBehind(sqlite3 *db, const std::string &path, WritersQueue *queue,
                  const LockFileState &state);

// Where the copy is published, in the writer's turn: after a commit that changed db, the store at
// path, with that commit's publication (CountCommit); at an open, when CopyIsBehind says so, or
// else the folder flushed of a switch that owes it. The other copy is brought up to date and made
// the current one, and the lock file's hint names it.
// One that cannot be is said on stderr: the store keeps what was committed, and root's next run
// brings the copy up to date.
void PublishCommit(sqlite3 *db, const std::string &path, WritersQueue *queue,
                   const Publication &publication);
void PublishIfBehind(sqlite3 *db, const std::string &path, WritersQueue *queue,
                     const LockFileState &state);

// Opens the current copy at published for reading and takes the shared lock that keeps root from
// changing it: *fd holds it. Waits while a writer holds the copy it found (a switch under way).
LONG PinCopy(const std::string &published, int *fd);

// Whether published still names the copy pinned as fd: once it names another, it never names
// this one again while the pin holds, so a check after SQLite's open proves SQLite opened it.
bool StillCurrent(int fd, const std::string &published);

} // namespace host

#endif
