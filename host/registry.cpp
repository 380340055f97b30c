// The registry functions over the store, with the Windows registry's rules: names compare
// case-insensitively and keep their first spelling, RegOpenKeyExW never creates, every change
// is one transaction, and a handle stays valid until closed.
#include "hostlayer.h"
#include "store.h"

#include <locale.h>
#include <string.h>
#include <wctype.h>

#include <string>
#include <vector>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "names are stored as UTF-16LE");

namespace
{

const int64_t kLocalMachine = 1, kCurrentUser = 2;
const size_t kMaxKeyNameChars = 256; // as Wine's registry allows
const size_t kMaxValueNameChars = 16383;

struct Handle {
    int64_t key;
    REGSAM access;
    bool open;
};

std::vector<Handle> handles;

HKEY HandleFor(size_t slot)
{
    return (HKEY)(uintptr_t)((slot + 1) * 4);
}

// The key a handle refers to and the access it was opened with.
LONG Resolve(HKEY key, int64_t *id, REGSAM *access)
{
    if (key == HKEY_LOCAL_MACHINE || key == HKEY_CURRENT_USER) {
        *id = key == HKEY_LOCAL_MACHINE ? kLocalMachine : kCurrentUser;
        *access = KEY_ALL_ACCESS;
        return ERROR_SUCCESS;
    }
    uintptr_t raw = (uintptr_t)key;
    size_t slot = raw / 4 - 1;
    if (raw == 0 || raw % 4 != 0 || slot >= handles.size() || !handles[slot].open)
        return ERROR_INVALID_HANDLE;
    *id = handles[slot].key;
    *access = handles[slot].access;
    return ERROR_SUCCESS;
}

// Names fold to lower case, as in Wine, whose order ("_x" before "A") the registry keeps.
char16_t Lower(char16_t c)
{
    if (c < 0x80) return c >= 'A' && c <= 'Z' ? (char16_t)(c - 'A' + 'a') : c;
    if (c >= 0xD800 && c <= 0xDFFF) return c;
    static locale_t unicode = newlocale(LC_CTYPE_MASK, "C.UTF-8", (locale_t)0);
    if (!unicode) return c;
    wint_t lower = towlower_l((wint_t)c, unicode);
    return lower <= 0xFFFF ? (char16_t)lower : c;
}

// A name's lower-case form as big-endian bytes, whose byte order is the registry's order.
std::string Fold(const char16_t *name, size_t units)
{
    std::string fold(units * 2, '\0');
    for (size_t i = 0; i < units; i++) {
        char16_t c = Lower(name[i]);
        fold[2 * i] = (char)(c >> 8);
        fold[2 * i + 1] = (char)(c & 0xFF);
    }
    return fold;
}

struct NameRef {
    const char16_t *units;
    size_t length;
};

// Splits a key path at backslashes; empty names (doubled or trailing separators) are skipped,
// a leading separator is refused, as Windows does.
LONG SplitPath(LPCWSTR path, std::vector<NameRef> *names)
{
    names->clear();
    size_t length = host::Length16(path);
    if (length > 0 && path[0] == u'\\') return ERROR_BAD_PATHNAME;
    size_t start = 0;
    for (size_t i = 0; i <= length; i++) {
        if (i == length || path[i] == u'\\') {
            if (i > start) names->push_back({path + start, i - start});
            start = i + 1;
        }
    }
    return ERROR_SUCCESS;
}

LONG Error(sqlite3 *db, int rc)
{
    return host::StoreError(db, rc);
}

// The child of parent called name; ERROR_FILE_NOT_FOUND when there is none.
LONG FindChild(sqlite3 *db, int64_t parent, NameRef name, int64_t *child)
{
    host::Statement find(db, "SELECT id FROM key WHERE parent = ?1 AND fold = ?2");
    if (!find.ok()) return Error(db, sqlite3_errcode(db));
    std::string fold = Fold(name.units, name.length);
    find.BindInt(1, parent);
    find.BindBytes(2, fold.data(), fold.size());
    int rc = find.Step();
    if (rc == SQLITE_ROW) {
        *child = find.ColumnInt(0);
        return ERROR_SUCCESS;
    }
    return rc == SQLITE_DONE ? ERROR_FILE_NOT_FOUND : Error(db, rc);
}

LONG CreateChild(sqlite3 *db, int64_t parent, NameRef name, int64_t *child)
{
    host::Statement insert(db, "INSERT INTO key(parent, name, fold) VALUES(?1, ?2, ?3)");
    if (!insert.ok()) return Error(db, sqlite3_errcode(db));
    std::string fold = Fold(name.units, name.length);
    insert.BindInt(1, parent);
    insert.BindBytes(2, name.units, name.length * 2);
    insert.BindBytes(3, fold.data(), fold.size());
    int rc = insert.Step();
    if (rc != SQLITE_DONE) return Error(db, rc);
    *child = sqlite3_last_insert_rowid(db);
    return ERROR_SUCCESS;
}

// ERROR_KEY_DELETED when another handle or process has removed the key since it was opened.
LONG CheckExists(sqlite3 *db, int64_t id)
{
    if (id == kLocalMachine || id == kCurrentUser) return ERROR_SUCCESS;
    host::Statement exists(db, "SELECT 1 FROM key WHERE id = ?1");
    exists.BindInt(1, id);
    int rc = exists.Step();
    return rc == SQLITE_ROW ? ERROR_SUCCESS : rc == SQLITE_DONE ? ERROR_KEY_DELETED : Error(db, rc);
}

// Checks that a transaction began and that the key is still there within it.
LONG Enter(const host::Transaction &transaction, sqlite3 *db, int64_t id)
{
    if (transaction.begun() != SQLITE_OK) return Error(db, transaction.begun());
    return CheckExists(db, id);
}

LONG NewHandle(int64_t id, REGSAM access, PHKEY result)
{
    for (size_t slot = 0; slot < handles.size(); slot++) {
        if (!handles[slot].open) {
            handles[slot] = {id, access, true};
            *result = HandleFor(slot);
            return ERROR_SUCCESS;
        }
    }
    handles.push_back({id, access, true});
    *result = HandleFor(handles.size() - 1);
    return ERROR_SUCCESS;
}

// Opens the store and resolves key with the access an operation needs.
LONG Begin(HKEY key, REGSAM needed, sqlite3 **db, int64_t *id)
{
    REGSAM access;
    LONG error = Resolve(key, id, &access);
    if (error != ERROR_SUCCESS) return error;
    if ((access & needed) != needed) return ERROR_ACCESS_DENIED;
    *db = host::Store(&error);
    return error;
}

LONG ValueName(LPCWSTR name, NameRef *out)
{
    out->units = name ? name : u"";
    out->length = host::Length16(name);
    return out->length > kMaxValueNameChars ? ERROR_INVALID_PARAMETER : ERROR_SUCCESS;
}

// Copies a stored name into a caller's buffer of *chars characters, null included.
LONG CopyName(const void *bytes, size_t size, LPWSTR out, DWORD *chars)
{
    size_t units = size / 2;
    if (!out || !chars || units >= *chars) return ERROR_MORE_DATA;
    if (units) memcpy(out, bytes, units * 2); // an empty name is a null blob
    out[units] = 0;
    *chars = (DWORD)units;
    return ERROR_SUCCESS;
}

// Copies stored data into a caller's buffer; reports the size either way.
LONG CopyData(const void *bytes, size_t size, BYTE *data, DWORD *data_size)
{
    if (!data_size) return data ? ERROR_INVALID_PARAMETER : ERROR_SUCCESS;
    LONG error = ERROR_SUCCESS;
    if (data) {
        if (size > *data_size)
            error = ERROR_MORE_DATA;
        else if (size)
            memcpy(data, bytes, size);
    }
    *data_size = (DWORD)size;
    return error;
}

} // namespace

