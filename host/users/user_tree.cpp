// The read of a user's tree below HKEY_USERS: the reader, which runs as the user, and root's
// strict parse of what it answers into its copy.
//
// An answer, in little-endian 32-bit numbers: "HKUT" and the store's layout version, then
// records, each a letter and its fields:
//   K parent name        a key, below the key numbered parent (0 is the user's root, then keys
//                        by their order in the answer, each after its parent)
//   V key name type data a value of the key numbered key
//   E code text          the reader failed, with the Windows code and the reason
//   Z                    the end
// where name, data and text are a count of bytes and the bytes. The first keys are those of the
// question's path, in order; an answer that ends before the last of them says that the next is
// not there. What the question asked of the last key follows.
#include "user_tree.h"
#include "errors.h"
#include "layout.h"
#include "names.h"
#include "sqlite_errors.h"
#include "store.h"
#include "syscalls.h"
#include "trust.h"
#include "vfs.h"

#include <errno.h>
#include <fcntl.h>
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

static const uint64_t kTreeAnswerNanoseconds = (uint64_t)kTreeAnswerSeconds * 1000000000u;

static std::string FoldAs(int version, const char *bytes, size_t size)
{
    std::u16string name(size / 2, u'\0');
    if (size) memcpy(&name[0], bytes, size);
    return version == 1 ? FoldOfLayout1(name.data(), name.size()) : Fold(name.data(), name.size());
}

