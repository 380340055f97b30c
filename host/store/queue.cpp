// The writers' queue, as a ticket lock made of open-file-description locks on bytes of the lock
// file, which the kernel releases when their holder dies:
// - byte 0 guards the count of tickets given, at offset 0 of the file;
// - a writer with ticket t holds slot t (the byte 1 + t mod kSlots) from its arrival until its
//   turn ends, and waits for its turn by locking slot t - 1, which its predecessor holds until
//   its own turn ends: each release wakes one waiter, the next in line.
// A writer whose turn comes writes its ticket at offset 24 and the time at offset 32: the queue
// moved. A slot that comes free is a turn that ended only when its writer's turn had begun; one
// that gave up (or died) waiting frees its slot too, and the writer behind it then waits on the
// slot before, so that giving up is never taken for a move. Every waiter gives up once the queue
// has not moved for the timeout since the last turn began: behind a stopped or stuck writer,
// all of them at once. The bytes at offset 16 on are the marks of what is owed (queue.h).
#include "queue.h"
#include "errors.h"
#include "syscalls.h"
#include "trust.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>

namespace host
{

static const uint64_t kSlots = 1 << 16; // far more than writers ever wait at once
static const off_t kTicketsAt = 0, kOwedAt = 16, kServingAt = 24, kMovedAt = 32;
static_assert(kMovedAt == kServingAt + 8, "a turn's ticket and time are written at once");

static volatile sig_atomic_t wait_ran_out;

static void RingAlarm(int)
{
    wait_ran_out = 1;
}

// Waits for the lock for up to milliseconds: true once taken; false with errno EINTR when the
// time ran out (wait_ran_out set) or another signal came, or with the lock's error.
static bool WaitForLock(int fd, struct flock *lock, int milliseconds)
{
    struct sigaction ring, saved;
    memset(&ring, 0, sizeof ring);
    ring.sa_handler = RingAlarm; // without SA_RESTART, so that the alarm ends the wait
    sigemptyset(&ring.sa_mask);
    system_calls.sigaction(SIGALRM, &ring, &saved);
    struct itimerval timer, off;
    memset(&timer, 0, sizeof timer);
    memset(&off, 0, sizeof off);
    timer.it_value.tv_sec = milliseconds / 1000;
    timer.it_value.tv_usec = (milliseconds % 1000) * 1000;
    wait_ran_out = 0;
    system_calls.setitimer(ITIMER_REAL, &timer, nullptr);
    int rc = system_calls.lock(fd, F_OFD_SETLKW, lock);
    int error = errno;
    system_calls.setitimer(ITIMER_REAL, &off, nullptr);
    system_calls.sigaction(SIGALRM, &saved, nullptr);
    errno = error;
    return rc == 0;
}

static uint64_t Counter(int fd, off_t at)
{
    uint64_t count = 0;
    return system_calls.pread(fd, &count, sizeof count, at) == (ssize_t)sizeof count ? count : 0;
}

// A count needs no flush: it only orders live processes. A full volume that refuses it costs
// order, since two writers may then draw one ticket.
static void SetCounter(int fd, off_t at, uint64_t count)
{
    system_calls.pwrite(fd, &count, sizeof count, at);
}

// Takes a lock on the queue's file, waiting while the queue moves; ERROR_BUSY with the store
// named once timeout_milliseconds have gone by since the last turn began (or since this writer
// came, when that was later).
static LONG LockMoving(int fd, struct flock lock, const std::string &path, int timeout_milliseconds,
                       uint64_t arrived)
{
    // Most locks are free: taken at once, without the timer a wait needs.
    if (system_calls.lock(fd, F_OFD_SETLK, &lock) == 0) return ERROR_SUCCESS;
    if (errno != EAGAIN && errno != EACCES) return (LONG)RecordLockFailure(path + "-lock", errno);
    const uint64_t timeout = (uint64_t)timeout_milliseconds * 1000000u;
    for (;;) {
        uint64_t moved = Counter(fd, kMovedAt), now = Now();
        // A time from before this boot, or from no turn yet, tells nothing.
        if (moved > now || moved < arrived) moved = arrived;
        if (now >= moved + timeout)
            return (LONG)RecordError(ERROR_BUSY, path,
                                     "another writer has held it for " +
                                         std::to_string(timeout_milliseconds / 1000) +
                                         " seconds without letting the next one go");
        int left = (int)((moved + timeout - now) / 1000000u) + 1;
        if (WaitForLock(fd, &lock, left)) return ERROR_SUCCESS;
        if (errno != EINTR) return (LONG)RecordLockFailure(path + "-lock", errno);
    }
}

static void Unlock(int fd, off_t start)
{
    struct flock lock = OneByte(F_UNLCK, start);
    system_calls.lock(fd, F_OFD_SETLK, &lock);
}

static off_t Slot(uint64_t ticket)
{
    return (off_t)(1 + ticket % kSlots);
}

// Opens the store's lock file into queue, once: made when create says so (a writer's), else only
// when it is there. *usable says whether the queue can be used; a lock file that is not of ours is
// refused with the reason.
static LONG OpenLockFile(const std::string &path, bool create, WritersQueue *queue, bool *usable)
{
    *usable = queue->fd >= 0;
    if (*usable) return ERROR_SUCCESS;
    std::string lock_path = path + "-lock";
    int fd = system_calls.open(lock_path.c_str(),
                               O_RDWR | O_NOFOLLOW | O_CLOEXEC | (create ? O_CREAT : 0), 0600);
    // None there for a reader (no writer ever came), or none that can be made on a read-only or
    // full volume, where SQLite's own lock still keeps writers apart.
    if (fd < 0 &&
        (!create || errno == EROFS || errno == ENOSPC || errno == EDQUOT || errno == EACCES))
        return ERROR_SUCCESS;
    if (fd < 0) return (LONG)RecordErrno(lock_path, "open", errno);
    LONG error = CheckOpenedCompanion(fd, lock_path);
    if (error != ERROR_SUCCESS) {
        system_calls.close(fd);
        return error;
    }
    queue->fd = fd;
    *usable = true;
    return ERROR_SUCCESS;
}

// Waits until the turn of the writer with ticket comes: the slot before it comes free from a
// writer whose turn had begun (and has ended), or from one that gave up, when this one waits on
// the slot before that one.
static LONG WaitForTurn(int fd, uint64_t ticket, const std::string &path, int timeout_milliseconds,
                        uint64_t arrived)
{
    for (uint64_t before = ticket; before > 0;) {
        before--;
        LONG error =
            LockMoving(fd, OneByte(F_WRLCK, Slot(before)), path, timeout_milliseconds, arrived);
        if (error != ERROR_SUCCESS) return error;
        Unlock(fd, Slot(before));
        if (Counter(fd, kServingAt) >= before) return ERROR_SUCCESS;
    }
    return ERROR_SUCCESS;
}

LONG JoinWritersQueue(const std::string &path, WritersQueue *queue, int timeout_milliseconds)
{
    queue->held = false;
    bool usable;
    LONG error = OpenLockFile(path, true, queue, &usable);
    if (error != ERROR_SUCCESS || !usable) return error;
    int fd = queue->fd;
    uint64_t arrived = Now();
    // A ticket, and this writer's slot taken before anyone can draw the next one.
    error = LockMoving(fd, OneByte(F_WRLCK, 0), path, timeout_milliseconds, arrived);
    if (error != ERROR_SUCCESS) return error;
    uint64_t ticket = Counter(fd, kTicketsAt);
    SetCounter(fd, kTicketsAt, ticket + 1);
    error = LockMoving(fd, OneByte(F_WRLCK, Slot(ticket)), path, timeout_milliseconds, arrived);
    Unlock(fd, 0);
    if (error != ERROR_SUCCESS) return error;
    if ((error = WaitForTurn(fd, ticket, path, timeout_milliseconds, arrived)) != ERROR_SUCCESS) {
        Unlock(fd, Slot(ticket));
        return error;
    }
    uint64_t moved[2] = {ticket, Now()}; // kServingAt and kMovedAt, side by side
    system_calls.pwrite(fd, moved, sizeof moved, kServingAt);
    queue->ticket = ticket;
    queue->held = true;
    return ERROR_SUCCESS;
}

void MarkOwed(const WritersQueue &queue, Owed what, bool owed)
{
    if (!queue.held) return;
    char mark = owed;
    system_calls.pwrite(queue.fd, &mark, 1, kOwedAt + what);
}

// Opens the lock file of the store at path into queue, when it exists and is the caller's or
// root's.

void ReadLockFile(const std::string &path, WritersQueue *queue, LockFileState *state)
{
    *state = LockFileState();
    // The marks and the hint in one read.
    unsigned char bytes[kCopyHintAt + sizeof(CopyHint) - kOwedAt] = {};
    bool usable;
    if (OpenLockFile(path, false, queue, &usable) != ERROR_SUCCESS) {
        ClearErrorDetail(); // a lock file not of ours: nothing owed is read from it
        return;
    }
    if (!usable) return;
    ssize_t got = system_calls.pread(queue->fd, bytes, sizeof bytes, kOwedAt);
    if (got <= 0) return;
    state->flush_owed = bytes[kFlush] != 0;
    state->switch_owed = bytes[kSwitch] != 0;
    state->hinted = got == (ssize_t)sizeof bytes;
    if (state->hinted) memcpy(&state->hint, bytes + (kCopyHintAt - kOwedAt), sizeof state->hint);
}

LONG SettleInTurn(const std::string &path, WritersQueue *queue, int timeout_milliseconds,
                  Settler settle, void *context)
{
    LONG error = JoinWritersQueue(path, queue, timeout_milliseconds);
    if (error != ERROR_SUCCESS) return error;
    LockFileState state;
    ReadLockFile(path, queue, &state);
    error = settle(context, state);
    if (error == ERROR_SUCCESS && state.flush_owed) MarkOwed(*queue, kFlush, false);
    LeaveWritersQueue(queue);
    return error;
}

void LeaveWritersQueue(WritersQueue *queue)
{
    if (!queue->held) return;
    Unlock(queue->fd, Slot(queue->ticket));
    queue->held = false;
}

} // namespace host
