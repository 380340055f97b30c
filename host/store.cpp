// Finding, creating and opening the store file.
#include "store.h"
#include "hostlayer.h"

#include <utility>
#include <vector>

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace host
{

static const int kApplicationId = 0x68726567; // "hreg"
static const int kVersion = 1;
static const int kBusyMilliseconds = 5000;

static std::string diagnostic;

static const char kSchema[] =
    "PRAGMA journal_mode=WAL;"
    "BEGIN;"
    "PRAGMA application_id=1752327527;"
    "PRAGMA user_version=1;"
    // name: the spelling a key was created with, UTF-16LE; fold: its lower-case form, UTF-16BE,
    // so that byte order is the registry's case-insensitive order.
    "CREATE TABLE key(id INTEGER PRIMARY KEY, parent INTEGER NOT NULL, name BLOB NOT NULL,"
    " fold BLOB NOT NULL, UNIQUE(parent, fold));"
    "CREATE TABLE value(key INTEGER NOT NULL, fold BLOB NOT NULL, name BLOB NOT NULL,"
    " type INTEGER NOT NULL, data BLOB NOT NULL, PRIMARY KEY(key, fold)) WITHOUT ROWID;"
    // The two roots (ids 1 and 2) and the Software key a fresh Windows registry has below each.
    "INSERT INTO key VALUES(1, 0, x'', x'0001'), (2, 0, x'', x'0002');"
    "COMMIT;";

const std::string &StoreDiagnostic()
{
    return diagnostic;
}

std::string StorePath()
{
    const char *explicit_path = getenv("HOSTREG_PATH");
    if (explicit_path && *explicit_path) return explicit_path;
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

static LONG Fail(const std::string &what, int error)
{
    diagnostic = what + ": " + strerror(error);
    return (LONG)ErrorFromErrno(error);
}

// Creates the missing folders of path, owner-only.
static LONG MakeFolders(const std::string &folder)
{
    struct stat st;
    if (stat(folder.c_str(), &st) == 0) return ERROR_SUCCESS;
    if (errno != ENOENT) return Fail(folder, errno);
    LONG error = MakeFolders(Folder(folder));
    if (error != ERROR_SUCCESS) return error;
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return Fail(folder, errno);
    return ERROR_SUCCESS;
}

// Builds a new store beside path and links it into place, so that no process ever sees a
// half-made store, and one made meanwhile by another process is kept.
static LONG CreateStore(const std::string &path)
{
    std::string folder = Folder(path);
    LONG error = MakeFolders(folder);
    if (error != ERROR_SUCCESS) return error;
    std::string temporary = path + ".new-XXXXXX";
    int fd = mkstemp(&temporary[0]); // owner-only, 0600
    if (fd < 0) return Fail(temporary, errno);
    close(fd);

    sqlite3 *db = nullptr;
    int rc = sqlite3_open_v2(temporary.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_exec(db, kSchema, nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) {
        Statement software(db, "INSERT INTO key(parent, name, fold) VALUES(?1, ?2, ?3)");
        const char16_t name[] = u"Software";
        const char fold[] = {0, 's', 0, 'o', 0, 'f', 0, 't', 0, 'w', 0, 'a', 0, 'r', 0, 'e'};
        for (int root = 1; root <= 2 && rc == SQLITE_OK; root++) {
            software.BindInt(1, root);
            software.BindBytes(2, name, sizeof name - sizeof name[0]);
            software.BindBytes(3, fold, sizeof fold);
            rc = software.Step() == SQLITE_DONE ? SQLITE_OK : sqlite3_errcode(db);
        }
    }
    if (rc != SQLITE_OK) error = StoreError(db, rc);
    sqlite3_close(db);
    if (rc == SQLITE_OK && link(temporary.c_str(), path.c_str()) != 0 && errno != EEXIST)
        error = Fail(path, errno);
    unlink(temporary.c_str());
    if (error == ERROR_SUCCESS) {
        int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY);
        if (dir >= 0) {
            fsync(dir); // the new name survives a power cut
            close(dir);
        }
    }
    return error;
}

static uint32_t BigEndian(const unsigned char *bytes)
{
    return (uint32_t)bytes[0] << 24 | (uint32_t)bytes[1] << 16 | (uint32_t)bytes[2] << 8 | bytes[3];
}

// Reads the file's SQLite header itself, before SQLite touches the file: anything without our
// application id and layout version (garbage, an empty or cut file, another program's
// database) is refused unchanged, at the cost of one read instead of two parsed statements.
static LONG CheckStore(const std::string &path)
{
    unsigned char header[100];
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Fail(path, errno);
    ssize_t got = pread(fd, header, sizeof header, 0);
    close(fd);
    if (got != (ssize_t)sizeof header || memcmp(header, "SQLite format 3", 16) != 0 ||
        BigEndian(header + 68) != (uint32_t)kApplicationId) {
        diagnostic = path + ": not a registry store";
        return ERROR_BADDB;
    }
    // The version names the layout and the folding of names; another one cannot be read safely.
    if (BigEndian(header + 60) != (uint32_t)kVersion) {
        diagnostic = path + ": a registry store of another version";
        return ERROR_BADDB;
    }
    return ERROR_SUCCESS;
}

static sqlite3 *connection; // this process's, opened once
// Its statements, prepared once: parsing SQL is most of what a short run costs.
static std::vector<std::pair<std::string, sqlite3_stmt *>> prepared;

static void CloseStore()
{
    for (auto &entry : prepared)
        sqlite3_finalize(entry.second);
    prepared.clear();
    // Empty the log, unless another process is using the store: then it is theirs to fold back,
    // and waiting here would hold up the exit.
    sqlite3_busy_timeout(connection, 0);
    sqlite3_wal_checkpoint_v2(connection, "main", SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    sqlite3_close(connection);
    connection = nullptr;
}

sqlite3 *Store(LONG *error)
{
    if (connection) return connection;
    std::string path = StorePath();
    struct stat st;
    *error = ERROR_SUCCESS;
    if (stat(path.c_str(), &st) != 0) {
        if (errno != ENOENT) {
            *error = Fail(path, errno);
            return nullptr;
        }
        *error = CreateStore(path);
        if (*error != ERROR_SUCCESS) return nullptr;
    }
    if ((*error = CheckStore(path)) != ERROR_SUCCESS) return nullptr;
    // The host layer, like the programs, is single-threaded: SQLite's mutexes and memory
    // statistics are work for nothing. These fail harmlessly once SQLite is initialised.
    sqlite3_config(SQLITE_CONFIG_SINGLETHREAD);
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    sqlite3 *opened = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &opened, SQLITE_OPEN_READWRITE, nullptr);
    if (rc != SQLITE_OK) {
        *error = StoreError(opened, rc);
        sqlite3_close(opened);
        return nullptr;
    }
    sqlite3_busy_timeout(opened, kBusyMilliseconds);
    sqlite3_extended_result_codes(opened, 1);
    // The log and its index stay beside the store when the last connection leaves, so that the
    // store stays readable on a full or read-only volume, where they could not be made anew.
    int persist = 1;
    sqlite3_file_control(opened, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
    connection = opened;
    // Closed at exit: the last connection to leave folds the log back into the store. Left open,
    // the log outlives every run and the next one must read all of it to rebuild its index.
    atexit(CloseStore);
    return connection;
}

// Whether the store's folder is on a file system mounted read-only.
static bool ReadOnlyVolume(const std::string &path)
{
    struct statvfs vfs;
    return statvfs(Folder(path).c_str(), &vfs) == 0 && (vfs.f_flag & ST_RDONLY) != 0;
}

LONG StoreError(sqlite3 *db, int rc)
{
    std::string path = StorePath();
    int system_error = db ? sqlite3_system_errno(db) : 0;
    diagnostic = path + ": " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    switch (rc & 0xFF) {
    case SQLITE_OK:
    case SQLITE_ROW:
    case SQLITE_DONE:
        diagnostic.clear();
        return ERROR_SUCCESS;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
        return ERROR_BUSY;
    case SQLITE_FULL:
        return ERROR_DISK_FULL;
    case SQLITE_READONLY:
        return ReadOnlyVolume(path) ? ERROR_WRITE_PROTECT : ERROR_ACCESS_DENIED;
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
        return system_error == EACCES || system_error == EPERM ? ERROR_ACCESS_DENIED
                                                               : ERROR_CANTOPEN;
    case SQLITE_IOERR:
        return system_error == ENOSPC || system_error == EDQUOT ? ERROR_DISK_FULL
                                                                : ERROR_REGISTRY_IO_FAILED;
    default:
        return ERROR_REGISTRY_IO_FAILED;
    }
}

Statement::Statement(sqlite3 *db, const char *sql) : cached_(db == connection)
{
    if (cached_) {
        for (const auto &entry : prepared)
            if (entry.first == sql) {
                stmt_ = entry.second;
                return;
            }
    }
    if (sqlite3_prepare_v3(db, sql, -1, cached_ ? SQLITE_PREPARE_PERSISTENT : 0, &stmt_, nullptr) !=
        SQLITE_OK) {
        sqlite3_finalize(stmt_);
        stmt_ = nullptr;
    } else if (cached_) {
        prepared.emplace_back(sql, stmt_);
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
    if (!stmt_) return SQLITE_ERROR;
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
    if (!statement.ok()) return sqlite3_errcode(db);
    int rc = statement.Step();
    return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

Transaction::Transaction(sqlite3 *db, const char *begin) : db_(db)
{
    rc_ = Exec(db_, begin);
    open_ = rc_ == SQLITE_OK;
}

Transaction::~Transaction()
{
    if (open_) Exec(db_, "ROLLBACK");
}

int Transaction::Commit()
{
    int rc = Exec(db_, "COMMIT");
    if (rc == SQLITE_OK) open_ = false;
    return rc;
}

} // namespace host