static std::string FoldAs(int version, const std::u16string &name)
{
    return FoldAs(version, (const char *)name.data(), name.size() * 2);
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

static void PutKey(std::string *answer, uint32_t parent, const void *name, size_t size)
{
    answer->push_back('K');
    PutNumber(answer, parent);
    PutBytes(answer, name, size);
}

int (*reader_schema_check)(sqlite3 *db, std::string *why) = CheckLayout;

// Stops any statement that runs past the reader's time: the store's author chose what it holds.
static int PastDeadline(void *deadline)
{
    return Now() > *(const uint64_t *)deadline;
}

// SQLite's defences for a file that someone else wrote, on the reader's connection: nothing of
// the file's schema runs (no view, trigger or function of its own), nothing is written, no value
// is larger than an answer may be, and no statement outlives the reader's time.
static int Defend(sqlite3 *db, uint64_t *deadline)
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

// The keys of path, each as the key numbered before it holds it; *found says whether the last
// was there, *at is the last found.
static int AnswerPath(sqlite3 *db, int version, const std::vector<std::u16string> &path,
                      std::string *answer, int64_t *at, bool *found)
{
    *at = kCurrentUserId;
    *found = true;
    for (size_t i = 0; i < path.size(); i++) {
        Statement child(db, "SELECT id, name FROM key WHERE parent = ?1 AND fold = ?2");
        std::string fold = FoldAs(version, path[i]);
        child.BindInt(1, *at);
        child.BindBytes(2, fold.data(), fold.size());
        int rc = child.Step();
        if (rc == SQLITE_DONE) {
            *found = false;
            return SQLITE_OK;
        }
        if (rc != SQLITE_ROW) return rc;
        size_t size;
        const void *name = child.ColumnBytes(1, &size);
        PutKey(answer, (uint32_t)i, name, size);
        *at = child.ColumnInt(0);
    }
    return SQLITE_OK;
}

// The values of the key numbered number (id in the store), value by value, so that no key's
// values take the reader past what root reads; only the one named when name is given.
static int AnswerValues(sqlite3 *db, int64_t id, uint32_t number, const std::string *fold,
                        std::string *answer)
{
    Statement all(db, "SELECT name, type, data FROM value WHERE key = ?1 ORDER BY fold");
    Statement one(db, "SELECT name, type, data FROM value WHERE key = ?1 AND fold = ?2");
    Statement &values = fold ? one : all;
    values.BindInt(1, id);
    if (fold) values.BindBytes(2, fold->data(), fold->size());
    int rc;
    while ((rc = values.Step()) == SQLITE_ROW) {
        size_t name_size, data_size;
        const void *name = values.ColumnBytes(0, &name_size);
        answer->push_back('V');
        PutNumber(answer, number);
        PutBytes(answer, name, name_size);
        PutNumber(answer, (uint32_t)values.ColumnInt(1));
        const void *data = values.ColumnBytes(2, &data_size);
        PutBytes(answer, data, data_size);
        if (answer->size() > kMaxTreeAnswerBytes) return SQLITE_TOOBIG;
    }
    return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

// The key numbered number (id in the store, depth levels below the root), its values and its
// subkeys' names, and with below everything under it, each key after its parent.
static int AnswerBelow(sqlite3 *db, int64_t id, uint32_t number, size_t depth, bool below,
                       std::string *answer, std::string *why)
{
    struct Queued {
        int64_t id;
        uint32_t number;
        size_t depth;
    };
    std::vector<Queued> keys = {{id, number, depth}};
    std::set<int64_t> seen = {id}; // a key made its own ancestor is not walked forever
    uint32_t numbered = number + 1;
    Statement children(db, "SELECT id, name FROM key WHERE parent = ?1 ORDER BY fold");
    int rc = SQLITE_OK;
    for (size_t next = 0; next < keys.size() && rc == SQLITE_OK; next++) {
        Queued key = keys[next];
        if ((rc = AnswerValues(db, key.id, key.number, nullptr, answer)) != SQLITE_OK) break;
        children.BindInt(1, key.id);
        while ((rc = children.Step()) == SQLITE_ROW) {
            size_t name_size;
            const void *name = children.ColumnBytes(1, &name_size);
            PutKey(answer, key.number, name, name_size);
            if (!seen.insert(children.ColumnInt(0)).second) {
                *why = "not a registry store: a key lies below itself";
                return SQLITE_CORRUPT;
            }
            if (key.depth + 1 > kMaxKeyDepth) {
                *why = "not a registry store: a key deeper than the registry's " +
                       std::to_string(kMaxKeyDepth) + " levels";
                return SQLITE_CORRUPT;
            }
            if (below) keys.push_back({children.ColumnInt(0), numbered, key.depth + 1});
            numbered++;
        }
        rc = rc == SQLITE_DONE ? SQLITE_OK : rc;
        if (answer->size() > kMaxTreeAnswerBytes) rc = SQLITE_TOOBIG;
    }
    return rc;
}

// What question asks, from db's open read transaction.
static int AnswerFrom(sqlite3 *db, int version, const TreeQuestion &question, std::string *answer,
                      std::string *why)
{
    int64_t at;
    bool found;
    int rc = AnswerPath(db, version, question.path, answer, &at, &found);
    if (rc != SQLITE_OK || !found) return rc;
    uint32_t number = (uint32_t)question.path.size();
    if (question.scope == kTreeValue) {
        std::string fold = FoldAs(version, question.value);
        return AnswerValues(db, at, number, &fold, answer);
    }
    if (question.scope == kTreePath) return SQLITE_OK;
    return AnswerBelow(db, at, number, question.path.size(), question.scope == kTreeSubtree, answer,
                       why);
}

void AnswerQuestion(const std::string &path, const TreeQuestion &question, std::string *answer)
{
    uint64_t deadline = Now() + kTreeAnswerNanoseconds;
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
    if (rc == SQLITE_OK) rc = reader_schema_check(db, &why);
    if (rc == SQLITE_OK) rc = AnswerFrom(db, header.version, question, answer, &why);
    if (rc != SQLITE_OK) {
        answer->resize(start + 8); // nothing of an answer that was not read whole
        if (rc == SQLITE_TOOBIG)
            error = (LONG)RecordError(ERROR_NOT_ENOUGH_MEMORY, path,
                                      "what was asked of the user's tree is larger than root "
                                      "reads at once (" +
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
    const SystemCalls &call = system_calls;
    if (call.initgroups(owner.name.c_str(), owner.gid) != 0 && call.setgroups(1, &owner.gid) != 0)
        return false;
    if (call.setresgid(owner.gid, owner.gid, owner.gid) != 0) return false;
    if (call.setresuid(owner.uid, owner.uid, owner.uid) != 0) return false;
    uid_t real, effective, saved;
    if (call.getresuid(&real, &effective, &saved) != 0 || real != owner.uid ||
        effective != owner.uid || saved != owner.uid)
        return false;
    if (owner.uid != 0 && call.setuid(0) == 0) return false;
    return call.prctl(PR_SET_NO_NEW_PRIVS, 1) == 0 && call.prctl(PR_SET_DUMPABLE, 0) == 0;
}

// The reader's limits: CPU time, and address space beyond what it has now. False when one could
// not be set.
static bool Limit()
{
    struct rlimit cpu = {(rlim_t)kTreeAnswerSeconds, (rlim_t)kTreeAnswerSeconds + 1};
    struct rlimit none = {0, 0};
    if (system_calls.setrlimit(RLIMIT_CPU, &cpu) != 0 ||
        system_calls.setrlimit(RLIMIT_CORE, &none) != 0)
        return false;
    unsigned long pages = 0;
    FILE *statm = fopen("/proc/self/statm", "r");
    bool read = statm && fscanf(statm, "%lu", &pages) == 1;
    if (statm) fclose(statm);
    if (!read) return false;
    struct rlimit space;
    space.rlim_cur = space.rlim_max =
        (rlim_t)pages * (rlim_t)sysconf(_SC_PAGESIZE) + kReaderExtraBytes;
    if (system_calls.setrlimit(RLIMIT_AS, &space) != 0) return false;
    system_calls.alarm(kTreeAnswerSeconds + 1);
    return true;
}

// The child: nothing of root's open in it but the pipe, then what serve answers.
[[noreturn]] static void Serve(int pipe_fd, void (*serve)(const void *, std::string *),
                               const void *context)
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
    serve(context, &answer);
    _exit(WriteWhole(fd, answer.data(), answer.size(), -1) == 0 ? 0 : 2);
}

// Whether the child ended within kReaderEndMilliseconds; *status is how. A child that does not
// (one held in the kernel by its user's own file system) is left behind: its user's problem.
static bool Reap(pid_t child, int *status)
{
    for (int waited = 0; waited <= kReaderEndMilliseconds; waited += 10) {
        pid_t got = system_calls.waitpid(child, status, WNOHANG);
        if (got == child) return true;
        if (got < 0 && errno != EINTR) return false;
        Pause(10);
    }
    return false;
}

// Reads the child's answer until it ends, is over the bound, or the time runs out; the child
// is killed in the last two cases.
static LONG Receive(int fd, pid_t child, const std::string &what, std::string *answer)
{
    uint64_t deadline = Now() + kTreeAnswerNanoseconds;
    char buffer[65536];
    for (;;) {
        uint64_t now = Now();
        struct pollfd wait = {fd, POLLIN, 0};
        int left = now < deadline ? (int)((deadline - now) / 1000000u) + 1 : 0;
        int ready = left > 0 ? system_calls.poll(&wait, 1, left) : 0;
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) {
            system_calls.kill(child, SIGKILL);
            return (LONG)RecordError(ERROR_BUSY, what,
                                     "did not answer within " + std::to_string(kTreeAnswerSeconds) +
                                         " seconds");
        }
        ssize_t got = system_calls.read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            system_calls.kill(child, SIGKILL);
            return (LONG)RecordErrno(what, "read", errno);
        }
        if (got == 0) return ERROR_SUCCESS;
        answer->append(buffer, (size_t)got);
        if (answer->size() > kMaxTreeAnswerBytes + kMaxReasonBytes + 16) {
            system_calls.kill(child, SIGKILL);
            return (LONG)RecordError(ERROR_BADDB, what, "answered more than root reads");
        }
    }
}

LONG AnswerInChild(const std::string &what, void (*serve)(const void *, std::string *),
                   const void *context, std::string *answer)
{
    int ends[2];
    if (system_calls.pipe2(ends, O_CLOEXEC) != 0) return (LONG)RecordErrno(what, "pipe", errno);
    fflush(nullptr); // nothing buffered is written twice
    pid_t child = system_calls.fork();
    if (child < 0) {
        int error = errno;
        close(ends[0]);
        close(ends[1]);
        return (LONG)RecordErrno(what, "fork", error);
    }
    if (child == 0) Serve(ends[1], serve, context);
    close(ends[1]);
    LONG error = Receive(ends[0], child, what, answer);
    close(ends[0]);
    int status = 0;
    bool ended = Reap(child, &status);
    if (error == ERROR_SUCCESS && ended && WIFSIGNALED(status))
        error = (LONG)RecordError(ERROR_BUSY, what,
                                  std::string("did not answer: it was stopped by ") +
                                      strsignal(WTERMSIG(status)));
    return error;
}

struct ReaderContext {
    const TreeOwner *owner;
    const TreeQuestion *question;
};

// The reader, in the child: the user, then the answer.
static void ServeAsUser(const void *context, std::string *answer)
{
    const ReaderContext *reader = (const ReaderContext *)context;
    if (!BecomeUser(*reader->owner) || !Limit()) {
        answer->append(kMagic, 4);
        PutNumber(answer, 0);
        RecordErrno(reader->owner->store, "become the user", errno ? errno : EPERM);
        PutFailure(answer, ERROR_ACCESS_DENIED);
        return;
    }
    AnswerQuestion(reader->owner->store, *reader->question, answer);
}

// The users whose reader did not answer in this run, with what root was told.
static std::vector<std::pair<uid_t, std::string>> stalled;

void ForgetStalledReaders()
{
    stalled.clear();
}

static LONG ReadAsUser(const TreeOwner &owner, const TreeQuestion &question, std::string *answer)
{
    for (const auto &reader : stalled)
        if (reader.first == owner.uid)
            return (LONG)RecordError(ERROR_BUSY, owner.store, reader.second);
    ReaderContext context = {&owner, &question};
    LONG error = AnswerInChild(owner.store + ": the user's store", ServeAsUser, &context, answer);
    if (error == ERROR_BUSY) {
        // Asked again, a store that held its reader holds the next: its user is told once.
        std::string detail = GetLastErrorDetail();
        stalled.push_back({owner.uid, detail.substr(owner.store.size() + 2)});
    }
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

// A name: whole UTF-16 units, at most most of them; for a key at least one, and no backslash,
// which no key name of the registry holds.
static bool NameFits(const char *name, size_t size, size_t most, bool key)
{
    if (size % 2 != 0 || size / 2 > most || (key && size == 0)) return false;
    for (size_t i = 0; key && i < size; i += 2)
        if (name[i] == '\\' && name[i + 1] == 0) return false;
    return true;
}

static LONG Malformed(const std::string &path, const std::string &why)
{
    return (LONG)RecordError(ERROR_BADDB, path, "the user's store answered " + why);
}

// The copy's tables of what has been read: each key read whole, with the TreeScope it was read
// to, and each value asked on its own, there or not.
static const char kReadTables[] =
    "CREATE TABLE whole(key INTEGER PRIMARY KEY, scope INTEGER);"
    "CREATE TABLE asked(key INTEGER, fold BLOB, PRIMARY KEY(key, fold))";

LONG NewTreeCopy(const std::string &path, sqlite3 **copy)
{
    sqlite3 *db = nullptr;
    int rc = sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) rc = CreateEmptyLayout(db);
    if (rc == SQLITE_OK) rc = sqlite3_exec(db, kReadTables, nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
        LONG error = RecordSqliteFailure(db, rc, path, "cannot copy the user's tree");
        sqlite3_close(db);
        return error;
    }
    *copy = db;
    return ERROR_SUCCESS;
}

bool TreeCopyHas(sqlite3 *copy, int64_t key, TreeScope scope)
{
    Statement whole(copy, "SELECT scope FROM whole WHERE key = ?1");
    whole.BindInt(1, key);
    return whole.Step() == SQLITE_ROW && whole.ColumnInt(0) >= scope;
}

// What the records after the header are merged into: the copy's ids of the answer's keys by
// number, their depths, and how far the question's path has come.
struct Merge {
    sqlite3 *copy;
    const TreeQuestion &question;
    int version;
    const std::string &path;
    std::vector<int64_t> ids;
    std::vector<size_t> depths;
    std::set<int64_t> named; // keys of the copy this answer has named
    int values = 0;          // the values given
    size_t Target() const { return question.path.size(); }
    bool PathDone() const { return ids.size() > Target(); }
};

// The answer's key below the key numbered owner, in the copy: found or made.
static LONG MergeKey(Merge *m, uint32_t owner, const char *name, size_t size)
{
    if (owner >= m->ids.size() || !NameFits(name, size, kMaxKeyNameChars, true))
        return Malformed(m->path, "a key out of form");
    if (m->depths[owner] + 1 > kMaxKeyDepth)
        return Malformed(m->path, "a key deeper than the registry's " +
                                      std::to_string(kMaxKeyDepth) + " levels");
    std::string fold = FoldAs(m->version, name, size);
    if (!m->PathDone()) {
        // The path's keys: each below the one before, and the one asked for.
        if (owner != m->ids.size() - 1 || fold != FoldAs(m->version, m->question.path[owner]))
            return Malformed(m->path, "a key that was not asked for");
    } else if (m->question.scope < kTreeKey ||
               (m->question.scope == kTreeKey ? owner != m->Target() : owner < m->Target())) {
        return Malformed(m->path, "a key that was not asked for");
    }
    Statement find(m->copy, "SELECT id FROM key WHERE parent = ?1 AND fold = ?2");
    find.BindInt(1, m->ids[owner]);
    find.BindBytes(2, fold.data(), fold.size());
    int rc = find.Step();
    int64_t id;
    if (rc == SQLITE_ROW) {
        id = find.ColumnInt(0);
    } else {
        Statement key(m->copy, "INSERT INTO key(parent, name, fold) VALUES(?1, ?2, ?3)");
        key.BindInt(1, m->ids[owner]);
        key.BindBytes(2, name, size);
        key.BindBytes(3, fold.data(), fold.size());
        if (key.Step() != SQLITE_DONE)
            return RecordSqliteFailure(m->copy, SQLITE_ERROR, m->path,
                                       "cannot copy the user's tree");
        id = sqlite3_last_insert_rowid(m->copy);
    }
    if (!m->named.insert(id).second) return Malformed(m->path, "two keys of one name");
    m->ids.push_back(id);
    m->depths.push_back(m->depths[owner] + 1);
    return ERROR_SUCCESS;
}

// Forgets the values the copy holds of the key numbered number, which the answer gives anew.
static void ForgetValues(Merge *m, size_t number)
{
    Statement forget(m->copy, "DELETE FROM value WHERE key = ?1");
    forget.BindInt(1, m->ids[number]);
    forget.Step();
}

static LONG MergeValue(Merge *m, uint32_t owner, const char *name, size_t name_size, uint32_t type,
                       const char *data, size_t data_size)
{
    if (owner >= m->ids.size() || !NameFits(name, name_size, kMaxValueNameChars, false))
        return Malformed(m->path, "a value out of form");
    std::string fold = FoldAs(m->version, name, name_size);
    TreeScope scope = m->question.scope;
    if (!m->PathDone() || scope == kTreePath ||
        (scope <= kTreeKey ? owner != m->Target() : owner < m->Target()) ||
        (scope == kTreeValue && (m->values > 0 || fold != FoldAs(m->version, m->question.value))))
        return Malformed(m->path, "a value that was not asked for");
    if (scope == kTreeValue) {
        Statement forget(m->copy, "DELETE FROM value WHERE key = ?1 AND fold = ?2");
        forget.BindInt(1, m->ids[owner]);
        forget.BindBytes(2, fold.data(), fold.size());
        forget.Step();
    }
    Statement value(m->copy,
                    "INSERT INTO value(key, fold, name, type, data) VALUES(?1, ?2, ?3, ?4, ?5)");
    value.BindInt(1, m->ids[owner]);
    value.BindBytes(2, fold.data(), fold.size());
    value.BindBytes(3, name, name_size);
    value.BindInt(4, type);
    value.BindBytes(5, data, data_size);
    if (value.Step() != SQLITE_DONE) return Malformed(m->path, "two values of one name");
    m->values++;
    return ERROR_SUCCESS;
}

// Marks what the answer gave whole: the key asked for, and with a subtree every key below it;
// or the one value asked for.
static void MarkWhole(Merge *m)
{
    TreeScope scope = m->question.scope;
    if (scope == kTreeValue) {
        std::string fold = FoldAs(m->version, m->question.value);
        Statement asked(m->copy, "INSERT OR IGNORE INTO asked(key, fold) VALUES(?1, ?2)");
        asked.BindInt(1, m->ids[m->Target()]);
        asked.BindBytes(2, fold.data(), fold.size());
        asked.Step();
    }
    if (scope < kTreeKey) return;
    Statement mark(m->copy, "INSERT OR REPLACE INTO whole(key, scope) VALUES(?1, ?2)");
    size_t last = scope == kTreeSubtree ? m->ids.size() : m->Target() + 1;
    for (size_t number = m->Target(); number < last; number++) {
        mark.BindInt(1, m->ids[number]);
        mark.BindInt(2, scope);
        mark.Step();
    }
}

// One record of the answer, after the path: its key's values, when it is one the answer gives
// whole, are forgotten first.
static LONG MergeRecord(Merge *m, Reader *in, char record)
{
    uint32_t owner, type;
    const char *name, *data;
    size_t name_size, data_size;
    if (record == 'K') {
        if (!in->Number(&owner) || !in->Bytes(2 * kMaxKeyNameChars, &name, &name_size))
            return Malformed(m->path, "a key out of form");
        bool was_path = !m->PathDone();
        LONG error = MergeKey(m, owner, name, name_size);
        if (error != ERROR_SUCCESS) return error;
        if ((was_path && m->PathDone() && m->question.scope >= kTreeKey) ||
            (!was_path && m->question.scope == kTreeSubtree))
            ForgetValues(m, m->ids.size() - 1);
        return ERROR_SUCCESS;
    }
    if (record == 'V') {
        if (!in->Number(&owner) || !in->Bytes(2 * kMaxValueNameChars, &name, &name_size) ||
            !in->Number(&type) || !in->Bytes(kMaxTreeAnswerBytes, &data, &data_size))
            return Malformed(m->path, "a value out of form");
        return MergeValue(m, owner, name, name_size, type, data, data_size);
    }
    return Malformed(m->path, "a record of no known kind");
}

// The records after the header, up to the end record: ERROR_SUCCESS, or ERROR_FILE_NOT_FOUND
// when the path ended before its last key.
static LONG MergeRecords(Merge *m, Reader *in)
{
    if (m->Target() == 0 && m->question.scope >= kTreeKey) ForgetValues(m, 0);
    for (;;) {
        if (in->at >= in->bytes.size()) return Malformed(m->path, "an answer without its end");
        char record = in->bytes[in->at++];
        if (record == 'Z') {
            if (in->at != in->bytes.size())
                return Malformed(m->path, "more after the answer's end");
            if (!m->PathDone()) return ERROR_FILE_NOT_FOUND;
            MarkWhole(m);
            return ERROR_SUCCESS;
        }
        if (record == 'E') {
            uint32_t code;
            const char *text;
            size_t size;
            if (!in->Number(&code) || code == 0 || !in->Bytes(kMaxReasonBytes, &text, &size) ||
                in->at != in->bytes.size())
                return Malformed(m->path, "a failure out of form");
            // The reason names the store as the reader opened it; root names it by its path.
            std::string reason(text, size);
            if (reason.compare(0, m->path.size() + 2, m->path + ": ") == 0)
                reason.erase(0, m->path.size() + 2);
            return (LONG)RecordError(code, m->path, reason);
        }
        LONG error = MergeRecord(m, in, record);
        if (error != ERROR_SUCCESS) return error;
    }
}

LONG MergeTreeAnswer(const std::string &answer, const std::string &path,
                     const TreeQuestion &question, sqlite3 *copy, int *version)
{
    Reader in = {answer, 4};
    uint32_t layout = 0;
    if (answer.size() < 8 || memcmp(answer.data(), kMagic, 4) != 0 || !in.Number(&layout))
        return Malformed(path, "nothing of its form");
    bool failed = answer.size() > 8 && answer[8] == 'E';
    if (!failed && (layout < (uint32_t)kOldestLayoutVersion || layout > (uint32_t)kLayoutVersion))
        return Malformed(path, "a layout version this version does not know");
    if (!failed && *version && (int)layout != *version)
        return (LONG)RecordError(ERROR_BUSY, path,
                                 "the user's store changed its layout while root read it");
    if (question.path.size() > kMaxKeyDepth) return ERROR_FILE_NOT_FOUND;
    Merge merge = {copy, question, (int)layout, path, {kCurrentUserId}, {0}, {}, 0};
    int rc = sqlite3_exec(copy, "SAVEPOINT answer", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return RecordSqliteFailure(copy, rc, path, "cannot copy the user's tree");
    LONG error = MergeRecords(&merge, &in);
    // A refused answer leaves nothing of itself; a key not found leaves the path's keys found.
    bool kept = !failed && (error == ERROR_SUCCESS || error == ERROR_FILE_NOT_FOUND);
    if (!kept) sqlite3_exec(copy, "ROLLBACK TO answer", nullptr, nullptr, nullptr);
    sqlite3_exec(copy, "RELEASE answer", nullptr, nullptr, nullptr);
    if (kept) *version = (int)layout;
    return error;
}

// Whether the copy holds the value of key it was asked for, there or not.
static bool CopyAsked(sqlite3 *copy, int version, int64_t key, const std::u16string &value)
{
    std::string fold = FoldAs(version, value);
    Statement asked(copy, "SELECT 1 FROM asked WHERE key = ?1 AND fold = ?2");
    asked.BindInt(1, key);
    asked.BindBytes(2, fold.data(), fold.size());
    return asked.Step() == SQLITE_ROW;
}

// Whether the copy holds what scope asks of key's path below: *at is as far as it holds it.
static bool CopyHolds(sqlite3 *copy, int version, int64_t *at,
                      const std::vector<std::u16string> &below, TreeScope scope,
                      const std::u16string &value, LONG *error)
{
    *error = ERROR_SUCCESS;
    for (const std::u16string &name : below) {
        Statement child(copy, "SELECT id FROM key WHERE parent = ?1 AND fold = ?2");
        std::string fold = FoldAs(version, name);
        child.BindInt(1, *at);
        child.BindBytes(2, fold.data(), fold.size());
        if (child.Step() != SQLITE_ROW) {
            // A key whose subkeys were read whole has no other.
            if (TreeCopyHas(copy, *at, kTreeKey)) *error = ERROR_FILE_NOT_FOUND;
            return *error != ERROR_SUCCESS;
        }
        *at = child.ColumnInt(0);
    }
    if (scope == kTreeValue)
        return TreeCopyHas(copy, *at, kTreeKey) || CopyAsked(copy, version, *at, value);
    return scope == kTreePath || TreeCopyHas(copy, *at, scope);
}

// The names of key's path in the copy, from the user's root.
static std::vector<std::u16string> PathOf(sqlite3 *copy, int64_t key)
{
    std::vector<std::u16string> path;
    while (key != kCurrentUserId && path.size() <= kMaxKeyDepth) {
        Statement up(copy, "SELECT parent, name FROM key WHERE id = ?1");
        up.BindInt(1, key);
        if (up.Step() != SQLITE_ROW) break;
        size_t size;
        const char16_t *name = (const char16_t *)up.ColumnBytes(1, &size);
        path.insert(path.begin(), std::u16string(name, size / 2));
        key = up.ColumnInt(0);
    }
    return path;
}

LONG ReadIntoCopy(const TreeOwner &owner, sqlite3 *copy, int *version, int64_t key,
                  const std::vector<std::u16string> &below, TreeScope scope,
                  const std::u16string &value)
{
    LONG error;
    int64_t at = key;
    // The first question is asked whatever the copy holds: it learns the store's layout.
    if (*version && CopyHolds(copy, *version, &at, below, scope, value, &error)) return error;
    TreeQuestion question = {PathOf(copy, key), scope, value};
    question.path.insert(question.path.end(), below.begin(), below.end());
    std::string answer;
    error = ERROR_SUCCESS;
    if (owner.uid == system_calls.geteuid())
        AnswerQuestion(owner.store, question, &answer);
    else
        error = ReadAsUser(owner, question, &answer);
    return error == ERROR_SUCCESS ? MergeTreeAnswer(answer, owner.store, question, copy, version)
                                  : error;
}

} // namespace host
