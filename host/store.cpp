// Finding, checking, creating and opening the store file, and the statements and transactions
// on it.
#include "store.h"
#include "hostlayer.h"
#include "layout.h"

#include <utility>
#include <vector>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

namespace host
{

static const int kBusyMilliseconds = 5000;
// Pages the log holds before a commit folds it back into the store.
static const int kCheckpointFrames = 16;
// A temporary store older than this is left over from a creation that was killed.
static const time_t kLeftoverSeconds = 60;
static const char kTemporaryInfix[] = ".new-";

static const char kMachineStorePath[] = "/var/lib/hostreg/machine.db";

// This process's connection to one store, opened once.
struct OpenStore {
    std::string path;
    sqlite3 *db = nullptr;
    bool shared = false;           // the other kind's connection, when both name one file
    bool writable = true;          // opened for writing; else read-only
    int layout_version = 0;        // as the store's header said when it was opened
    int log_frames = 0;            // pages in its log after this process's last commit
    bool gathered = false;         // a transaction of gathered changes is open on it
    bool gathered_upgrade = false; // and it upgraded the store's layout
    // Its statements, prepared once: parsing SQL is most of what a short run costs.
    std::vector<std::pair<std::string, sqlite3_stmt *>> prepared;
};

static OpenStore stores[2]; // by StoreKind

// The open store that db is the connection of, or null.
static OpenStore *Find(sqlite3 *db)
{
    for (OpenStore &store : stores)
        if (store.db && store.db == db && !store.shared) return &store;
    return nullptr;
}

static bool OneFileForBoth()
{
    const char *explicit_path = getenv("HOSTREG_PATH");
    return explicit_path && *explicit_path;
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
        struct passwd *pw = getpwuid(getuid());
        home = pw ? pw->pw_dir : "/";
    }
    return std::string(home) + "/.local/state/hostreg/registry.db";
}

static std::string Folder(const std::string &path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

static std::string BaseName(const std::string &path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Creates the missing folders of path with the given mode.
static LONG MakeFolders(const std::string &folder, mode_t mode)
{
    struct stat st;
    if (stat(folder.c_str(), &st) == 0) return ERROR_SUCCESS;
    if (errno != ENOENT) return (LONG)RecordErrno(folder, "stat", errno);
    LONG error = MakeFolders(Folder(folder), mode);
    if (error != ERROR_SUCCESS) return error;
    if (mkdir(folder.c_str(), mode) != 0 && errno != EEXIST)
        return (LONG)RecordErrno(folder, "mkdir", errno);
    return ERROR_SUCCESS;
}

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
    if (st.st_uid != geteuid() && st.st_uid != 0)
        return (LONG)RecordError(ERROR_ACCESS_DENIED, path,
                                 std::string(what) + " is owned by user " +
                                     std::to_string(st.st_uid) + ", neither you nor root");
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return (LONG)RecordError(ERROR_ACCESS_DENIED, path,
                                 std::string(what) + " is writable by group or others (mode " +
                                     Mode(st.st_mode) + ")");
    return ERROR_SUCCESS;
}

// The folder decides who can make the store's -wal and -shm, which SQLite opens whoever owns
// them: a folder that others can write (sticky or not) lets them plant a log first.
static LONG CheckFolder(const std::string &folder)
{
    struct stat st;
    if (stat(folder.c_str(), &st) != 0) return (LONG)RecordErrno(folder, "stat", errno);
    if (!S_ISDIR(st.st_mode))
        return (LONG)RecordError(ERROR_PATH_NOT_FOUND, folder, "not a folder");
    return CheckOwnership(folder, st, "the store's folder");
}

// A -wal or -shm beside the store, if there is one, must be a regular file of ours.
static LONG CheckCompanion(const std::string &path)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return errno == ENOENT ? ERROR_SUCCESS : (LONG)RecordErrno(path, "stat", errno);
    if (!S_ISREG(st.st_mode))
        return (LONG)RecordError(ERROR_ACCESS_DENIED, path, "not a regular file");
    return CheckOwnership(path, st, "the file");
}