LONG RegOpenKeyExW(HKEY Key, LPCWSTR SubKey, DWORD, REGSAM Access, PHKEY Result)
{
    if (!Result) return ERROR_INVALID_PARAMETER;
    sqlite3 *db;
    int64_t id;
    LONG error = Begin(Key, 0, &db, &id);
    if (error != ERROR_SUCCESS) return error;
    std::vector<NameRef> names;
    if ((error = SplitPath(SubKey, &names)) != ERROR_SUCCESS) return error;
    host::Transaction read(db, "BEGIN");
    if ((error = Enter(read, db, id)) != ERROR_SUCCESS) return error;
    for (const NameRef &name : names) {
        if (name.length > kMaxKeyNameChars) return ERROR_FILE_NOT_FOUND;
        if ((error = FindChild(db, id, name, &id)) != ERROR_SUCCESS) return error;
    }
    return NewHandle(id, Access, Result);
}

LONG RegCreateKeyExW(HKEY Key, LPCWSTR SubKey, DWORD, LPWSTR, DWORD, REGSAM Access, void *,
                     PHKEY Result, DWORD *Disposition)
{
    if (!Result) return ERROR_INVALID_PARAMETER;
    sqlite3 *db;
    int64_t id;
    LONG error = Begin(Key, 0, &db, &id);
    if (error != ERROR_SUCCESS) return error;
    std::vector<NameRef> names;
    if ((error = SplitPath(SubKey, &names)) != ERROR_SUCCESS) return error;
    host::Transaction write(db);
    if ((error = Enter(write, db, id)) != ERROR_SUCCESS) return error;
    bool created = false;
    for (const NameRef &name : names) {
        if (name.length > kMaxKeyNameChars) {
            error = ERROR_INVALID_PARAMETER;
            break;
        }
        error = FindChild(db, id, name, &id);
        if (error == ERROR_FILE_NOT_FOUND) {
            error = CreateChild(db, id, name, &id);
            created = true;
        }
        if (error != ERROR_SUCCESS) break;
    }
    // As on Windows, parents made before a name that fails stay made.
    if (error == ERROR_INVALID_PARAMETER && !created) return error;
    int rc = write.Commit();
    if (rc != SQLITE_OK) return Error(db, rc);
    if (error != ERROR_SUCCESS) return error;
    if (Disposition) *Disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    return NewHandle(id, Access, Result);
}

