// The writers' queue: an open-file-description lock on the first byte of the store's lock file,
// waited for in the kernel. Each writer that takes it counts one more turn in the file's first
// eight bytes, so that a waiter whose wait ran out can tell a queue that moves (it waits on)
// from a writer that does not (a stopped or stuck process: it gives up).
#include "queue.h"
#include "hostlayer.h"
#include "syscalls.h"
#include "trust.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <string.h>
#include <sys/time.h>

namespace host
{

static volatile sig_atomic_t wait_ran_out;

static void RingAlarm(int)
{
    wait_ran_out = 1;
}

// Waits for the lock for up to milliseconds: true once taken; false with errno EINTR when the
// time ran out (or another signal came), or the lock's error.
static bool WaitForLock(int fd, struct flock *lock, int milliseconds)
{
    struct sigaction ring, saved;
    memset(&ring, 0, sizeof ring);
    ring.sa_handler = RingAlarm; // without SA_RESTART, so that the alarm ends the wait
    sigemptyset(&ring.sa_mask);
    sigaction(SIGALRM, &ring, &saved);
    struct itimerval timer, off, before;
    memset(&timer, 0, sizeof timer);
    memset(&off, 0, sizeof off);
    timer.it_value.tv_sec = milliseconds / 1000;
    timer.it_value.tv_usec = (milliseconds % 1000) * 1000;
    wait_ran_out = 0;
    setitimer(ITIMER_REAL, &timer, &before);
    int rc = system_calls.lock(fd, F_OFD_SETLKW, lock);
    int error = errno;
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &saved, nullptr);
    errno = error;
    return rc == 0;
}

// The turns taken so far, as the file counts them (0 for a new file).
static uint64_t Turns(int fd)
{
    uint64_t turns = 0;
    return system_calls.pread(fd, &turns, sizeof turns, 0) == (ssize_t)sizeof turns ? turns : 0;
}

static LONG OpenLockFile(const std::string &lock_path, int *fd, bool *usable)
{
    *usable = false;
    if (*fd < 0) {
        *fd = system_calls.open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (*fd < 0 && (errno == EROFS || errno == ENOSPC || errno == EDQUOT || errno == EACCES))
            return ERROR_SUCCESS;
        if (*fd < 0) return (LONG)RecordErrno(lock_path, "open", errno);
        LONG error = CheckOpenedCompanion(*fd, lock_path);
        if (error != ERROR_SUCCESS) {
            system_calls.close(*fd);
            *fd = -1;
            return error;
        }
    }
    *usable = true;
    return ERROR_SUCCESS;
}

LONG JoinWritersQueue(const std::string &path, int *fd, int timeout_milliseconds, bool *taken)
{
    std::string lock_path = path + "-lock";
    *taken = false;
    bool usable;
    LONG error = OpenLockFile(lock_path, fd, &usable);
    if (error != ERROR_SUCCESS || !usable) return error;
    struct flock lock;
    memset(&lock, 0, sizeof lock);
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_len = 1;
    uint64_t seen = Turns(*fd);
    while (!WaitForLock(*fd, &lock, timeout_milliseconds)) {
        if (errno != EINTR) return (LONG)RecordErrno(lock_path, "lock", errno);
        if (!wait_ran_out) continue; // another signal
        uint64_t now = Turns(*fd);
        if (now == seen)
            return (LONG)RecordError(ERROR_BUSY, path,
                                     "another writer has held it for " +
                                         std::to_string(timeout_milliseconds / 1000) +
                                         " seconds without letting the next one go");
        seen = now;
    }
    // The count tells waiters that the queue moves; it needs no flush, and a full volume that
    // refuses it only makes them wait as for a stuck writer.
    uint64_t turns = Turns(*fd) + 1;
    system_calls.pwrite(*fd, &turns, sizeof turns, 0);
    *taken = true;
    return ERROR_SUCCESS;
}

void LeaveWritersQueue(int fd)
{
    struct flock lock;
    memset(&lock, 0, sizeof lock);
    lock.l_type = F_UNLCK;
    lock.l_whence = SEEK_SET;
    lock.l_len = 1;
    system_calls.lock(fd, F_OFD_SETLK, &lock);
}

} // namespace host