static uint32_t BigEndian(const unsigned char *bytes)
{
    return (uint32_t)bytes[0] << 24 | (uint32_t)bytes[1] << 16 | (uint32_t)bytes[2] << 8 | bytes[3];
}

static LONG OpenFailed(const std::string &path, int error)
{
    if (error == ENOENT) // lstat found it, so it is a symbolic link to nothing
        return (LONG)RecordError(ERROR_CANTOPEN, path, "a symbolic link to a missing file");
    if (error == EMFILE || error == ENFILE)
        return (LONG)RecordError(ERROR_TOO_MANY_OPEN_FILES, path,
                                 std::string("cannot open: ") + strerror(error));
    return (LONG)RecordErrno(path, "open", error);
}

// Checks the store file and reads its SQLite header before SQLite touches it: only a regular
// file of ours with our application id and a layout version we know is opened; anything else
// (a FIFO, a folder, garbage, a cut file, another program's database) is refused unchanged.
// Opened without blocking, so that a FIFO cannot hold the program.
static LONG CheckStoreFile(const std::string &path, int *version)
{
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return OpenFailed(path, errno);
    struct stat st;
    LONG error = ERROR_SUCCESS;
    unsigned char header[100];
    ssize_t got = 0;
    if (fstat(fd, &st) != 0)
        error = (LONG)RecordErrno(path, "stat", errno);
    else if (S_ISDIR(st.st_mode))
        error = (LONG)RecordError(ERROR_CANTOPEN, path, "a folder, not a registry store");
    else if (!S_ISREG(st.st_mode))
        error = (LONG)RecordError(ERROR_CANTOPEN, path, "not a regular file");
    else if ((error = CheckOwnership(path, st, "the store")) == ERROR_SUCCESS &&
             (got = pread(fd, header, sizeof header, 0)) < 0)
        error = (LONG)RecordError(ERROR_REGISTRY_IO_FAILED, path,
                                  std::string("cannot read: ") + strerror(errno));
    close(fd);
    if (error != ERROR_SUCCESS) return error;
    if (got != (ssize_t)sizeof header || memcmp(header, "SQLite format 3", 16) != 0 ||
        BigEndian(header + 68) != (uint32_t)kApplicationId)
        return (LONG)RecordError(ERROR_BADDB, path, "not a registry store");
    *version = (int)BigEndian(header + 60);
    // Another version names another layout and fold of names: it cannot be used safely.
    if (*version < kOldestLayoutVersion || *version > kLayoutVersion)
        return (LONG)RecordError(ERROR_BADDB, path,
                                 "a registry store of layout version " + std::to_string(*version) +
                                     ", which this version does not know");
    return ERROR_SUCCESS;
}

// Removes a temporary store and the files SQLite may have made beside it.
static void RemoveTemporary(const std::string &temporary)
{
    const char *suffixes[] = {"", "-wal", "-shm", "-journal"};
    for (const char *suffix : suffixes)
        unlink((temporary + suffix).c_str());
}

// Removes what creations that were killed left behind: only our own temporary stores, older
// than a creation takes.
static void RemoveLeftovers(const std::string &path)
{
    std::string folder = Folder(path), prefix = BaseName(path) + kTemporaryInfix;
    DIR *dir = opendir(folder.c_str());
    if (!dir) return;
    time_t now = time(nullptr);
    while (struct dirent *entry = readdir(dir)) {
        if (strncmp(entry->d_name, prefix.c_str(), prefix.size()) != 0) continue;
        std::string file = folder + "/" + entry->d_name;
        struct stat st;
        if (lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
            st.st_mtime < now - kLeftoverSeconds)
            unlink(file.c_str());
    }
    closedir(dir);
}

static LONG SyncPath(const std::string &path, int flags)
{
    int fd = open(path.c_str(), flags | O_RDONLY | O_CLOEXEC);
    if (fd < 0) return (LONG)RecordErrno(path, "open", errno);
    LONG error = fsync(fd) == 0 ? ERROR_SUCCESS : (LONG)RecordErrno(path, "fsync", errno);
    if (close(fd) != 0 && error == ERROR_SUCCESS) error = (LONG)RecordErrno(path, "close", errno);
    return error;
}