LONG RegSetValueExW(HKEY Key, LPCWSTR Name, DWORD, DWORD Type, const BYTE *Data, DWORD Size)
{
    sqlite3 *db;
    int64_t id;
    LONG error = Begin(Key, KEY_SET_VALUE, &db, &id);
    if (error != ERROR_SUCCESS) return error;
    NameRef name;
    if ((error = ValueName(Name, &name)) != ERROR_SUCCESS) return error;
    if (!Data && Size) return ERROR_INVALID_PARAMETER;
    host::Transaction write(db);
    if ((error = Enter(write, db, id)) != ERROR_SUCCESS) return error;
    // An existing value of the same name keeps its spelling and takes the new type and data.
    host::Statement set(db,
                        "INSERT INTO value(key, fold, name, type, data) VALUES(?1, ?2, ?3, ?4, ?5)"
                        " ON CONFLICT(key, fold) DO UPDATE SET type = ?4, data = ?5");
    if (!set.ok()) return Error(db, sqlite3_errcode(db));
    std::string fold = Fold(name.units, name.length);
    set.BindInt(1, id);
    set.BindBytes(2, fold.data(), fold.size());
    set.BindBytes(3, name.units, name.length * 2);
    set.BindInt(4, Type);
    set.BindBytes(5, Data, Size);
    int rc = set.Step();
    if (rc != SQLITE_DONE) return Error(db, rc);
    rc = write.Commit();
    return rc == SQLITE_OK ? ERROR_SUCCESS : Error(db, rc);
}

LONG RegQueryValueExW(HKEY Key, LPCWSTR Name, DWORD *, DWORD *Type, BYTE *Data, DWORD *Size)
{
    sqlite3 *db;
    int64_t id;
    LONG error = Begin(Key, KEY_QUERY_VALUE, &db, &id);
    if (error != ERROR_SUCCESS) return error;
    NameRef name;
    if ((error = ValueName(Name, &name)) != ERROR_SUCCESS) return ERROR_FILE_NOT_FOUND;
    host::Transaction read(db, "BEGIN");
    if ((error = Enter(read, db, id)) != ERROR_SUCCESS) return error;
    host::Statement get(db, "SELECT type, data FROM value WHERE key = ?1 AND fold = ?2");
    std::string fold = Fold(name.units, name.length);
    get.BindInt(1, id);
    get.BindBytes(2, fold.data(), fold.size());
    int rc = get.Step();
    if (rc != SQLITE_ROW) return rc == SQLITE_DONE ? ERROR_FILE_NOT_FOUND : Error(db, rc);
    if (Type) *Type = (DWORD)get.ColumnInt(0);
    size_t size;
    const void *bytes = get.ColumnBytes(1, &size);
    return CopyData(bytes, size, Data, Size);
}

LONG RegEnumKeyExW(HKEY Key, DWORD Index, LPWSTR Name, DWORD *NameChars, DWORD *, LPWSTR,
                   DWORD *ClassChars, void *)
{
    sqlite3 *db;
    int64_t id;
    LONG error = Begin(Key, KEY_ENUMERATE_SUB_KEYS, &db, &id);
    if (error != ERROR_SUCCESS) return error;
    host::Statement list(db,
                         "SELECT name FROM key WHERE parent = ?1 ORDER BY fold LIMIT 1 OFFSET ?2");
    list.BindInt(1, id);
    list.BindInt(2, Index);
    int rc = list.Step();
    if (rc != SQLITE_ROW) return rc == SQLITE_DONE ? ERROR_NO_MORE_ITEMS : Error(db, rc);
    if (ClassChars) *ClassChars = 0;
    size_t size;
    const void *bytes = list.ColumnBytes(0, &size);
    return CopyName(bytes, size, Name, NameChars);
}

