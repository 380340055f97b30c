// The system calls of the host layer's files and folders, its locks and the passwd lookups
// and the process calls of HKEY_USERS' readers, the clock and the process's own settings (SQLite
// makes its own calls through its VFS), behind one table, so that a test can make any of them
// fail with a chosen errno, or see another owner, mode or user, in-process and without root.
#ifndef HOST_SYSCALLS_H
#define HOST_SYSCALLS_H

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <stdint.h>
#include <sys/types.h>
#include <time.h>

struct itimerval;
struct passwd;
struct sigaction;
struct pollfd;
struct rlimit;
struct stat;
struct statvfs;

namespace host
{

struct SystemCalls {
    int (*stat)(const char *path, struct stat *st);
    int (*lstat)(const char *path, struct stat *st);
    int (*fstat)(int fd, struct stat *st);
    int (*statvfs)(const char *path, struct statvfs *vfs);
    int (*access)(const char *path, int mode);
    int (*open)(const char *path, int flags, mode_t mode);
    int (*openat)(int folder, const char *name, int flags, mode_t mode);
    int (*close)(int fd);
    ssize_t (*pread)(int fd, void *buffer, size_t size, off_t offset);
    ssize_t (*pwrite)(int fd, const void *buffer, size_t size, off_t offset);
    int (*lock)(int fd, int command, struct flock *lock); // fcntl's locking commands
    int (*fsync)(int fd);
    int (*fdatasync)(int fd);
    int (*fchmod)(int fd, mode_t mode);
    int (*mkstemp)(char *name_template);
    int (*mkdir)(const char *path, mode_t mode);
    int (*chmod)(const char *path, mode_t mode);
    int (*link)(const char *from, const char *to);
    int (*rename)(const char *from, const char *to);
    int (*unlink)(const char *path);
    ssize_t (*readlink)(const char *path, char *buffer, size_t size);
    DIR *(*opendir)(const char *path);
    struct dirent *(*readdir)(DIR *dir);
    int (*closedir)(DIR *dir);
    uid_t (*geteuid)(void);
    // The passwd lookups, by which HKEY_USERS finds a user's store.
    struct passwd *(*getpwnam)(const char *name);
    struct passwd *(*getpwuid)(uid_t uid);
    void (*setpwent)(void);
    struct passwd *(*getpwent)(void);
    void (*endpwent)(void);
    // The process calls of HKEY_USERS' readers, the children that become a user (user_tree.h).
    pid_t (*fork)(void);
    int (*pipe2)(int ends[2], int flags);
    int (*poll)(struct pollfd *fds, nfds_t count, int milliseconds);
    ssize_t (*read)(int fd, void *buffer, size_t size);
    ssize_t (*write)(int fd, const void *buffer, size_t size);
    int (*kill)(pid_t process, int signal);
    pid_t (*waitpid)(pid_t process, int *status, int options);
    int (*initgroups)(const char *user, gid_t group);
    int (*setgroups)(size_t count, const gid_t *groups);
    int (*setresgid)(gid_t real, gid_t effective, gid_t saved);
    int (*setresuid)(uid_t real, uid_t effective, uid_t saved);
    int (*getresuid)(uid_t *real, uid_t *effective, uid_t *saved);
    int (*setuid)(uid_t uid);
    int (*prctl)(int option, unsigned long argument); // the options of one argument
    int (*setrlimit)(int resource, const struct rlimit *limit);
    int (*clock_gettime)(clockid_t clock, struct timespec *now);
    time_t (*time)(time_t *now);
    int (*nanosleep)(const struct timespec *pause, struct timespec *left);
    // The process's own settings: the queue's timer and its signal, the umask, the ids and the
    // folder it runs in, and the reader's alarm.
    int (*sigaction)(int signal, const struct sigaction *action, struct sigaction *saved);
    int (*setitimer)(int which, const struct itimerval *timer, struct itimerval *saved);
    mode_t (*umask)(mode_t mask);
    uid_t (*getuid)(void);
    char *(*getcwd)(char *buffer, size_t size);
    unsigned (*alarm)(unsigned seconds);
};

// The calls in use: the system's own unless a test has replaced some.
extern SystemCalls system_calls;

// The lock (F_WRLCK, F_RDLCK) or unlock (F_UNLCK) of the one byte at start, for lock's
// open-file-description commands, by which the queue and the temporary files hold their bytes.
struct flock OneByte(short type, off_t start);

// Writes size bytes to fd whole, through the table's calls: at offset at, or, with at < 0 (a
// pipe), where the file is; again after a signal or a short write. 0, or the errno (ENOSPC for a
// write that wrote nothing).
int WriteWhole(int fd, const void *bytes, size_t size, off_t at);

// Waits milliseconds, through the table's nanosleep.
void Pause(long milliseconds);

// Nanoseconds since boot, which every process reads alike: the one clock of the host layer's
// waits and limits.
uint64_t Now();

} // namespace host

#endif