static LONG CreationFailed(sqlite3 *db, int rc, const std::string &path)
{
    LONG error = StoreError(db, rc);
    RecordError((DWORD)error, path,
                std::string("cannot create the store: ") +
                    (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)));
    return error;
}

// Writes the fresh store into the empty file temporary, every step checked: a rollback journal
// while it is built, so that the store is whole in its own file when the last commit returns,
// then WAL, which the store keeps.
static LONG BuildStore(const std::string &temporary, const std::string &path)
{
    sqlite3 *db = nullptr;
    int rc = sqlite3_open_v2(temporary.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    if (rc == SQLITE_OK)
        rc = sqlite3_exec(db, "PRAGMA journal_mode=DELETE;PRAGMA synchronous=FULL;BEGIN;", nullptr,
                          nullptr, nullptr);
    if (rc == SQLITE_OK) rc = CreateLayout(db);
    if (rc == SQLITE_OK) rc = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) {
        sqlite3_stmt *wal = nullptr;
        rc = sqlite3_prepare_v2(db, "PRAGMA journal_mode=WAL", -1, &wal, nullptr);
        if (rc == SQLITE_OK) rc = sqlite3_step(wal);
        if (rc == SQLITE_ROW)
            rc = strcmp((const char *)sqlite3_column_text(wal, 0), "wal") == 0 ? SQLITE_OK
                                                                               : SQLITE_ERROR;
        sqlite3_finalize(wal);
    }
    LONG error = rc == SQLITE_OK ? ERROR_SUCCESS : CreationFailed(db, rc, path);
    if (sqlite3_close(db) != SQLITE_OK && error == ERROR_SUCCESS)
        error = CreationFailed(db, SQLITE_BUSY, path);
    return error;
}

// Builds a new store beside path and links it into place once it is complete and on disk, so
// that no process ever sees a half-made store, and one made meanwhile by another process is kept.
// On any failure nothing is linked and nothing is left behind.
static LONG CreateStore(const std::string &path, mode_t mode)
{
    RemoveLeftovers(path);
    std::string temporary = path + kTemporaryInfix + "XXXXXX";
    int fd = mkstemp(&temporary[0]); // owner-only, 0600
    if (fd < 0) return (LONG)RecordErrno(temporary, "create", errno);
    // SQLite gives the log and its index the store's mode.
    if (fchmod(fd, mode) != 0) {
        int error = errno;
        close(fd);
        unlink(temporary.c_str());
        return (LONG)RecordErrno(temporary, "chmod", error);
    }
    close(fd);
    LONG error = BuildStore(temporary, path);
    if (error == ERROR_SUCCESS) error = SyncPath(temporary, 0);
    if (error == ERROR_SUCCESS && link(temporary.c_str(), path.c_str()) != 0 && errno != EEXIST)
        error = (LONG)RecordErrno(path, "link", errno);
    RemoveTemporary(temporary);
    // The new name survives a power cut.
    if (error == ERROR_SUCCESS) error = SyncPath(Folder(path), O_DIRECTORY);
    return error;
}

// The store's VFS: SQLite's own, except that an existing log is opened without O_CREAT. SQLite
// opens the log with O_CREAT whether or not it exists, and a log opened so makes its first flush
// also flush the folder (for a new file's name), a second flush at every run for a log that was
// there all along. Only xOpen differs; everything else is SQLite's.
static sqlite3_vfs store_vfs;
static sqlite3_vfs *base_vfs;

static int OpenExistingLogAsItIs(sqlite3_vfs *, sqlite3_filename name, sqlite3_file *file,
                                 int flags, int *out_flags)
{
    if ((flags & SQLITE_OPEN_WAL) && (flags & SQLITE_OPEN_CREATE) && name &&
        access(name, F_OK) == 0) {
        int rc = base_vfs->xOpen(base_vfs, name, file, flags & ~SQLITE_OPEN_CREATE, out_flags);
        if (rc == SQLITE_OK) return rc;
        // Gone meanwhile (the sqlite3 shell removes it when it closes last): make it anew.
    }
    return base_vfs->xOpen(base_vfs, name, file, flags, out_flags);
}

