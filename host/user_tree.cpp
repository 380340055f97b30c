// The read of a user's tree below HKEY_USERS: the reader, which runs as the user, and root's
// strict parse of what it answers.
//
// The answer, in little-endian 32-bit numbers: "HKUT" and the store's layout version, then
// records, each a letter and its fields:
//   K parent name        a key, below the key numbered parent (0 is the root, then keys by
//                        their order in the answer, each after its parent)
//   V key name type data a value of the key numbered key
//   E code text          the reader failed, with the Windows code and the reason
//   Z                    the end
// where name, data and text are a count of bytes and the bytes.
#include "user_tree.h"
#include "hostlayer.h"
#include "layout.h"
#include "names.h"
#include "sqlite_errors.h"
#include "store.h"
#include "syscalls.h"
#include "trust.h"
#include "vfs.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <set>
#include <utility>
#include <vector>

namespace host
{

static const char kMagic[4] = {'H', 'K', 'U', 'T'};
// What a reader may use beyond what it had when it started: more is a store made to exhaust it.
static const rlim_t kReaderExtraBytes = 512u << 20;
static const size_t kMaxReasonBytes = 1024;

static double Now()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)now.tv_sec + (double)now.tv_nsec / 1e9;
}

// --- The reader, as the user ---

static void PutNumber(std::string *answer, uint32_t number)
{
    char bytes[4] = {(char)number, (char)(number >> 8), (char)(number >> 16), (char)(number >> 24)};
    answer->append(bytes, 4);
}

static void PutBytes(std::string *answer, const void *bytes, size_t size)
{
    PutNumber(answer, (uint32_t)size);
    if (size) answer->append((const char *)bytes, size);
}

static void PutFailure(std::string *answer, LONG code)
{
    const char *detail = GetLastErrorDetail();
    std::string reason = detail ? detail : "cannot be read";
    answer->push_back('E');
    PutNumber(answer, (uint32_t)code);
    PutBytes(answer, reason.data(),
             reason.size() < kMaxReasonBytes ? reason.size() : kMaxReasonBytes);
}

// Stops any statement that runs past the reader's time: the store's author chose what it holds.
static int PastDeadline(void *deadline)
{
    return Now() > *(double *)deadline;
}

// SQLite's defences for a file that someone else wrote, on the reader's connection: nothing of
// the file's schema runs (no view, trigger or function of its own), nothing is written, no value
// is larger than an answer may be, and no statement outlives the reader's time.
static int Defend(sqlite3 *db, double *deadline)
{
    sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_VIEW, 0, nullptr);
    sqlite3_limit(db, SQLITE_LIMIT_LENGTH, (int)kMaxTreeAnswerBytes);
    sqlite3_limit(db, SQLITE_LIMIT_SQL_LENGTH, 4096);
    sqlite3_limit(db, SQLITE_LIMIT_ATTACHED, 0);
    sqlite3_progress_handler(db, 1000, PastDeadline, deadline);
    return sqlite3_exec(db, "PRAGMA query_only=1", nullptr, nullptr, nullptr);
}

// The tree below the user's root, each key after its parent, within one read transaction.
static int Walk(sqlite3 *db, std::string *answer, std::string *why)
{
    std::vector<std::pair<int64_t, uint32_t>> keys = {{kCurrentUserId, 0}};
    std::set<int64_t> seen = {kCurrentUserId}; // a key made its own ancestor is not walked forever
    Statement values(db, "SELECT name, type, data FROM value WHERE key = ?1 ORDER BY fold");
    Statement children(db, "SELECT id, name FROM key WHERE parent = ?1 ORDER BY fold");
    int rc = SQLITE_OK;
    for (size_t next = 0; next < keys.size() && rc == SQLITE_OK; next++) {
        values.BindInt(1, keys[next].first);
        while ((rc = values.Step()) == SQLITE_ROW) {
            size_t name_size, data_size;
            const void *name = values.ColumnBytes(0, &name_size);
            answer->push_back('V');
            PutNumber(answer, keys[next].second);
            PutBytes(answer, name, name_size);
            PutNumber(answer, (uint32_t)values.ColumnInt(1));
            const void *data = values.ColumnBytes(2, &data_size);
            PutBytes(answer, data, data_size);
            // Value by value, so that no key's values take the reader past what root reads.
            if (answer->size() > kMaxTreeAnswerBytes) return SQLITE_TOOBIG;
        }
        if (rc != SQLITE_DONE) break;
        children.BindInt(1, keys[next].first);
        while ((rc = children.Step()) == SQLITE_ROW) {
            size_t name_size;
            const void *name = children.ColumnBytes(1, &name_size);
            answer->push_back('K');
            PutNumber(answer, keys[next].second);
            PutBytes(answer, name, name_size);
            if (!seen.insert(children.ColumnInt(0)).second) {
                *why = "not a registry store: a key lies below itself";
                return SQLITE_CORRUPT;
            }
            keys.push_back({children.ColumnInt(0), (uint32_t)keys.size()});
        }
        rc = rc == SQLITE_DONE ? SQLITE_OK : rc;
        if (answer->size() > kMaxTreeAnswerBytes) rc = SQLITE_TOOBIG;
    }
    return rc;
}

