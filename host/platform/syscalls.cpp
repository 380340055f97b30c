// The system's own calls, in the table the host layer calls them through.
#include "syscalls.h"

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <signal.h>
#include <string.h>
#include <sys/time.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <grp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace host
{

// open is variadic; the table takes the mode always.
static int OpenFile(const char *path, int flags, mode_t mode)
{
    return ::open(path, flags, mode);
}

// Like open, openat is variadic and cannot go in the table itself; the mode counts only when flags
// create a file.
static int OpenFileAt(int folder, const char *name, int flags, mode_t mode)
{
    return ::openat(folder, name, flags, mode);
}

// Fixes fcntl's variadic third argument as a lock pointer, so only commands that take a struct
// flock may go through this entry.
static int Lock(int fd, int command, struct flock *lock)
{
    return ::fcntl(fd, command, lock);
}

// Passes the unused arguments as zeros, since some options fail with EINVAL when they are not.
static int Prctl(int option, unsigned long argument)
{
    return ::prctl(option, argument, 0, 0, 0);
}

// The cast is needed because glibc's C++ declaration takes an enum here, while the table keeps a
// plain int.
static int SetLimit(int resource, const struct rlimit *limit)
{
    return ::setrlimit((__rlimit_resource_t)resource, limit);
}

// In the order of the table's fields.
SystemCalls system_calls = {
    ::stat,      ::lstat,      ::fstat,     ::statvfs,       ::access,    OpenFile,
    OpenFileAt,  ::close,      ::pread,     ::pwrite,        Lock,        ::fsync,
    ::fdatasync, ::fchmod,     ::mkstemp,   ::mkdir,         ::chmod,     ::link,
    ::rename,    ::unlink,     ::readlink,  ::opendir,       ::readdir,   ::closedir,
    ::geteuid,   ::getpwnam,   ::getpwuid,  ::setpwent,      ::getpwent,  ::endpwent,
    ::fork,      ::pipe2,      ::poll,      ::read,          ::write,     ::kill,
    ::waitpid,   ::initgroups, ::setgroups, ::setresgid,     ::setresuid, ::getresuid,
    ::setuid,    Prctl,        SetLimit,    ::clock_gettime, ::time,      ::nanosleep,
    ::sigaction, ::setitimer,  ::umask,     ::getuid,        ::getcwd,    ::alarm};

struct flock OneByte(short type, off_t start)
{
    struct flock lock;
    // The open-file-description commands require l_pid to be 0 and fail with EINVAL otherwise, so
    // no field may be left unset.
    memset(&lock, 0, sizeof lock);
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = start;
    lock.l_len = 1;
    return lock;
}

int WriteWhole(int fd, const void *bytes, size_t size, off_t at)
{
    for (size_t done = 0; done < size;) {
        const char *from = (const char *)bytes + done;
        // With at 100 and size 10, a first write of 4 bytes leaves 6 to go at offset 104. After a
        // failure, the bytes already written stay in the file.
        ssize_t wrote = at < 0 ? system_calls.write(fd, from, size - done)
                               : system_calls.pwrite(fd, from, size - done, at + (off_t)done);
        if (wrote < 0 && errno == EINTR) continue;
        // A write of 0 bytes sets no errno and would repeat forever, so it ends the loop as a full
        // volume.
        if (wrote <= 0) return wrote < 0 ? errno : ENOSPC;
        done += (size_t)wrote;
    }
    return 0;
}

void Pause(long milliseconds)
{
    // 1500 becomes 1 second and 500000000 nanoseconds, as the nanosecond part must stay below one
    // second. A signal can end the pause early; the rest is not slept.
    struct timespec pause = {milliseconds / 1000, (milliseconds % 1000) * 1000000};
    system_calls.nanosleep(&pause, nullptr);
}

uint64_t Now()
{
    struct timespec now = {0, 0};
    // This clock also runs while the machine is suspended and does not jump when the date is set.
    // If the call fails, the result is 0.
    system_calls.clock_gettime(CLOCK_BOOTTIME, &now);
    return (uint64_t)now.tv_sec * 1000000000u + (uint64_t)now.tv_nsec;
}

} // namespace host