LONG RegEnumValueW(HKEY Key, DWORD Index, LPWSTR Name, DWORD *NameChars, DWORD *, DWORD *Type,
                   BYTE *Data, DWORD *Size)
{
    sqlite3 *db;
    int64_t id;
    LONG error = Begin(Key, KEY_QUERY_VALUE, &db, &id);
    if (error != ERROR_SUCCESS) return error;
    host::Statement list(
        db, "SELECT name, type, data FROM value WHERE key = ?1 ORDER BY fold LIMIT 1 OFFSET ?2");
    list.BindInt(1, id);
    list.BindInt(2, Index);
    int rc = list.Step();
    if (rc != SQLITE_ROW) return rc == SQLITE_DONE ? ERROR_NO_MORE_ITEMS : Error(db, rc);
    size_t size;
    const void *bytes = list.ColumnBytes(0, &size);
    if ((error = CopyName(bytes, size, Name, NameChars)) != ERROR_SUCCESS) return error;
    if (Type) *Type = (DWORD)list.ColumnInt(1);
    bytes = list.ColumnBytes(2, &size);
    return CopyData(bytes, size, Data, Size);
}

LONG RegDeleteValueW(HKEY Key, LPCWSTR Name)
{
    sqlite3 *db;
    int64_t id;
    LONG error = Begin(Key, KEY_SET_VALUE, &db, &id);
    if (error != ERROR_SUCCESS) return error;
    NameRef name;
    if ((error = ValueName(Name, &name)) != ERROR_SUCCESS) return ERROR_FILE_NOT_FOUND;
    host::Transaction write(db);
    if ((error = Enter(write, db, id)) != ERROR_SUCCESS) return error;
    host::Statement remove(db, "DELETE FROM value WHERE key = ?1 AND fold = ?2");
    std::string fold = Fold(name.units, name.length);
    remove.BindInt(1, id);
    remove.BindBytes(2, fold.data(), fold.size());
    int rc = remove.Step();
    if (rc != SQLITE_DONE) return Error(db, rc);
    if (sqlite3_changes(db) == 0) return ERROR_FILE_NOT_FOUND;
    rc = write.Commit();
    return rc == SQLITE_OK ? ERROR_SUCCESS : Error(db, rc);
}

LONG RegDeleteTreeW(HKEY Key, LPCWSTR SubKey)
{
    HKEY target = Key;
    LONG error;
    bool opened = SubKey && *SubKey;
    if (opened && (error = RegOpenKeyExW(Key, SubKey, 0, KEY_ALL_ACCESS, &target)) != ERROR_SUCCESS)
        return error;
    sqlite3 *db;
    int64_t id;
    error = Begin(target, 0, &db, &id);
    if (opened) RegCloseKey(target);
    if (error != ERROR_SUCCESS) return error;
    host::Transaction write(db);
    if ((error = Enter(write, db, id)) != ERROR_SUCCESS) return error;
    // Everything below the key goes; the key itself only when it was named as a subkey.
    static const char kTree[] = "WITH RECURSIVE tree(id) AS (SELECT ?1 UNION ALL"
                                " SELECT key.id FROM key JOIN tree ON key.parent = tree.id) ";
    std::string values = std::string(kTree) + "DELETE FROM value WHERE key IN tree";
    std::string keys = std::string(kTree) + "DELETE FROM key WHERE id IN tree AND (?2 OR id <> ?1)";
    host::Statement remove_values(db, values.c_str());
    host::Statement remove_keys(db, keys.c_str());
    remove_values.BindInt(1, id);
    remove_keys.BindInt(1, id);
    remove_keys.BindInt(2, opened);
    int rc = remove_values.Step();
    if (rc == SQLITE_DONE) rc = remove_keys.Step();
    if (rc == SQLITE_DONE) rc = write.Commit();
    return rc == SQLITE_OK || rc == SQLITE_DONE ? ERROR_SUCCESS : Error(db, rc);
}

LONG RegCloseKey(HKEY Key)
{
    if (Key == HKEY_LOCAL_MACHINE || Key == HKEY_CURRENT_USER) return ERROR_SUCCESS;
    int64_t id;
    REGSAM access;
    LONG error = Resolve(Key, &id, &access);
    if (error != ERROR_SUCCESS) return error;
    handles[(uintptr_t)Key / 4 - 1].open = false;
    return ERROR_SUCCESS;
}
