// The store's tables, built from the constants of host/names.h and host/layout.h.
#include "layout.h"
#include "unicode.h"
#include "names.h"
#include "RootNames.h"

#include <locale.h>
#include <stdio.h>
#include <string.h>
#include <wctype.h>

#include <map>
#include <utility>

namespace host
{

// name: the spelling a key or value was created with, UTF-16LE; fold: its fold (host/names.h)
// as UTF-16BE, so that the order of the bytes is the registry's order. A key's id is never
// reused, so a handle on a deleted key cannot reach a key made after it.
static std::string Tables(const char *suffix)
{
    return std::string("CREATE TABLE key") + suffix +
           "(id INTEGER PRIMARY KEY AUTOINCREMENT, parent INTEGER NOT NULL, name BLOB NOT NULL,"
           " fold BLOB NOT NULL, UNIQUE(parent, fold));"
           "CREATE TABLE value" +
           suffix +
           "(key INTEGER NOT NULL, fold BLOB NOT NULL, name BLOB NOT NULL,"
           " type INTEGER NOT NULL, data BLOB NOT NULL, PRIMARY KEY(key, fold)) WITHOUT ROWID;";
}

const char kPublicationTable[] =
    "CREATE TABLE IF NOT EXISTS publication(commits INTEGER NOT NULL, changes BLOB);"
    "INSERT INTO publication(commits) SELECT 0 WHERE NOT EXISTS (SELECT 1 FROM publication);";

static std::string Identity()
{
    char pragmas[96];
    snprintf(pragmas, sizeof pragmas, "PRAGMA application_id=%d;PRAGMA user_version=%d;",
             kApplicationId, kLayoutVersion);
    return pragmas;
}

static int InsertKey(sqlite3 *db, int64_t id, int64_t parent, const std::u16string &name,
                     const std::string &fold)
{
    sqlite3_stmt *insert = nullptr;
    int rc = sqlite3_prepare_v2(
        db, "INSERT INTO key(id, parent, name, fold) VALUES(?1, ?2, ?3, ?4)", -1, &insert, nullptr);
    if (rc != SQLITE_OK) return rc;
    if (id) sqlite3_bind_int64(insert, 1, id);
    sqlite3_bind_int64(insert, 2, parent);
    sqlite3_bind_blob(insert, 3, name.data(), (int)(name.size() * 2), SQLITE_TRANSIENT);
    sqlite3_bind_blob(insert, 4, fold.data(), (int)fold.size(), SQLITE_TRANSIENT);
    rc = sqlite3_step(insert);
    sqlite3_finalize(insert);
    return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

// A fresh store's page size. Every run that opens a store rebuilds the index of its log from the
// pages in it, checksumming each; a registry's rows are small, and pages of 1 KiB instead of
// SQLite's 4 KiB made that a quarter of the work, a fifteenth of the whole run. A value over
// some 230 bytes goes on in overflow pages. Stores made with other page sizes keep theirs.
static const char kPageSize[] = "PRAGMA page_size=1024;";

static const int64_t kRoots[] = {kLocalMachineId, kCurrentUserId};

int CreateEmptyLayout(sqlite3 *db)
{
    int rc = sqlite3_exec(db, (kPageSize + Identity() + Tables("") + kPublicationTable).c_str(),
                          nullptr, nullptr, nullptr);
    // The roots have no name and no parent; their folds only keep them apart.
    for (int64_t root : kRoots) {
        std::string fold = {'\0', (char)root};
        if (rc == SQLITE_OK) rc = InsertKey(db, root, 0, u"", fold);
    }
    return rc;
}

int CreateLayout(sqlite3 *db)
{
    int rc = CreateEmptyLayout(db);
    // A fresh Windows registry has Software below each root.
    const std::u16string software = u"Software";
    for (int64_t root : kRoots)
        if (rc == SQLITE_OK)
            rc = InsertKey(db, 0, root, software, Fold(software.data(), software.size()));
    return rc;
}

// What a store's schema may hold: the two tables as plain tables, SQLite's table of
// AUTOINCREMENT's counters, and the indexes SQLite makes for their keys; a view, a trigger, a
// virtual table or an index of someone's own would run what the file's author wrote.
static bool Expected(const char *type, const char *name, const char *sql)
{
    std::string what = type ? type : "", called = name ? name : "";
    if (what == "index") return !sql && called.compare(0, 17, "sqlite_autoindex_") == 0;
    if (what != "table" || !sql || strncmp(sql, "CREATE TABLE ", 13) != 0) return false;
    return called == "key" || called == "value" || called == "publication" ||
           called == "sqlite_sequence";
}

int CheckLayout(sqlite3 *db, std::string *why)
{
    sqlite3_stmt *list = nullptr;
    int rc = sqlite3_prepare_v2(db,
                                "SELECT type, name, sql, (SELECT count(*) FROM"
                                " pragma_table_xinfo(s.name) WHERE hidden <> 0)"
                                " FROM sqlite_schema AS s",
                                -1, &list, nullptr);
    int tables = 0;
    while (rc == SQLITE_OK && (rc = sqlite3_step(list)) == SQLITE_ROW) {
        const char *type = (const char *)sqlite3_column_text(list, 0);
        const char *name = (const char *)sqlite3_column_text(list, 1);
        const char *sql = (const char *)sqlite3_column_text(list, 2);
        if (!Expected(type, name, sql) || sqlite3_column_int(list, 3) != 0) {
            bool virtual_table = sql && strncmp(sql, "CREATE VIRTUAL TABLE ", 21) == 0;
            *why = std::string("not a registry store: its schema holds the ") +
                   (virtual_table ? "virtual table"
                    : type        ? type
                                  : "entry") +
                   " \"" + (name ? name : "") + "\"" +
                   (sqlite3_column_int(list, 3) && !virtual_table ? " with generated columns" : "");
            rc = SQLITE_CORRUPT;
            break;
        }
        tables += type && strcmp(type, "table") == 0 &&
                  (strcmp(name, "key") == 0 || strcmp(name, "value") == 0);
        rc = SQLITE_OK;
    }
    sqlite3_finalize(list);
    if (rc == SQLITE_DONE && tables != 2) {
        *why = "not a registry store: its tables are missing";
        rc = SQLITE_CORRUPT;
    }
    return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

// A stored name: UTF-16LE bytes, copied, since a blob need not be aligned for char16_t.
static std::u16string NameFromBlob(const void *bytes, int size)
{
    size_t units = (size_t)size / 2;
    std::u16string name(units, u'\0');
    if (units) memcpy(&name[0], bytes, units * 2);
    return name;
}

static std::u16string NameOf(sqlite3_stmt *statement, int column)
{
    return NameFromBlob(sqlite3_column_blob(statement, column),
                        sqlite3_column_bytes(statement, column));
}

// The full name of key id, for messages.
static std::string KeyName(sqlite3 *db, int64_t id)
{
    std::string name;
    sqlite3_stmt *up = nullptr;
    sqlite3_prepare_v2(db, "SELECT parent, name FROM key WHERE id = ?1", -1, &up, nullptr);
    while (id != kLocalMachineId && id != kCurrentUserId && up) {
        sqlite3_bind_int64(up, 1, id);
        if (sqlite3_step(up) != SQLITE_ROW) break;
        id = sqlite3_column_int64(up, 0);
        std::u16string part = NameOf(up, 1);
        name = "\\" + Utf16ToUtf8(part.data(), part.size()) + name;
        sqlite3_reset(up);
    }
    sqlite3_finalize(up);
    return (id == kLocalMachineId ? LOCAL_MACHINE_NAME : CURRENT_USER_NAME) + name;
}

// Finds two names with one owner (sql yields owner, name) that fold alike under this layout.
static int FindCollision(sqlite3 *db, const char *sql, const char *kind, std::string *collision)
{
    sqlite3_stmt *list = nullptr;
    int rc = sqlite3_prepare_v2(db, sql, -1, &list, nullptr);
    std::map<std::pair<int64_t, std::string>, std::u16string> seen;
    while (rc == SQLITE_OK || rc == SQLITE_ROW) {
        if ((rc = sqlite3_step(list)) != SQLITE_ROW) break;
        int64_t owner = sqlite3_column_int64(list, 0);
        std::u16string name = NameOf(list, 1);
        auto entry = seen.emplace(std::make_pair(owner, Fold(name.data(), name.size())), name);
        if (!entry.second) {
            const std::u16string &other = entry.first->second;
            *collision = std::string(kind) + " names \"" + Utf16ToUtf8(other.data(), other.size()) +
                         "\" and \"" + Utf16ToUtf8(name.data(), name.size()) + "\" in " +
                         KeyName(db, owner) + " fold alike under layout version " +
                         std::to_string(kLayoutVersion) + "; rename or delete one";
            rc = SQLITE_CONSTRAINT;
        }
    }
    sqlite3_finalize(list);
    return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

static void FoldFunction(sqlite3_context *context, int, sqlite3_value **arguments)
{
    std::u16string name =
        NameFromBlob(sqlite3_value_blob(arguments[0]), sqlite3_value_bytes(arguments[0]));
    std::string fold = Fold(name.data(), name.size());
    sqlite3_result_blob(context, fold.data(), (int)fold.size(), SQLITE_TRANSIENT);
}

// Version 2 to 3: the table publication.
static int UpgradeLayout2(sqlite3 *db)
{
    return sqlite3_exec(db, (kPublicationTable + Identity()).c_str(), nullptr, nullptr, nullptr);
}

// SQLITE_OK when SQLite's quick check of db finds nothing wrong, SQLITE_CORRUPT when it does.
static int QuickCheck(sqlite3 *db)
{
    sqlite3_stmt *check = nullptr;
    int rc = sqlite3_prepare_v2(db, "PRAGMA quick_check(1)", -1, &check, nullptr);
    if (rc == SQLITE_OK)
        rc = sqlite3_step(check) == SQLITE_ROW &&
                     strcmp((const char *)sqlite3_column_text(check, 0), "ok") == 0
                 ? SQLITE_OK
                 : SQLITE_CORRUPT;
    sqlite3_finalize(check);
    return rc;
}

int DowngradeLayout(sqlite3 *db, int *version)
{
    *version = -1;
    int rc = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    sqlite3_stmt *read = nullptr;
    if (rc == SQLITE_OK) rc = sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &read, nullptr);
    if (rc == SQLITE_OK && sqlite3_step(read) == SQLITE_ROW) *version = sqlite3_column_int(read, 0);
    sqlite3_finalize(read);
    if (rc == SQLITE_OK && *version > kLayoutVersion) rc = SQLITE_ERROR;
    // A damaged store is not handed to an older release as sound.
    if (rc == SQLITE_OK && *version == 3) rc = QuickCheck(db);
    if (rc == SQLITE_OK && *version == 3)
        rc = sqlite3_exec(db, "DROP TABLE publication; PRAGMA user_version=2", nullptr, nullptr,
                          nullptr);
    int end = sqlite3_exec(db, rc == SQLITE_OK ? "COMMIT" : "ROLLBACK", nullptr, nullptr, nullptr);
    return rc == SQLITE_OK ? end : rc;
}

int UpgradeLayout(sqlite3 *db, int version, std::string *collision)
{
    if (version == 2) return UpgradeLayout2(db);
    if (version != 1) return SQLITE_ERROR;
    int rc = FindCollision(db, "SELECT parent, name FROM key WHERE parent <> 0", "key", collision);
    if (rc == SQLITE_OK) rc = FindCollision(db, "SELECT key, name FROM value", "value", collision);
    if (rc == SQLITE_OK)
        rc = sqlite3_create_function(db, "fold_name", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC,
                                     nullptr, FoldFunction, nullptr, nullptr);
    // Version 1 differs in the key table's ids and in the folds of both tables: both are made
    // anew, keeping every id, name, type and byte.
    std::string upgrade =
        Tables("_new") +
        "INSERT INTO key_new(id, parent, name, fold) SELECT id, parent, name,"
        " CASE parent WHEN 0 THEN fold ELSE fold_name(name) END FROM key;"
        "INSERT INTO value_new(key, fold, name, type, data)"
        " SELECT key, fold_name(name), name, type, data FROM value;"
        "DROP TABLE key; DROP TABLE value;"
        "ALTER TABLE key_new RENAME TO key; ALTER TABLE value_new RENAME TO value;" +
        Identity();
    if (rc == SQLITE_OK) rc = sqlite3_exec(db, upgrade.c_str(), nullptr, nullptr, nullptr);
    return rc == SQLITE_OK ? UpgradeLayout2(db) : rc;
}

static char16_t LowerAsLayout1(char16_t c)
{
    if (c < 0x80) return c >= 'A' && c <= 'Z' ? (char16_t)(c - 'A' + 'a') : c;
    if (c >= 0xD800 && c <= 0xDFFF) return c;
    static locale_t unicode = newlocale(LC_CTYPE_MASK, "C.UTF-8", (locale_t)0);
    if (!unicode) return c;
    wint_t lower = towlower_l((wint_t)c, unicode);
    return lower <= 0xFFFF ? (char16_t)lower : c;
}

std::string FoldOfLayout1(const char16_t *name, size_t units)
{
    return FoldBy(LowerAsLayout1, name, units);
}

} // namespace host
