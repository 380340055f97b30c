// A new store, made complete or not at all.
#ifndef HOST_CREATE_H
#define HOST_CREATE_H

#include "hostapi.h"

#include <sys/types.h>

#include <string>

namespace host
{

// Builds a fresh store (layout.h) under a temporary name beside path, checked at every step and
// flushed, and links it into place with mode only once it is whole and on disk; a store that
// another process linked there meanwhile is kept. On failure a Windows error code with the file
// and reason recorded; a failure before the link leaves nothing behind, and one of the folder's
// flush after it leaves the whole store in place. First removes the caller's own temporary
// stores that killed creations left, once they are older than a creation takes.
LONG CreateStore(const std::string &path, mode_t mode);

} // namespace host

#endif
