// Fills a store with VALUES values spread over KEYS keys below HKCU\Software\Filler, for
// measuring runs against a large store. The store is made by the host layer; the filling goes
// straight into its tables in one transaction, with the layout's own fold, because a hundred
// thousand registry calls would each wait for a flush.
#include "names.h"

#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "hostapi.h"

static std::u16string Wide(const std::string &text)
{
    // Each char becomes one UTF-16 unit, which is right for ASCII only; the callers below pass
    // nothing but a fixed word and digits.
    return std::u16string(text.begin(), text.end());
}

static int Fail(sqlite3 *db, const char *what)
{
    // Returns main's exit code. A failure after BEGIN leaves the transaction uncommitted, so
    // SQLite drops the rows inserted so far.
    fprintf(stderr, "make_store: %s: %s\n", what, sqlite3_errmsg(db));
    return 1;
}

int main(int argc, char *argv[])
{
    const char *path = getenv("HOSTREG_PATH");
    if (argc != 3 || !path) {
        fprintf(stderr, "usage: HOSTREG_PATH=STORE make_store KEYS VALUES\n");
        return 1;
    }
    long keys = atol(argv[1]), values = atol(argv[2]);
    HKEY filler;
    // Has to come before the direct connection: it makes the tables and the two parent keys that
    // the statements below rely on.
    if (RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Filler", 0, nullptr, 0, KEY_ALL_ACCESS,
                        nullptr, &filler, nullptr) != ERROR_SUCCESS) {
        fprintf(stderr, "make_store: %s: %s\n", path,
                GetLastErrorDetail() ? GetLastErrorDetail() : "cannot make the store");
        return 1;
    }
    sqlite3 *db = nullptr;
    if (sqlite3_open(path, &db) != SQLITE_OK) return Fail(db, path);
    sqlite3_stmt *parent = nullptr, *key = nullptr, *value = nullptr;
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_prepare_v2(db, "SELECT id FROM key WHERE parent = ?1 AND fold = ?2", -1, &parent,
                       nullptr);
    sqlite3_prepare_v2(db, "INSERT INTO key(parent, name, fold) VALUES(?1, ?2, ?3)", -1, &key,
                       nullptr);
    sqlite3_prepare_v2(db,
                       "INSERT INTO value(key, fold, name, type, data) VALUES(?1, ?2, ?3, 1, ?4)",
                       -1, &value, nullptr);
    if (!parent || !key || !value) return Fail(db, "prepare");
    // HKCU\Software\Filler, made above.
    int64_t id = host::kCurrentUserId;
    // Walks down one level a turn: the id found for Software is the parent under which Filler is
    // looked up, and id ends as Filler's.
    for (const char16_t *name : {u"Software", u"Filler"}) {
        std::string fold = host::Fold(name, std::char_traits<char16_t>::length(name));
        sqlite3_bind_int64(parent, 1, id);
        sqlite3_bind_blob(parent, 2, fold.data(), (int)fold.size(), SQLITE_TRANSIENT);
        if (sqlite3_step(parent) != SQLITE_ROW) return Fail(db, "find HKCU\\Software\\Filler");
        id = sqlite3_column_int64(parent, 0);
        // The id has to be read before this, as the reset gives up the row; without it the next
        // turn's binds would be refused.
        sqlite3_reset(parent);
    }
    std::u16string text = u"1024.000;768.000;256.000;";
    for (long k = 0; k < keys; k++) {
        std::u16string name = Wide("Key" + std::to_string(k));
        std::string fold = host::Fold(name.data(), name.size());
        sqlite3_bind_int64(key, 1, id);
        sqlite3_bind_blob(key, 2, name.data(), (int)(name.size() * 2), SQLITE_TRANSIENT);
        sqlite3_bind_blob(key, 3, fold.data(), (int)fold.size(), SQLITE_TRANSIENT);
        if (sqlite3_step(key) != SQLITE_DONE) return Fail(db, "insert a key");
        sqlite3_reset(key);
        // Taken before the values go in, since each insert on this connection changes the last
        // rowid.
        int64_t key_id = sqlite3_last_insert_rowid(db);
        // Deals the values out in turn: with 3 keys and 8 values, Key0 gets 0, 3 and 6, Key1 gets
        // 1, 4 and 7, Key2 gets 2 and 5. With more keys than values, the later keys stay empty.
        for (long v = k; v < values; v += keys) {
            std::u16string value_name = Wide("Value" + std::to_string(v));
            std::string value_fold = host::Fold(value_name.data(), value_name.size());
            sqlite3_bind_int64(value, 1, key_id);
            sqlite3_bind_blob(value, 2, value_fold.data(), (int)value_fold.size(),
                              SQLITE_TRANSIENT);
            sqlite3_bind_blob(value, 3, value_name.data(), (int)(value_name.size() * 2),
                              SQLITE_TRANSIENT);
            // Unlike the names, the text is stored with its terminating null: 25 units and the
            // null make 52 bytes.
            sqlite3_bind_blob(value, 4, text.c_str(), (int)((text.size() + 1) * 2),
                              SQLITE_TRANSIENT);
            if (sqlite3_step(value) != SQLITE_DONE) return Fail(db, "insert a value");
            sqlite3_reset(value);
        }
    }
    // Statements are finalized first because sqlite3_close refuses a connection that still has
    // some.
    sqlite3_finalize(parent);
    sqlite3_finalize(key);
    sqlite3_finalize(value);
    if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
        return Fail(db, "commit");
    sqlite3_close(db);
    return 0;
}