void AnswerWithTree(const std::string &path, std::string *answer)
{
    double deadline = Now() + kTreeAnswerSeconds;
    size_t start = answer->size();
    answer->append(kMagic, 4);
    StoreHeader header = {};
    LONG error = CheckExistingStore(path, "the user has no registry store", true, &header);
    PutNumber(answer, (uint32_t)header.version);
    if (error != ERROR_SUCCESS) return PutFailure(answer, error);
    // Opened as the user's own programs open it: writable when the user may write it, so that
    // SQLite can make the index the user's own next run would make.
    bool writable = system_calls.access(path.c_str(), W_OK) == 0;
    sqlite3 *db = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &db,
                             writable ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY, StoreVfs());
    if (rc == SQLITE_OK) SetUpConnection(db); // as the user's own runs set theirs up
    if (rc == SQLITE_OK) rc = Defend(db, &deadline);
    std::string why;
    if (rc == SQLITE_OK) rc = sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) rc = CheckLayout(db, &why);
    if (rc == SQLITE_OK) rc = Walk(db, answer, &why);
    if (rc != SQLITE_OK) {
        answer->resize(start + 8); // nothing of a tree that was not read whole
        if (rc == SQLITE_TOOBIG)
            error = (LONG)RecordError(ERROR_NOT_ENOUGH_MEMORY, path,
                                      "the user's tree is larger than root reads (" +
                                          std::to_string(kMaxTreeAnswerBytes >> 20) + " MiB)");
        else if (rc == SQLITE_INTERRUPT)
            error = (LONG)RecordError(ERROR_BUSY, path, "the user's store did not answer in time");
        else if (!why.empty())
            error = (LONG)RecordError(ERROR_BADDB, path, why);
        else
            error = RecordSqliteFailure(db, rc, path, "cannot read the user's tree");
        PutFailure(answer, error);
    } else {
        answer->push_back('Z');
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
}

// Becomes the user for good: their groups, group and user ids, every one of them, so that
// nothing of root's rights is left to take back; and gives up being traced or core-dumped.
static bool BecomeUser(const TreeOwner &owner)
{
    if (initgroups(owner.name.c_str(), owner.gid) != 0 && setgroups(1, &owner.gid) != 0)
        return false;
    if (setresgid(owner.gid, owner.gid, owner.gid) != 0) return false;
    if (setresuid(owner.uid, owner.uid, owner.uid) != 0) return false;
    uid_t real, effective, saved;
    if (getresuid(&real, &effective, &saved) != 0 || real != owner.uid || effective != owner.uid ||
        saved != owner.uid)
        return false;
    if (owner.uid != 0 && setuid(0) == 0) return false;
    prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    return true;
}

// The reader's limits: CPU time, and address space beyond what it has now.
static void Limit()
{
    struct rlimit cpu = {(rlim_t)kTreeAnswerSeconds, (rlim_t)kTreeAnswerSeconds + 1};
    setrlimit(RLIMIT_CPU, &cpu);
    struct rlimit none = {0, 0};
    setrlimit(RLIMIT_CORE, &none);
    unsigned long pages = 0;
    FILE *statm = fopen("/proc/self/statm", "r");
    if (statm && fscanf(statm, "%lu", &pages) == 1) {
        struct rlimit space;
        space.rlim_cur = space.rlim_max =
            (rlim_t)pages * (rlim_t)sysconf(_SC_PAGESIZE) + kReaderExtraBytes;
        setrlimit(RLIMIT_AS, &space);
    }
    if (statm) fclose(statm);
    alarm(kTreeAnswerSeconds + 1);
}

