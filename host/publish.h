// The machine store's copy for everyone but root. The store, its log, its index and its lock file
// are root's alone (0600): a reader of them could take a lock that holds up root's writes, or a
// read transaction that stops every checkpoint. So after each of root's commits a consistent copy
// is published beside the store, written whole under a temporary name, flushed, renamed into
// place and its folder flushed; everyone else opens that copy immutable, without any lock, log
// or index, and reads the state of root's last commit.
#ifndef HOST_PUBLISH_H
#define HOST_PUBLISH_H

#include "hostapi.h"

#include <sqlite3.h>

#include <string>

namespace host
{

// Where the copy of the store at path is published: path-published, 0644.
std::string PublishedPath(const std::string &path);

// Publishes the committed state of db, the store at path. A Windows error code, with the file
// and the reason recorded; a failure leaves the last copy published as it was.
LONG Publish(sqlite3 *db, const std::string &path);

} // namespace host

#endif