static const char *StoreVfs()
{
    sqlite3_vfs *current = sqlite3_vfs_find(nullptr);
    if (current != base_vfs) {
        base_vfs = current;
        store_vfs = *current;
        store_vfs.zName = "hostreg";
        store_vfs.xOpen = OpenExistingLogAsItIs;
        sqlite3_vfs_register(&store_vfs, 0);
    }
    return store_vfs.zName;
}

static int CountLogFrames(void *store, sqlite3 *, const char *, int frames)
{
    ((OpenStore *)store)->log_frames = frames;
    return SQLITE_OK;
}

void CloseStores()
{
    for (OpenStore &store : stores) {
        if (store.db && !store.shared) {
            for (auto &entry : store.prepared)
                sqlite3_finalize(entry.second);
            sqlite3_close(store.db);
        }
        store = OpenStore();
    }
}

// Finds the store, creating it when it is missing, and checks it and what lies beside it. The
// machine store is made readable by everyone (folder 0755, file 0644) and only by root.
static LONG CheckedStore(StoreKind kind, const std::string &path, int *version)
{
    std::string folder = Folder(path);
    bool machine = kind == kMachineStore && !OneFileForBoth();
    struct stat st;
    bool missing = lstat(path.c_str(), &st) != 0;
    if (missing && errno != ENOENT) return (LONG)RecordErrno(path, "stat", errno);
    if (missing && machine && geteuid() != 0)
        return (LONG)RecordError(ERROR_FILE_NOT_FOUND, path,
                                 "no machine store: root makes it, with its first write below "
                                 "HKEY_LOCAL_MACHINE");
    LONG error = missing ? MakeFolders(folder, machine ? 0755 : 0700) : ERROR_SUCCESS;
    if (error == ERROR_SUCCESS) error = CheckFolder(folder);
    if (error == ERROR_SUCCESS && missing) error = CreateStore(path, machine ? 0644 : 0600);
    if (error == ERROR_SUCCESS) error = CheckStoreFile(path, version);
    if (error == ERROR_SUCCESS) error = CheckCompanion(path + "-wal");
    if (error == ERROR_SUCCESS) error = CheckCompanion(path + "-shm");
    return error;
}

// Settings of SQLite for this process, before its first use.
static void ConfigureSqlite()
{
    static bool done;
    if (done) return;
    done = true;
    sqlite3_config(SQLITE_CONFIG_MALLOC, RunMemory());
    // The host layer, like the programs, is single-threaded: SQLite's mutexes and memory
    // statistics are work for nothing.
    sqlite3_config(SQLITE_CONFIG_SINGLETHREAD);
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
}