static bool WriteAll(int fd, const std::string &bytes)
{
    for (size_t done = 0; done < bytes.size();) {
        ssize_t wrote = write(fd, bytes.data() + done, bytes.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return false;
        done += (size_t)wrote;
    }
    return true;
}

// The child: nothing of root's open in it but the pipe, then the user, then the answer.
[[noreturn]] static void ServeAsUser(const TreeOwner &owner, int pipe_fd)
{
    int fd = dup2(pipe_fd, 3) == 3 ? 3 : -1;
    if (fd < 0) _exit(2);
    close_range(4, ~0U, 0);
    int null = open("/dev/null", O_RDWR);
    for (int standard = 0; standard < 3; standard++)
        dup2(null, standard);
    if (null > 3) close(null);
    signal(SIGPIPE, SIG_DFL);
    std::string answer;
    if (!BecomeUser(owner)) {
        answer.append(kMagic, 4);
        PutNumber(&answer, 0);
        RecordErrno(owner.store, "become the user", errno ? errno : EPERM);
        PutFailure(&answer, ERROR_ACCESS_DENIED);
    } else {
        Limit();
        AnswerWithTree(owner.store, &answer);
    }
    _exit(WriteAll(fd, answer) ? 0 : 2);
}

// Reads the child's answer until it ends, is over the bound, or the time runs out; the child
// is killed in the last two cases.
static LONG Receive(int fd, pid_t child, const std::string &path, std::string *answer)
{
    double deadline = Now() + kTreeAnswerSeconds;
    char buffer[65536];
    for (;;) {
        double left = deadline - Now();
        struct pollfd wait = {fd, POLLIN, 0};
        int ready = left > 0 ? poll(&wait, 1, (int)(left * 1000) + 1) : 0;
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) {
            kill(child, SIGKILL);
            return (LONG)RecordError(ERROR_BUSY, path,
                                     "the user's store did not answer within " +
                                         std::to_string(kTreeAnswerSeconds) + " seconds");
        }
        ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return ERROR_SUCCESS;
        answer->append(buffer, (size_t)got);
        if (answer->size() > kMaxTreeAnswerBytes + kMaxReasonBytes + 16) {
            kill(child, SIGKILL);
            return (LONG)RecordError(ERROR_BADDB, path, "the user's store answered too much");
        }
    }
}

static LONG ReadAsUser(const TreeOwner &owner, std::string *answer)
{
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return (LONG)RecordErrno(owner.store, "pipe", errno);
    fflush(nullptr); // nothing buffered is written twice
    pid_t child = fork();
    if (child < 0) {
        int error = errno;
        close(ends[0]);
        close(ends[1]);
        return (LONG)RecordErrno(owner.store, "fork", error);
    }
    if (child == 0) ServeAsUser(owner, ends[1]);
    close(ends[1]);
    LONG error = Receive(ends[0], child, owner.store, answer);
    close(ends[0]);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (error == ERROR_SUCCESS && WIFSIGNALED(status))
        error = (LONG)RecordError(ERROR_BUSY, owner.store,
                                  std::string("the user's store did not answer: its reader was "
                                              "stopped by ") +
                                      strsignal(WTERMSIG(status)));
    return error;
}

// --- Root's parse ---

// The answer as it is read: every read checked against what is left.
struct Reader {
    const std::string &bytes;
    size_t at;
    bool Number(uint32_t *number)
    {
        if (bytes.size() - at < 4) return false;
        const unsigned char *b = (const unsigned char *)bytes.data() + at;
        *number =
            (uint32_t)b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 | (uint32_t)b[3] << 24;
        at += 4;
        return true;
    }
    bool Bytes(size_t most, const char **start, size_t *size)
    {
        uint32_t count;
        if (!Number(&count) || count > most || bytes.size() - at < count) return false;
        *start = bytes.data() + at;
        *size = count;
        at += count;
        return true;
    }
};

// A name: whole UTF-16 units, at most most of them, and for a key at least one.
static bool NameFits(size_t size, size_t most, bool key)
{
    return size % 2 == 0 && size / 2 <= most && (!key || size > 0);
}

// The reader's reason, as one line of printable text.
static std::string Printable(const char *text, size_t size)
{
    std::string line(text, size);
    for (char &c : line)
        if ((unsigned char)c < 0x20 || c == 0x7F) c = '?';
    return line;
}

static std::string FoldAs(int version, const char *bytes, size_t size)
{
    std::u16string name(size / 2, u'\0');
    if (size) memcpy(&name[0], bytes, size);
    return version == 1 ? FoldOfLayout1(name.data(), name.size()) : Fold(name.data(), name.size());
}

static LONG Malformed(const std::string &path, const char *why)
{
    return (LONG)RecordError(ERROR_BADDB, path, std::string("the user's store answered ") + why);
}

