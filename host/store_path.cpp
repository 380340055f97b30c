// Where the stores are: the environment's choice or the defaults, and their folders.
#include "store_path.h"
#include "hostlayer.h"
#include "syscalls.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

namespace host
{

// Works out a store's path from the environment, resolves its links, writes it as an SQLite URI,
// and makes and flushes the folders it needs. Folder and BaseName split a path as text alone,
// without touching the disk. Flush and MakeFolders go through system_calls and return
// ERROR_SUCCESS or the code RecordErrno gives for the call that failed.
static const char kMachineStorePath[] = "/var/lib/hostreg/machine.db";

bool OneFileForBoth()
{
    const char *explicit_path = getenv("HOSTREG_PATH");
    // Set but empty counts as unset.
    return explicit_path && *explicit_path;
}

bool IsMachineStore(StoreKind kind)
{
    return kind == kMachineStore && !OneFileForBoth();
}

std::string StorePath(StoreKind kind)
{
    if (OneFileForBoth()) return getenv("HOSTREG_PATH");
    if (kind == kMachineStore) {
        const char *machine = getenv("HOSTREG_MACHINE_PATH");
        return machine && *machine ? machine : kMachineStorePath;
    }
    const char *state = getenv("XDG_STATE_HOME");
    // A relative XDG_STATE_HOME is ignored, and the store then goes below the home folder.
    if (state && *state == '/') return std::string(state) + "/hostreg/registry.db";
    const char *home = getenv("HOME");
    if (!home || !*home) {
        struct passwd *pw = getpwuid(getuid());
        home = pw ? pw->pw_dir : "/";
    }
    return UserStoreIn(home);
}

std::string UserStoreIn(const std::string &home)
{
    return home + "/.local/state/hostreg/registry.db";
}

// The folder is resolved apart from the file, since realpath fails on a store that does not exist
// yet.
std::string ResolvedStorePath(const std::string &path)
{
    char resolved[PATH_MAX];
    if (!realpath(Folder(path).c_str(), resolved)) return path;
    // Only the root resolves to a single character, and it already ends in a slash: "/" gives
    // "/a.db", "/srv" gives "/srv/a.db".
    std::string in_folder = std::string(resolved) + (resolved[1] ? "/" : "") + BaseName(path);
    struct stat st;
    if (system_calls.lstat(in_folder.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return in_folder;
    if (!realpath(in_folder.c_str(), resolved) || system_calls.stat(resolved, &st) != 0 ||
        !S_ISREG(st.st_mode))
        return in_folder; // refused where it stands, by what it is
    return resolved;
}

std::string UriOf(const std::string &path, const char *parameter)
{
    std::string uri = "file:";
    for (char c : path) {
        // These would end the path or start an escape in a URI: "/a?b" becomes "/a%3Fb".
        if (c == '%' || c == '?' || c == '#') {
            char escaped[4];
            snprintf(escaped, sizeof escaped, "%%%02X", (unsigned char)c);
            uri += escaped;
        } else {
            uri += c;
        }
    }
    return uri + "?" + parameter;
}

// "/a/b" gives "/a", "/a" gives "/", and "a" gives ".".
std::string Folder(const std::string &path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string BaseName(const std::string &path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

LONG Flush(const std::string &path, bool folder)
{
    int fd = system_calls.open(path.c_str(), O_RDONLY | O_CLOEXEC | (folder ? O_DIRECTORY : 0), 0);
    if (fd < 0) return (LONG)RecordErrno(path, "open", errno);
    LONG error =
        system_calls.fsync(fd) == 0 ? ERROR_SUCCESS : (LONG)RecordErrno(path, "fsync", errno);
    // An fsync error is kept over a later close error.
    if (system_calls.close(fd) != 0 && error == ERROR_SUCCESS)
        error = (LONG)RecordErrno(path, "close", errno);
    return error;
}

LONG FlushFolder(const std::string &folder)
{
    return Flush(folder, true);
}

// Recurses up to the nearest folder that exists, then makes the missing ones on the way back: with
// only /a there, /a/b/c makes /a/b first.
LONG MakeFolders(const std::string &folder, mode_t mode)
{
    struct stat st;
    if (system_calls.stat(folder.c_str(), &st) == 0) return ERROR_SUCCESS;
    if (errno != ENOENT) return (LONG)RecordErrno(folder, "stat", errno);
    LONG error = MakeFolders(Folder(folder), mode);
    if (error != ERROR_SUCCESS) return error;
    // Another process may have made it since the stat, which counts as success.
    if (system_calls.mkdir(folder.c_str(), mode) != 0)
        return errno == EEXIST ? ERROR_SUCCESS : (LONG)RecordErrno(folder, "mkdir", errno);
    // The mode whatever the umask: a machine store's folder that only root can enter would keep
    // every user from reading HKEY_LOCAL_MACHINE.
    if (system_calls.chmod(folder.c_str(), mode) != 0)
        return (LONG)RecordErrno(folder, "chmod", errno);
    // A store made in it would otherwise be lost with the new folder's name in a power cut.
    return FlushFolder(Folder(folder));
}

} // namespace host