sqlite3 *Store(StoreKind kind, LONG *error)
{
    ConfigureSqlite();
    *error = ERROR_SUCCESS;
    OpenStore &store = stores[kind];
    if (store.db) return store.db;
    std::string path = StorePath(kind);
    OpenStore &other = stores[1 - kind];
    if (other.db && other.path == path) {
        store = OpenStore();
        store.path = path;
        store.db = other.db;
        store.writable = other.writable;
        store.shared = true;
        return store.db;
    }
    int version = 0;
    if ((*error = CheckedStore(kind, path, &version)) != ERROR_SUCCESS) return nullptr;
    // A store the caller cannot write (the machine store, for everyone but root) is read
    // without taking any lock that could hold up its writer.
    // On a read-only volume the store is opened as before: a write there fails as read-only
    // storage, not as a permission.
    bool writable = access(path.c_str(), W_OK) == 0 || errno == EROFS;
    sqlite3 *opened = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &opened,
                             writable ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY, StoreVfs());
    store.path = path;
    if (rc != SQLITE_OK) {
        store.db = opened; // for a moment, so that StoreError names this store's file
        *error = StoreError(opened, rc);
        store = OpenStore();
        sqlite3_close(opened);
        return nullptr;
    }
    sqlite3_busy_timeout(opened, kBusyMilliseconds);
    sqlite3_extended_result_codes(opened, 1);
    // The log and its index stay beside the store when the last connection leaves, so that the
    // store stays readable on a full or read-only volume, where they could not be made anew.
    int persist = 1;
    sqlite3_file_control(opened, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
    // A run writes one small commit, which costs one flush of the log. Folding the log back into
    // the store at every exit cost four more (the log and the store during the checkpoint, then
    // the log's new header and its folder when the next run started it again from nothing).
    // So the log is kept between runs and folded back only once it holds kCheckpointFrames
    // pages (FoldLog); the next open rebuilds the log's index from at most that many pages.
    sqlite3_db_config(opened, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    sqlite3_wal_hook(opened, CountLogFrames, &store);
    store.db = opened;
    store.writable = writable;
    store.layout_version = version;
    // Not closed at exit: closing would fold nothing back (above), and every commit is on disk
    // when it returns, so the system's release of the files and locks at exit is all a close
    // would do, at a sixteenth of a run's instructions.
    return store.db;
}

LONG CheckWritable(StoreKind kind)
{
    const OpenStore &store = stores[kind];
    if (!store.db || store.writable) return ERROR_SUCCESS;
    return (LONG)RecordError(ERROR_ACCESS_DENIED, store.path,
                             kind == kMachineStore && !OneFileForBoth()
                                 ? "only root writes HKEY_LOCAL_MACHINE"
                                 : "not writable by you");
}

// Whether the store's folder is on a file system mounted read-only.
static bool ReadOnlyVolume(const std::string &path)
{
    struct statvfs vfs;
    return statvfs(Folder(path).c_str(), &vfs) == 0 && (vfs.f_flag & ST_RDONLY) != 0;
}

static LONG CodeFor(int rc, int system_error, const std::string &path)
{
    switch (rc & 0xFF) {
    case SQLITE_OK:
    case SQLITE_ROW:
    case SQLITE_DONE:
        return ERROR_SUCCESS;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
        return ERROR_BUSY;
    case SQLITE_READONLY:
        if (rc == SQLITE_READONLY_RECOVERY) return ERROR_BUSY; // a writer rebuilds the index
        return ReadOnlyVolume(path) ? ERROR_WRITE_PROTECT : ERROR_ACCESS_DENIED;
    case SQLITE_FULL:
        return ERROR_DISK_FULL;
    case SQLITE_PERM:
    case SQLITE_AUTH:
        return ERROR_ACCESS_DENIED;
    case SQLITE_ERROR: // our own statements fail only where the tables are not ours
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_SCHEMA:
        return ERROR_BADDB;
    case SQLITE_NOMEM:
        return ERROR_NOT_ENOUGH_MEMORY;
    case SQLITE_CANTOPEN:
        if (system_error == EMFILE || system_error == ENFILE) return ERROR_TOO_MANY_OPEN_FILES;
        return system_error == EACCES || system_error == EPERM ? ERROR_ACCESS_DENIED
                                                               : ERROR_CANTOPEN;
    case SQLITE_IOERR:
        return system_error == ENOSPC || system_error == EDQUOT ? ERROR_DISK_FULL
                                                                : ERROR_REGISTRY_IO_FAILED;
    default:
        return ERROR_REGISTRY_IO_FAILED;
    }
}

LONG StoreError(sqlite3 *db, int rc)
{
    const OpenStore *store = Find(db);
    std::string path = store ? store->path : StorePath(kUserStore);
    int system_error = db ? sqlite3_system_errno(db) : 0;
    LONG code = CodeFor(rc, system_error, path);
    if (code == ERROR_SUCCESS) return code;
    std::string reason = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    if (rc == SQLITE_READONLY_RECOVERY)
        reason = "its log index is being rebuilt by another process";
    if (system_error != 0 && (rc & 0xFF) != SQLITE_BUSY)
        reason += std::string(" (") + strerror(system_error) + ")";
    return (LONG)RecordError((DWORD)code, path, reason);
}

Statement::Statement(sqlite3 *db, const char *sql) : prepared_(SQLITE_OK)
{
    OpenStore *store = Find(db);
    cached_ = store != nullptr;
    if (store) {
        for (const auto &entry : store->prepared)
            if (entry.first == sql) {
                stmt_ = entry.second;
                return;
            }
    }
    prepared_ =
        sqlite3_prepare_v3(db, sql, -1, cached_ ? SQLITE_PREPARE_PERSISTENT : 0, &stmt_, nullptr);
    if (prepared_ != SQLITE_OK) {
        sqlite3_finalize(stmt_);
        stmt_ = nullptr;
    } else if (store) {
        store->prepared.emplace_back(sql, stmt_);
    }
}

Statement::~Statement()
{
    if (!cached_) {
        sqlite3_finalize(stmt_);
    } else if (stmt_) {
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
    }
}

void Statement::BindBytes(int index, const void *bytes, size_t size)
{
    static const char empty = 0;
    sqlite3_bind_blob64(stmt_, index, size ? bytes : &empty, size, SQLITE_TRANSIENT);
}

void Statement::BindInt(int index, int64_t number)
{
    sqlite3_bind_int64(stmt_, index, number);
}

int Statement::Step()
{
    if (!stmt_) return prepared_ != SQLITE_OK ? prepared_ : SQLITE_ERROR;
    int rc = sqlite3_step(stmt_);
    if (rc != SQLITE_ROW) sqlite3_reset(stmt_);
    return rc;
}

int64_t Statement::ColumnInt(int column)
{
    return sqlite3_column_int64(stmt_, column);
}

const void *Statement::ColumnBytes(int column, size_t *size)
{
    const void *bytes = sqlite3_column_blob(stmt_, column);
    *size = (size_t)sqlite3_column_bytes(stmt_, column);
    return bytes;
}

static int Exec(sqlite3 *db, const char *sql)
{
    Statement statement(db, sql);
    int rc = statement.Step();
    return rc == SQLITE_DONE || rc == SQLITE_ROW ? SQLITE_OK : rc;
}

// Upgrades a store of an older layout, within the write transaction just begun: the first
// writer to open it does, and readers read either layout.
static LONG UpgradeIfOlder(sqlite3 *db, bool *upgraded)
{
    OpenStore *store = Find(db);
    if (!store || store->layout_version >= kLayoutVersion) return ERROR_SUCCESS;
    int current, rc;
    {
        // Read again under the write lock: another writer may have upgraded it meanwhile.
        Statement version(db, "PRAGMA user_version");
        rc = version.Step();
        if (rc != SQLITE_ROW) return StoreError(db, rc);
        current = (int)version.ColumnInt(0);
    }
    if (current < kLayoutVersion) {
        *upgraded = true;
        std::string collision;
        rc = UpgradeLayout(db, current, &collision);
        if (!collision.empty())
            return (LONG)RecordError(ERROR_CANTWRITE, store->path,
                                     "cannot upgrade the store: " + collision);
        if (rc != SQLITE_OK) return StoreError(db, rc);
    }
    store->layout_version = kLayoutVersion;
    return ERROR_SUCCESS;
}

// Takes the read transaction's snapshot, for a connection that cannot write the store's log
// index. Such a reader cannot rebuild the index either, so when it finds the index in the middle
// of a rebuild or rewrite by a writer, SQLite answers SQLITE_READONLY_RECOVERY at once instead of
// waiting as for a lock; it waits here, as long as for a lock.
static int BeginReading(sqlite3 *db)
{
    for (int waited = 0;; waited++) {
        int rc = Exec(db, "PRAGMA schema_version");
        if (rc != SQLITE_READONLY_RECOVERY || waited >= kBusyMilliseconds) return rc;
        usleep(1000);
    }
}

// Whether the changes of this process are being gathered into one transaction per store.
static bool gathering;

LONG Transaction::Begin(sqlite3 *db, bool write)
{
    db_ = db;
    OpenStore *store = Find(db);
    if (gathering && store && (write || store->gathered)) {
        // Inside the one transaction of the changes being gathered: a savepoint of it.
        if (!store->gathered) {
            int rc = Exec(db_, "BEGIN IMMEDIATE");
            if (rc != SQLITE_OK) return StoreError(db_, rc);
            store->gathered = true;
            LONG error = UpgradeIfOlder(db_, &store->gathered_upgrade);
            if (error != ERROR_SUCCESS) return error;
        }
        int rc = Exec(db_, "SAVEPOINT change");
        if (rc != SQLITE_OK) return StoreError(db_, rc);
        open_ = savepoint_ = true;
        return ERROR_SUCCESS;
    }
    int rc = Exec(db_, write ? "BEGIN IMMEDIATE" : "BEGIN");
    if (rc != SQLITE_OK) return StoreError(db_, rc);
    open_ = true;
    if (write) return UpgradeIfOlder(db_, &upgraded_);
    if (store && !store->writable && (rc = BeginReading(db_)) != SQLITE_OK)
        return StoreError(db_, rc);
    return ERROR_SUCCESS;
}

Transaction::~Transaction()
{
    if (open_ && savepoint_) {
        Exec(db_, "ROLLBACK TO change");
        Exec(db_, "RELEASE change");
    } else if (open_) {
        Exec(db_, "ROLLBACK");
    }
}

// Folds the log back into the store once it has grown, and starts it again at its beginning,
// keeping its blocks. Both happen in this process, whose log index knows that the log has been
// folded back: the next process rebuilds the index from the file alone and would take every
// page in it for new, so that nothing would ever restart the log. Best effort: the commit is
// done, and a log that another process is reading is left for a later run.
static void FoldLog(sqlite3 *db)
{
    int pages = 0, folded = 0;
    sqlite3_busy_timeout(db, 0);
    int rc = sqlite3_wal_checkpoint_v2(db, "main", SQLITE_CHECKPOINT_RESTART, &pages, &folded);
    sqlite3_busy_timeout(db, kBusyMilliseconds);
    if (rc != SQLITE_OK || pages != folded) return;
    // A write now restarts the log in place; the layout version is the one write that changes
    // nothing (the store is of this layout once a write transaction has begun).
    char rewrite[48];
    snprintf(rewrite, sizeof rewrite, "PRAGMA user_version=%d", kLayoutVersion);
    sqlite3_exec(db, rewrite, nullptr, nullptr, nullptr);
}

LONG Transaction::Commit()
{
    if (savepoint_) {
        int released = Exec(db_, "RELEASE change");
        if (released != SQLITE_OK) return StoreError(db_, released);
        open_ = false;
        return ERROR_SUCCESS;
    }
    int rc = Exec(db_, "COMMIT");
    if (rc == SQLITE_OK) {
        open_ = false;
        // An upgrade is folded back at once, so that the store's header tells its layout.
        const OpenStore *store = Find(db_);
        if (store && (store->log_frames >= kCheckpointFrames || upgraded_)) FoldLog(db_);
        return ERROR_SUCCESS;
    }
    LONG error = StoreError(db_, rc);
    // The commit's frames are in the log; only their flush failed, and a later open may still
    // replay them.
    if (rc == SQLITE_IOERR_FSYNC || rc == SQLITE_IOERR_DIR_FSYNC)
        RecordError((DWORD)error, Find(db_) ? Find(db_)->path : std::string(),
                    "the change was written but its flush to disk failed (" +
                        std::string(strerror(sqlite3_system_errno(db_))) +
                        "): it may or may not be in the store");
    return error;
}

} // namespace host

LONG HostBeginChanges(void)
{
    host::gathering = true;
    return ERROR_SUCCESS;
}

LONG HostCommitChanges(void)
{
    LONG error = ERROR_SUCCESS;
    for (host::OpenStore &store : host::stores) {
        if (!store.gathered) continue;
        store.gathered = false;
        if (error != ERROR_SUCCESS) {
            host::Exec(store.db, "ROLLBACK");
            continue;
        }
        // The same commit, with the same report of a failed flush, as a single change has.
        host::Transaction commit;
        commit.Adopt(store.db, store.gathered_upgrade);
        error = commit.Commit();
    }
    host::gathering = false;
    return error;
}

void HostRollbackChanges(void)
{
    for (host::OpenStore &store : host::stores) {
        if (store.gathered) host::Exec(store.db, "ROLLBACK");
        store.gathered = false;
    }
    host::gathering = false;
}