// Fills copy from the records after the header: ERROR_SUCCESS at the end record.
static LONG Fill(sqlite3 *copy, Reader *in, int version, const std::string &path)
{
    std::vector<int64_t> ids = {kCurrentUserId};
    Statement key(copy, "INSERT INTO key(parent, name, fold) VALUES(?1, ?2, ?3)");
    Statement value(copy,
                    "INSERT INTO value(key, fold, name, type, data) VALUES(?1, ?2, ?3, ?4, ?5)");
    for (;;) {
        if (in->at >= in->bytes.size()) return Malformed(path, "a tree without its end");
        char record = in->bytes[in->at++];
        uint32_t owner, type, code;
        const char *name, *data;
        size_t name_size, data_size;
        if (record == 'Z')
            return in->at == in->bytes.size() ? ERROR_SUCCESS
                                              : Malformed(path, "more after the tree's end");
        if (record == 'E') {
            if (!in->Number(&code) || code == 0 || !in->Bytes(kMaxReasonBytes, &name, &name_size) ||
                in->at != in->bytes.size())
                return Malformed(path, "a failure out of form");
            // The reason names the store as the reader opened it; root names it by its path.
            std::string reason = Printable(name, name_size);
            if (reason.compare(0, path.size() + 2, path + ": ") == 0)
                reason.erase(0, path.size() + 2);
            return (LONG)RecordError(code, path, reason);
        }
        if (record == 'K') {
            if (!in->Number(&owner) || owner >= ids.size() ||
                !in->Bytes(2 * kMaxKeyNameChars, &name, &name_size) ||
                !NameFits(name_size, kMaxKeyNameChars, true))
                return Malformed(path, "a key out of form");
            std::string fold = FoldAs(version, name, name_size);
            key.BindInt(1, ids[owner]);
            key.BindBytes(2, name, name_size);
            key.BindBytes(3, fold.data(), fold.size());
            if (key.Step() != SQLITE_DONE) return Malformed(path, "two keys of one name");
            ids.push_back(sqlite3_last_insert_rowid(copy));
        } else if (record == 'V') {
            if (!in->Number(&owner) || owner >= ids.size() ||
                !in->Bytes(2 * kMaxValueNameChars, &name, &name_size) ||
                !NameFits(name_size, kMaxValueNameChars, false) || !in->Number(&type) ||
                !in->Bytes(kMaxTreeAnswerBytes, &data, &data_size))
                return Malformed(path, "a value out of form");
            std::string fold = FoldAs(version, name, name_size);
            value.BindInt(1, ids[owner]);
            value.BindBytes(2, fold.data(), fold.size());
            value.BindBytes(3, name, name_size);
            value.BindInt(4, type);
            value.BindBytes(5, data, data_size);
            if (value.Step() != SQLITE_DONE) return Malformed(path, "two values of one name");
        } else {
            return Malformed(path, "a record of no known kind");
        }
    }
}

LONG ParseTreeAnswer(const std::string &answer, const std::string &path, sqlite3 **copy,
                     int *version)
{
    *copy = nullptr;
    Reader in = {answer, 4};
    uint32_t layout = 0;
    if (answer.size() < 8 || memcmp(answer.data(), kMagic, 4) != 0 || !in.Number(&layout))
        return Malformed(path, "nothing of its form");
    bool failed = answer.size() > 8 && answer[8] == 'E';
    if (!failed && (layout < (uint32_t)kOldestLayoutVersion || layout > (uint32_t)kLayoutVersion))
        return Malformed(path, "a layout version this version does not know");
    sqlite3 *db = nullptr;
    int rc = sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) rc = CreateEmptyLayout(db);
    LONG error = rc == SQLITE_OK ? ERROR_SUCCESS
                                 : RecordSqliteFailure(db, rc, path, "cannot copy the user's tree");
    if (error == ERROR_SUCCESS) error = Fill(db, &in, (int)layout, path);
    if (error == ERROR_SUCCESS && (rc = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr)))
        error = RecordSqliteFailure(db, rc, path, "cannot copy the user's tree");
    if (error != ERROR_SUCCESS) {
        sqlite3_close(db);
        return error;
    }
    *copy = db;
    *version = (int)layout;
    return ERROR_SUCCESS;
}

LONG CopyUserTree(const TreeOwner &owner, sqlite3 **copy, int *version)
{
    std::string answer;
    LONG error = ERROR_SUCCESS;
    if (owner.uid == system_calls.geteuid())
        AnswerWithTree(owner.store, &answer);
    else
        error = ReadAsUser(owner, &answer);
    return error == ERROR_SUCCESS ? ParseTreeAnswer(answer, owner.store, copy, version) : error;
}

} // namespace host
