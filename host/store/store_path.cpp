// Where the stores are: the environment's choice or the defaults, and their folders.
#include "store_path.h"
#include "errors.h"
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

static const char kMachineStorePath[] = "/var/lib/hostreg/machine.db";

bool OneFileForBoth()
{
    const char *explicit_path = getenv("HOSTREG_PATH");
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
    if (state && *state == '/') return std::string(state) + "/hostreg/registry.db";
    const char *home = getenv("HOME");
    if (!home || !*home) {
        struct passwd *pw = system_calls.getpwuid(system_calls.getuid());
        home = pw ? pw->pw_dir : "/";
    }
    return UserStoreIn(home);
}

std::string UserStoreIn(const std::string &home)
{
    return home + "/.local/state/hostreg/registry.db";
}

// The real path of path (absolute, without symbolic links), resolved as realpath(3) resolves it,
// except that a symbolic link owned by neither the caller nor root is not followed: in a folder
// that others may write, such as /tmp, another user's link would send the store wherever they
// chose. False when a part is missing, or such a link stands in the way.
static bool TrustedRealPath(const std::string &path, std::string *real)
{
    std::string todo = path, done;
    if (todo.empty() || todo[0] != '/') {
        char cwd[PATH_MAX];
        if (!system_calls.getcwd(cwd, sizeof cwd)) return false;
        todo = std::string(cwd) + "/" + todo;
    }
    for (int links = 0; !todo.empty();) {
        size_t start = todo.find_first_not_of('/');
        if (start == std::string::npos) break;
        size_t end = todo.find('/', start);
        std::string part = todo.substr(start, end == std::string::npos ? end : end - start);
        todo.erase(0, end == std::string::npos ? todo.size() : end);
        if (part == ".") continue;
        if (part == "..") {
            done.erase(done.empty() ? 0 : done.rfind('/'));
            continue;
        }
        std::string next = done + "/" + part;
        struct stat st;
        if (system_calls.lstat(next.c_str(), &st) != 0) return false;
        if (!S_ISLNK(st.st_mode)) {
            done = next;
            continue;
        }
        if ((st.st_uid != system_calls.geteuid() && st.st_uid != 0) || ++links > 40) return false;
        char target[PATH_MAX];
        ssize_t size = system_calls.readlink(next.c_str(), target, sizeof target - 1);
        if (size <= 0) return false;
        todo = std::string(target, (size_t)size) + "/" + todo;
        if (target[0] == '/') done.clear();
    }
    *real = done.empty() ? "/" : done;
    return true;
}

std::string ResolvedStorePath(const std::string &path)
{
    std::string folder;
    if (!TrustedRealPath(Folder(path), &folder)) return path;
    std::string in_folder = folder + (folder.size() > 1 ? "/" : "") + BaseName(path);
    struct stat st, target;
    if (system_calls.lstat(in_folder.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return in_folder;
    std::string resolved;
    if (!TrustedRealPath(in_folder, &resolved) ||
        system_calls.stat(resolved.c_str(), &target) != 0 || !S_ISREG(target.st_mode))
        return in_folder; // refused where it stands, by what it is
    return resolved;
}

std::string UriOf(const std::string &path, const char *parameter)
{
    std::string uri = "file:";
    for (char c : path) {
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
    if (system_calls.close(fd) != 0 && error == ERROR_SUCCESS)
        error = (LONG)RecordErrno(path, "close", errno);
    return error;
}

LONG FlushFolder(const std::string &folder)
{
    return Flush(folder, true);
}

LONG MakeFolders(const std::string &folder, mode_t mode)
{
    struct stat st;
    if (system_calls.stat(folder.c_str(), &st) == 0) return ERROR_SUCCESS;
    if (errno != ENOENT) return (LONG)RecordErrno(folder, "stat", errno);
    LONG error = MakeFolders(Folder(folder), mode);
    if (error != ERROR_SUCCESS) return error;
    if (system_calls.mkdir(folder.c_str(), mode) != 0)
        return errno == EEXIST ? ERROR_SUCCESS : (LONG)RecordErrno(folder, "mkdir", errno);
    // The mode whatever the umask: a machine store's folder that only root can enter would keep
    // every user from reading HKEY_LOCAL_MACHINE.
    if (system_calls.chmod(folder.c_str(), mode) != 0)
        return (LONG)RecordErrno(folder, "chmod", errno);
    // A store made in it would otherwise be lost with the new folder's name in a power cut.
    return FlushFolder(Folder(folder));
}

std::string FindStore(StoreKind kind, bool *machine)
{
    *machine = IsMachineStore(kind);
    return ResolvedStorePath(StorePath(kind));
}

LONG MakeStoreFolders(std::string *path, mode_t mode)
{
    LONG error = MakeFolders(Folder(*path), mode);
    if (error == ERROR_SUCCESS) *path = ResolvedStorePath(*path);
    return error;
}

LONG FlushStore(const std::string &path)
{
    std::string log = path + "-wal";
    LONG error = ERROR_SUCCESS;
    if (system_calls.access(log.c_str(), F_OK) == 0) error = Flush(log, false);
    return error == ERROR_SUCCESS ? Flush(path, false) : error;
}

} // namespace host
