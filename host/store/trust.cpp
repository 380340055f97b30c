// The checks that keep another user's files out of the store: SQLite opens a store's -wal and
// -shm whoever owns them, and reads whatever a file holds, so a planted or changed file would
// let another user forge the values a program reads, or take over its writes.
#include "trust.h"
#include "errors.h"
#include "layout.h"
#include "store_path.h"
#include "syscalls.h"

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

namespace host
{

static std::string Mode(mode_t mode)
{
    char text[16];
    snprintf(text, sizeof text, "%04o", (unsigned)(mode & 07777));
    return text;
}

// Refuses what another user could have made or could change: anything owned by someone other
// than the caller or root, or writable by group or others.
static LONG CheckOwnership(const std::string &path, const struct stat &st, const char *what)
{
    if (st.st_uid != system_calls.geteuid() && st.st_uid != 0) {
        struct passwd *owner = system_calls.getpwuid(st.st_uid);
        std::string named = owner && owner->pw_name ? std::string(" (") + owner->pw_name + ")" : "";
        return (LONG)RecordError(ERROR_ACCESS_DENIED, path,
                                 std::string(what) + " is owned by user " +
                                     std::to_string(st.st_uid) + named + ", neither you nor root");
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return (LONG)RecordError(ERROR_ACCESS_DENIED, path,
                                 std::string(what) + " is writable by group or others (mode " +
                                     Mode(st.st_mode) + ")");
    return ERROR_SUCCESS;
}

LONG CheckFolder(const std::string &folder)
{
    struct stat st;
    if (system_calls.stat(folder.c_str(), &st) != 0)
        return (LONG)RecordErrno(folder, "stat", errno);
    if (!S_ISDIR(st.st_mode))
        return (LONG)RecordError(ERROR_PATH_NOT_FOUND, folder, "not a folder");
    return CheckOwnership(folder, st, "the store's folder");
}

LONG CheckAncestors(const std::string &folder)
{
    if (folder.empty() || folder[0] != '/') return ERROR_SUCCESS; // nothing above to check
    int fd = system_calls.open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (fd < 0) return (LONG)RecordErrno("/", "open", errno);
    std::string walked;
    LONG error = ERROR_SUCCESS;
    size_t start = 1;
    for (;;) {
        struct stat st;
        const std::string &shown = walked.empty() ? std::string("/") : walked;
        if (system_calls.fstat(fd, &st) != 0) {
            error = (LONG)RecordErrno(shown, "stat", errno);
            break;
        }
        bool sticky_of_roots = st.st_uid == 0 && (st.st_mode & S_ISVTX);
        if (!sticky_of_roots &&
            (error = CheckOwnership(shown, st, "a folder above the store")) != ERROR_SUCCESS)
            break;
        size_t slash = folder.find('/', start);
        if (slash == std::string::npos) {
            // What is left is the store's own folder, used by its real path (store_path.h): a
            // link there is one of another user's, which was not followed.
            int own = system_calls.openat(fd, folder.c_str() + start,
                                          O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
            if (own < 0 && (errno == ELOOP || errno == ENOTDIR))
                error = (LONG)RecordError(ERROR_ACCESS_DENIED, folder,
                                          "the store's folder is a symbolic link of another "
                                          "user's");
            if (own >= 0) system_calls.close(own);
            break;
        }
        std::string name = folder.substr(start, slash - start);
        start = slash + 1;
        if (name.empty()) continue;
        walked += "/" + name;
        int next =
            system_calls.openat(fd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
        if (next < 0) {
            error = errno == ELOOP || errno == ENOTDIR
                        ? (LONG)RecordError(ERROR_ACCESS_DENIED, walked,
                                            "a folder above the store is a symbolic link")
                        : (LONG)RecordErrno(walked, "open", errno);
            break;
        }
        system_calls.close(fd);
        fd = next;
    }
    system_calls.close(fd);
    return error;
}

const char *NotARegularFile(const struct stat &st)
{
    return S_ISREG(st.st_mode)    ? nullptr
           : S_ISFIFO(st.st_mode) ? "a FIFO"
           : S_ISDIR(st.st_mode)  ? "a folder"
           : S_ISLNK(st.st_mode)  ? "a symbolic link"
           : S_ISCHR(st.st_mode)  ? "a character device"
           : S_ISBLK(st.st_mode)  ? "a block device"
           : S_ISSOCK(st.st_mode) ? "a socket"
                                  : "neither a file nor a folder";
}

// path's kind, when it is not a regular file.
static LONG NotRegular(LONG error, const std::string &path, const struct stat &st)
{
    return (LONG)RecordError(error, path,
                             std::string(NotARegularFile(st)) + ", not a regular file");
}

LONG CheckCompanion(const std::string &path)
{
    struct stat st;
    if (system_calls.lstat(path.c_str(), &st) != 0)
        return errno == ENOENT ? ERROR_SUCCESS : (LONG)RecordErrno(path, "stat", errno);
    if (!S_ISREG(st.st_mode)) return NotRegular(ERROR_ACCESS_DENIED, path, st);
    return CheckOwnership(path, st, "the file");
}

LONG CheckOpenedCompanion(int fd, const std::string &path)
{
    struct stat st;
    if (system_calls.fstat(fd, &st) != 0) return (LONG)RecordErrno(path, "stat", errno);
    if (!S_ISREG(st.st_mode)) return NotRegular(ERROR_ACCESS_DENIED, path, st);
    return CheckOwnership(path, st, "the file");
}

static uint32_t BigEndian(const unsigned char *bytes)
{
    return (uint32_t)bytes[0] << 24 | (uint32_t)bytes[1] << 16 | (uint32_t)bytes[2] << 8 | bytes[3];
}

static LONG OpenFailed(const std::string &path, int error)
{
    if (error == ENOENT) // it was found before, so it is a symbolic link to nothing
        return (LONG)RecordError(ERROR_CANTOPEN, path, "a symbolic link to a missing file");
    if (error == EMFILE || error == ENFILE) return (LONG)RecordErrno(path, "cannot open", error);
    return (LONG)RecordErrno(path, "open", error);
}

// The regular file of ours behind fd, and its first 100 bytes in header; *got says how many
// there were.
static LONG ReadOwnFile(int fd, const std::string &path, unsigned char *header, ssize_t *got,
                        struct stat &st)
{
    if (system_calls.fstat(fd, &st) != 0) return (LONG)RecordErrno(path, "stat", errno);
    if (S_ISDIR(st.st_mode))
        return (LONG)RecordError(ERROR_CANTOPEN, path, "a folder, not a registry store");
    if (!S_ISREG(st.st_mode)) return NotRegular(ERROR_CANTOPEN, path, st);
    LONG error = CheckOwnership(path, st, "the store");
    if (error != ERROR_SUCCESS) return error;
    if ((*got = system_calls.pread(fd, header, 100, 0)) < 0)
        return (LONG)RecordErrno(path, "cannot read", errno);
    return ERROR_SUCCESS;
}

LONG CheckStoreFile(const std::string &path, StoreHeader *store)
{
    int fd = system_calls.open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0);
    if (fd < 0) return OpenFailed(path, errno);
    unsigned char header[100];
    ssize_t got = 0;
    struct stat st;
    LONG error = ReadOwnFile(fd, path, header, &got, st);
    system_calls.close(fd);
    if (error != ERROR_SUCCESS) return error;
    if (got != (ssize_t)sizeof header || memcmp(header, "SQLite format 3", 16) != 0 ||
        BigEndian(header + 68) != (uint32_t)kApplicationId)
        return (LONG)RecordError(ERROR_BADDB, path, "not a registry store");
    store->version = (int)BigEndian(header + 60);
    store->wal = header[18] == 2 && header[19] == 2;
    store->other_names = st.st_nlink > 1;
    // Another version names another layout and fold of names: it cannot be used safely.
    if (store->version < kOldestLayoutVersion || store->version > kLayoutVersion)
        return (LONG)RecordError(ERROR_BADDB, path,
                                 "a registry store of layout version " +
                                     std::to_string(store->version) +
                                     ", which this version does not know");
    return ERROR_SUCCESS;
}

LONG CheckFolders(const std::string &folder)
{
    LONG error = CheckAncestors(folder);
    return error == ERROR_SUCCESS ? CheckFolder(folder) : error;
}

// Checks a store that was there (or just made) at path, of the real folder it is opened by: every
// folder above it, its own folder, the store and, when it has them beside it, its log and index
// (trust.h).
LONG CheckFoundStore(const std::string &path, bool with_log, StoreHeader *header)
{
    LONG error = CheckFolders(Folder(path));
    if (error == ERROR_SUCCESS) error = CheckStoreFile(path, header);
    if (error == ERROR_SUCCESS && with_log) error = CheckCompanion(path + "-wal");
    // The writers' lock file is checked by the writers who open it (queue.h).
    if (error == ERROR_SUCCESS && with_log) error = CheckCompanion(path + "-shm");
    return error;
}

LONG CheckExistingStore(const std::string &path, const char *missing, bool with_log,
                        StoreHeader *header)
{
    struct stat st;
    if (system_calls.lstat(path.c_str(), &st) != 0)
        return errno == ENOENT ? (LONG)RecordError(ERROR_FILE_NOT_FOUND, path, missing)
                               : (LONG)RecordErrno(path, "stat", errno);
    return CheckFoundStore(path, with_log, header);
}

} // namespace host
