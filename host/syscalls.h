// The system calls the host layer's volume query makes, behind a table so that a test can make
// one fail with a chosen errno.
#ifndef HOST_SYSCALLS_H
#define HOST_SYSCALLS_H

struct stat;
struct statvfs;

namespace host
{

struct SystemCalls {
    int (*stat)(const char *path, struct stat *st);
    int (*statvfs)(const char *path, struct statvfs *vfs);
};

extern SystemCalls system_calls;

} // namespace host

#endif
