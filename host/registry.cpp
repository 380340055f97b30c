// The registry functions over the store, with the Windows registry's rules: names compare
// case-insensitively and keep their first spelling, RegOpenKeyExW never creates, every change
// is one transaction, and a handle stays valid until closed.
#include "errors.h"
#include "unicode.h"
#include "layout.h"
#include "names.h"
#include "store.h"
#include "users.h"
#include "RootNames.h"

#include <string.h>

#include <string>
#include <vector>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "names are stored as UTF-16LE");

namespace
{

// Where the last enumeration through a handle stopped, so that asking for the next index goes
// on from the last name instead of counting from the first.
struct Cursor {
    bool valid;
    DWORD index;
    std::string fold;
};

struct Handle {
    host::StoreKind store;
    int64_t key;
    REGSAM access;
    bool open;
    Cursor subkeys, values;
    size_t depth; // levels below the root
};

std::vector<Handle> handles;
Handle roots[] = {
    {host::kMachineStore, host::kLocalMachineId, KEY_ALL_ACCESS, true, {}, {}, 0},
    {host::kUserStore, host::kCurrentUserId, KEY_ALL_ACCESS, true, {}, {}, 0},
};

// HKEY_USERS itself, whose subkeys are the users' trees and which holds no value.
bool IsUsersRoot(HKEY key)
{
    return key == HKEY_USERS;
}

// The rights that change a key or its values.
const REGSAM kWriteRights = KEY_SET_VALUE | KEY_CREATE_SUB_KEY | DELETE | WRITE_DAC | WRITE_OWNER;

HKEY HandleFor(size_t slot)
{
    return (HKEY)(uintptr_t)((slot + 1) * 4);
}

// The handle behind key, or null.
Handle *Resolve(HKEY key)
{
    if (key == HKEY_LOCAL_MACHINE) return &roots[0];
    if (key == HKEY_CURRENT_USER) return &roots[1];
    uintptr_t raw = (uintptr_t)key;
    size_t slot = raw / 4 - 1;
    if (raw == 0 || raw % 4 != 0 || slot >= handles.size() || !handles[slot].open) return nullptr;
    return &handles[slot];
}

struct NameRef {
    const char16_t *units;
    size_t length;
};

// The fold of name as the store db holds folds: a store of the first layout is read with its own
// until it is upgraded.
std::string FoldOf(sqlite3 *db, NameRef name)
{
    return host::LayoutOf(db) == 1 ? host::FoldOfLayout1(name.units, name.length)
                                   : host::Fold(name.units, name.length);
}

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

// The key an operation works on, once the operation has begun in its store.
struct OpenedKey {
    sqlite3 *db = nullptr;
    Handle *handle = nullptr;
    int64_t id = 0;
};

// Whether the key still exists, within the transaction begun: ERROR_KEY_DELETED
// when another handle or process has removed it since the handle was opened.
LONG KeyStillExists(const OpenedKey &opened)
{
    if (opened.id == host::kLocalMachineId || opened.id == host::kCurrentUserId)
        return ERROR_SUCCESS;
    host::Statement exists(opened.db, "SELECT 1 FROM key WHERE id = ?1");
    exists.BindInt(1, opened.id);
    int rc = exists.Step();
    if (rc == SQLITE_ROW) return ERROR_SUCCESS;
    return rc == SQLITE_DONE ? ERROR_KEY_DELETED : host::StoreError(opened.db, rc);
}

// Whether BeginOperation checks that the key still exists, or the operation finds out on its own.
enum KeyCheck { kCheckKey, kKeyCheckedLater };

// The way into the store every operation takes: the handle resolved and its access checked, the
// store opened (and, for a write or for opening a key with the rights `opening`, checked to be
// writable by the caller), a read or write transaction begun, and the key checked to exist
// still within it unless `check` says otherwise.
// kind's connection: a user's tree (users.h), opened beside the stores, or a store.
sqlite3 *Connection(host::StoreKind kind, LONG *error)
{
    return host::IsUserTree(kind) ? host::OpenUserTree(kind, error) : host::Store(kind, error);
}

LONG BeginOperation(HKEY key, REGSAM needed, bool write, host::Transaction *transaction,
                    OpenedKey *opened, REGSAM opening = 0, KeyCheck check = kCheckKey)
{
    host::ClearErrorDetail();
    if (IsUsersRoot(key) && write)
        return (LONG)host::RecordError(ERROR_ACCESS_DENIED, USERS_NAME,
                                       "the users' trees are read, never written");
    if (IsUsersRoot(key)) return ERROR_FILE_NOT_FOUND;
    opened->handle = Resolve(key);
    if (!opened->handle) return ERROR_INVALID_HANDLE;
    if ((opened->handle->access & needed) != needed) return ERROR_ACCESS_DENIED;
    opened->id = opened->handle->key;
    LONG error;
    if (!(opened->db = Connection(opened->handle->store, &error))) return error;
    // As on Windows, a key that the caller may not change cannot be opened for changing.
    if ((write || (opening & kWriteRights)) &&
        (error = host::CheckWritable(opened->handle->store)) != ERROR_SUCCESS)
        return error;
    if ((error = transaction->Begin(opened->db, write)) != ERROR_SUCCESS) return error;
    return check == kCheckKey ? KeyStillExists(*opened) : ERROR_SUCCESS;
}

// The child of parent called name; ERROR_FILE_NOT_FOUND when there is none.
LONG FindChild(sqlite3 *db, int64_t parent, NameRef name, int64_t *child)
{
    host::Statement find(db, "SELECT id FROM key WHERE parent = ?1 AND fold = ?2");
    std::string fold = FoldOf(db, name);
    find.BindInt(1, parent);
    find.BindBytes(2, fold.data(), fold.size());
    int rc = find.Step();
    if (rc == SQLITE_ROW) {
        *child = find.ColumnInt(0);
        return ERROR_SUCCESS;
    }
    return rc == SQLITE_DONE ? ERROR_FILE_NOT_FOUND : host::StoreError(db, rc);
}

std::vector<std::u16string> Names(const std::vector<NameRef> &names)
{
    std::vector<std::u16string> strings;
    for (const NameRef &name : names)
        strings.push_back(std::u16string(name.units, name.length));
    return strings;
}

// Brings what an operation on key needs into the copy of a user's tree, when key is below
// HKEY_USERS (host::ReadUserTree): the keys of names below it, or one value, or its values and
// subkeys, or everything below it. ERROR_SUCCESS at once for any other key.
LONG ReadAhead(HKEY key, const std::vector<NameRef> &names, host::TreeScope scope,
               NameRef value = {nullptr, 0})
{
    const Handle *handle = Resolve(key);
    if (!handle || !host::IsUserTree(handle->store)) return ERROR_SUCCESS;
    host::ClearErrorDetail();
    return host::ReadUserTree(handle->store, handle->key, Names(names), scope,
                              std::u16string(value.units ? value.units : u"", value.length));
}

LONG CreateChild(sqlite3 *db, int64_t parent, NameRef name, int64_t *child)
{
    host::Statement insert(db, "INSERT INTO key(parent, name, fold) VALUES(?1, ?2, ?3)");
    std::string fold = FoldOf(db, name);
    insert.BindInt(1, parent);
    insert.BindBytes(2, name.units, name.length * 2);
    insert.BindBytes(3, fold.data(), fold.size());
    int rc = insert.Step();
    if (rc != SQLITE_DONE) return host::StoreError(db, rc);
    *child = sqlite3_last_insert_rowid(db);
    return ERROR_SUCCESS;
}

LONG NewHandle(host::StoreKind store, int64_t id, REGSAM access, size_t depth, PHKEY result)
{
    Handle handle = {store, id, access, true, {}, {}, depth};
    for (size_t slot = 0; slot < handles.size(); slot++) {
        if (!handles[slot].open) {
            handles[slot] = handle;
            *result = HandleFor(slot);
            return ERROR_SUCCESS;
        }
    }
    handles.push_back(handle);
    *result = HandleFor(handles.size() - 1);
    return ERROR_SUCCESS;
}

LONG ValueName(LPCWSTR name, NameRef *out)
{
    out->units = name ? name : u"";
    out->length = host::Length16(name);
    return out->length > host::kMaxValueNameChars ? ERROR_INVALID_PARAMETER : ERROR_SUCCESS;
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

// Steps to the Index-th row of an ordered listing: from the cursor when Index is the one after
// it (`after` continues past the last fold), else by counting (`at` takes the offset). Both take
// the key as ?1 and the fold or the offset as ?2, and give the fold as their last column, which
// the cursor keeps. *row is the statement on the row.
int StepTo(host::Statement *after, host::Statement *at, int fold_column, Cursor *cursor,
           int64_t key, DWORD index, host::Statement **row)
{
    bool next = cursor->valid && index == cursor->index + 1;
    *row = next ? after : at;
    (*row)->BindInt(1, key);
    if (next)
        (*row)->BindBytes(2, cursor->fold.data(), cursor->fold.size());
    else
        (*row)->BindInt(2, index);
    int rc = (*row)->Step();
    cursor->valid = rc == SQLITE_ROW;
    if (cursor->valid) {
        size_t size;
        const void *fold = (*row)->ColumnBytes(fold_column, &size);
        cursor->fold.assign((const char *)fold, size);
        cursor->index = index;
    }
    return rc;
}

} // namespace

namespace
{

// A user's tree is read for as long as a handle is open on it: kind's copy is closed with the
// last.
void CloseIfUnused(host::StoreKind kind)
{
    if (!host::IsUserTree(kind)) return;
    for (const Handle &other : handles)
        if (other.open && other.store == kind) return;
    host::CloseUserTree(kind);
}

// OpenUserTree's steps once the user's kind is known.
LONG OpenUserTreeIn(host::StoreKind kind, const std::vector<NameRef> &names, REGSAM access)
{
    LONG error;
    if (!host::OpenUserTree(kind, &error)) return error;
    if (access & kWriteRights) return host::CheckWritable(kind);
    // The keys of the path, asked of the store at once: whether the user has one, and its layout.
    std::vector<NameRef> below(names.begin() + 1, names.end());
    for (const NameRef &name : below)
        if (name.length > host::kMaxKeyNameChars) below.clear(); // refused below, as Wine
    return host::ReadUserTree(kind, host::kCurrentUserId, Names(below), host::kTreePath, u"");
}

// Opens the tree of the user named first in names, below HKEY_USERS: the root of their store.
LONG OpenUserTree(const std::vector<NameRef> &names, REGSAM access, Handle *tree)
{
    host::ClearErrorDetail();
    host::StoreKind kind;
    LONG error = host::FindUserStore(names[0].units, names[0].length, &kind);
    if (error != ERROR_SUCCESS) return error;
    *tree = {kind, host::kCurrentUserId, access, true, {}, {}, 0};
    if ((error = OpenUserTreeIn(kind, names, access)) != ERROR_SUCCESS) CloseIfUnused(kind);
    return error;
}

} // namespace

LONG RegOpenKeyExW(HKEY Key, LPCWSTR SubKey, DWORD, REGSAM Access, PHKEY Result)
{
    if (!Result) return ERROR_INVALID_PARAMETER;
    std::vector<NameRef> names;
    LONG error;
    Handle tree;
    if (IsUsersRoot(Key)) {
        if ((error = SplitPath(SubKey, &names)) != ERROR_SUCCESS) return error;
        if (names.empty()) {
            *Result = HKEY_USERS;
            return ERROR_SUCCESS;
        }
        if ((error = OpenUserTree(names, Access, &tree)) != ERROR_SUCCESS) return error;
        names.erase(names.begin());
        if ((error = NewHandle(tree.store, tree.key, Access, 0, &Key)) != ERROR_SUCCESS)
            return error;
        if (names.empty()) {
            *Result = Key;
            return ERROR_SUCCESS;
        }
        error = RegOpenKeyExW(Key, SubKey + (names[0].units - SubKey), 0, Access, Result);
        RegCloseKey(Key);
        return error;
    }
    // Below a user's tree, the keys are asked of its store first, before the read transaction,
    // which would take back what the copy is given.
    bool asked = !(Access & kWriteRights) && SplitPath(SubKey, &names) == ERROR_SUCCESS;
    for (const NameRef &name : names)
        asked = asked && name.length <= host::kMaxKeyNameChars;
    if (asked && (error = ReadAhead(Key, names, host::kTreePath)) != ERROR_SUCCESS) return error;
    host::Transaction read;
    OpenedKey at;
    error = BeginOperation(Key, 0, false, &read, &at, Access);
    if (error != ERROR_SUCCESS) return error;
    if ((error = SplitPath(SubKey, &names)) != ERROR_SUCCESS) return error;
    for (const NameRef &name : names) {
        if (name.length > host::kMaxKeyNameChars) return ERROR_INVALID_PARAMETER; // as Wine
        if ((error = FindChild(at.db, at.id, name, &at.id)) != ERROR_SUCCESS) return error;
    }
    return NewHandle(at.handle->store, at.id, Access, at.handle->depth + names.size(), Result);
}

LONG RegCreateKeyExW(HKEY Key, LPCWSTR SubKey, DWORD, LPWSTR, DWORD, REGSAM Access, void *,
                     PHKEY Result, DWORD *Disposition)
{
    if (!Result) return ERROR_INVALID_PARAMETER;
    host::Transaction write;
    OpenedKey at;
    // As on Windows, a key is made only through a handle that may make subkeys.
    LONG error = BeginOperation(Key, KEY_CREATE_SUB_KEY, true, &write, &at);
    if (error != ERROR_SUCCESS) return error;
    std::vector<NameRef> names;
    if ((error = SplitPath(SubKey, &names)) != ERROR_SUCCESS) return error;
    size_t depth = at.handle->depth + names.size();
    if (depth > host::kMaxKeyDepth)
        return (LONG)host::RecordError(ERROR_INVALID_PARAMETER, "the key",
                                       std::to_string(depth) +
                                           " levels below its root, deeper than "
                                           "the registry's limit of " +
                                           std::to_string(host::kMaxKeyDepth));
    bool created = false;
    for (const NameRef &name : names) {
        if (name.length > host::kMaxKeyNameChars) {
            error = ERROR_INVALID_PARAMETER;
            break;
        }
        error = FindChild(at.db, at.id, name, &at.id);
        if (error == ERROR_FILE_NOT_FOUND) {
            error = CreateChild(at.db, at.id, name, &at.id);
            created = true;
        }
        if (error != ERROR_SUCCESS) break;
    }
    // As on Windows, parents made before a name that fails stay made.
    if (error == ERROR_INVALID_PARAMETER && !created) return error;
    if (error != ERROR_SUCCESS && error != ERROR_INVALID_PARAMETER) return error;
    LONG committed = write.Commit();
    if (committed != ERROR_SUCCESS) return committed;
    if (error != ERROR_SUCCESS) return error;
    if (Disposition) *Disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    return NewHandle(at.handle->store, at.id, Access, depth, Result);
}

LONG RegSetValueExW(HKEY Key, LPCWSTR Name, DWORD, DWORD Type, const BYTE *Data, DWORD Size)
{
    host::Transaction write;
    OpenedKey at;
    LONG error = BeginOperation(Key, KEY_SET_VALUE, true, &write, &at, 0, kKeyCheckedLater);
    if (error != ERROR_SUCCESS) return error;
    NameRef name;
    if ((error = ValueName(Name, &name)) != ERROR_SUCCESS) return error;
    if (!Data && Size) return ERROR_INVALID_PARAMETER;
    // An existing value of the same name keeps its spelling and takes the new type and data. It
    // is also proof that its key still exists, since a key goes with its values: only a new
    // value needs the key checked. (Two simple statements cost less than one upsert.)
    std::string fold = FoldOf(at.db, name);
    host::Statement update(at.db,
                           "UPDATE value SET type = ?3, data = ?4 WHERE key = ?1 AND fold = ?2");
    update.BindInt(1, at.id);
    update.BindBytes(2, fold.data(), fold.size());
    update.BindInt(3, Type);
    update.BindBytes(4, Data, Size);
    int rc = update.Step();
    if (rc != SQLITE_DONE) return host::StoreError(at.db, rc);
    if (sqlite3_changes(at.db) == 0) {
        if ((error = KeyStillExists(at)) != ERROR_SUCCESS) return error;
        host::Statement insert(
            at.db, "INSERT INTO value(key, fold, name, type, data) VALUES(?1, ?2, ?3, ?4, ?5)");
        insert.BindInt(1, at.id);
        insert.BindBytes(2, fold.data(), fold.size());
        insert.BindBytes(3, name.units, name.length * 2);
        insert.BindInt(4, Type);
        insert.BindBytes(5, Data, Size);
        if ((rc = insert.Step()) != SQLITE_DONE) return host::StoreError(at.db, rc);
    }
    return write.Commit();
}

LONG RegQueryValueExW(HKEY Key, LPCWSTR Name, DWORD *, DWORD *Type, BYTE *Data, DWORD *Size)
{
    host::Transaction read;
    OpenedKey at;
    NameRef name;
    bool named = ValueName(Name, &name) == ERROR_SUCCESS;
    // Before the read transaction, which would take back what the copy is given.
    LONG error = named ? ReadAhead(Key, {}, host::kTreeValue, name) : ERROR_SUCCESS;
    if (error != ERROR_SUCCESS) return error;
    if ((error = BeginOperation(Key, KEY_QUERY_VALUE, false, &read, &at)) != ERROR_SUCCESS)
        return error;
    if (!named) return ERROR_FILE_NOT_FOUND;
    host::Statement get(at.db, "SELECT type, data FROM value WHERE key = ?1 AND fold = ?2");
    std::string fold = FoldOf(at.db, name);
    get.BindInt(1, at.id);
    get.BindBytes(2, fold.data(), fold.size());
    int rc = get.Step();
    if (rc != SQLITE_ROW)
        return rc == SQLITE_DONE ? ERROR_FILE_NOT_FOUND : host::StoreError(at.db, rc);
    if (Type) *Type = (DWORD)get.ColumnInt(0);
    size_t size;
    const void *bytes = get.ColumnBytes(1, &size);
    return CopyData(bytes, size, Data, Size);
}

namespace
{

// The Index-th row of an ordered listing through a handle (subkeys or values), given to use;
// ERROR_NO_MORE_ITEMS past the last. The two statements are StepTo's.
template <typename Use>
LONG Enumerate(HKEY key, REGSAM needed, bool values, const char *after_sql, const char *counted_sql,
               int fold_column, DWORD index, Use use)
{
    host::Transaction read;
    OpenedKey at;
    // Before the read transaction, which would take back what the copy is given.
    LONG error = ReadAhead(key, {}, host::kTreeKey);
    if (error != ERROR_SUCCESS) return error;
    if ((error = BeginOperation(key, needed, false, &read, &at)) != ERROR_SUCCESS) return error;
    host::Statement after(at.db, after_sql), counted(at.db, counted_sql);
    host::Statement *row;
    Cursor *cursor = values ? &at.handle->values : &at.handle->subkeys;
    int rc = StepTo(&after, &counted, fold_column, cursor, at.id, index, &row);
    if (rc != SQLITE_ROW)
        return rc == SQLITE_DONE ? ERROR_NO_MORE_ITEMS : host::StoreError(at.db, rc);
    return use(row);
}

} // namespace

LONG RegEnumKeyExW(HKEY Key, DWORD Index, LPWSTR Name, DWORD *NameChars, DWORD *, LPWSTR,
                   DWORD *ClassChars, void *)
{
    if (IsUsersRoot(Key)) {
        std::string user;
        host::ClearErrorDetail();
        LONG error = host::UserTreeName(Index, &user);
        if (error != ERROR_SUCCESS) return error;
        if (ClassChars) *ClassChars = 0;
        std::u16string name;
        host::Utf8ToUtf16(user.c_str(), &name);
        return CopyName(name.data(), name.size() * 2, Name, NameChars);
    }
    return Enumerate(Key, KEY_ENUMERATE_SUB_KEYS, false,
                     "SELECT name, fold FROM key WHERE parent = ?1 AND fold > ?2"
                     " ORDER BY fold LIMIT 1",
                     "SELECT name, fold FROM key WHERE parent = ?1 ORDER BY fold LIMIT 1 OFFSET ?2",
                     1, Index, [&](host::Statement *row) {
                         if (ClassChars) *ClassChars = 0;
                         size_t size;
                         const void *bytes = row->ColumnBytes(0, &size);
                         return CopyName(bytes, size, Name, NameChars);
                     });
}

LONG RegEnumValueW(HKEY Key, DWORD Index, LPWSTR Name, DWORD *NameChars, DWORD *, DWORD *Type,
                   BYTE *Data, DWORD *Size)
{
    if (IsUsersRoot(Key)) return ERROR_NO_MORE_ITEMS;
    return Enumerate(Key, KEY_QUERY_VALUE, true,
                     "SELECT name, type, data, fold FROM value WHERE key = ?1 AND fold > ?2"
                     " ORDER BY fold LIMIT 1",
                     "SELECT name, type, data, fold FROM value WHERE key = ?1"
                     " ORDER BY fold LIMIT 1 OFFSET ?2",
                     3, Index, [&](host::Statement *row) {
                         size_t size;
                         const void *bytes = row->ColumnBytes(0, &size);
                         LONG error = CopyName(bytes, size, Name, NameChars);
                         if (error != ERROR_SUCCESS) return error;
                         if (Type) *Type = (DWORD)row->ColumnInt(1);
                         bytes = row->ColumnBytes(2, &size);
                         return CopyData(bytes, size, Data, Size);
                     });
}

LONG RegDeleteValueW(HKEY Key, LPCWSTR Name)
{
    host::Transaction write;
    OpenedKey at;
    LONG error = BeginOperation(Key, KEY_SET_VALUE, true, &write, &at);
    if (error != ERROR_SUCCESS) return error;
    NameRef name;
    if (ValueName(Name, &name) != ERROR_SUCCESS) return ERROR_FILE_NOT_FOUND;
    host::Statement remove(at.db, "DELETE FROM value WHERE key = ?1 AND fold = ?2");
    std::string fold = FoldOf(at.db, name);
    remove.BindInt(1, at.id);
    remove.BindBytes(2, fold.data(), fold.size());
    int rc = remove.Step();
    if (rc != SQLITE_DONE) return host::StoreError(at.db, rc);
    if (sqlite3_changes(at.db) == 0) return ERROR_FILE_NOT_FOUND;
    return write.Commit();
}

LONG RegDeleteTreeW(HKEY Key, LPCWSTR SubKey)
{
    // As on Windows, the handle given must have the rights to list, read and delete its tree.
    const REGSAM kTreeRights = DELETE | KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE | KEY_SET_VALUE;
    const Handle *given = Resolve(Key);
    if (given && (given->access & kTreeRights) != kTreeRights) return ERROR_ACCESS_DENIED;
    HKEY target = Key;
    bool opened = SubKey && *SubKey;
    if (opened) {
        LONG error = RegOpenKeyExW(Key, SubKey, 0, KEY_ALL_ACCESS, &target);
        if (error != ERROR_SUCCESS) return error;
    }
    host::Transaction write;
    OpenedKey at;
    LONG error = BeginOperation(target, 0, true, &write, &at);
    if (opened) RegCloseKey(target);
    if (error != ERROR_SUCCESS) return error;
    // Everything below the key goes; the key itself only when it was named as a subkey.
    static const char kTree[] = "WITH RECURSIVE tree(id) AS (SELECT ?1 UNION ALL"
                                " SELECT key.id FROM key JOIN tree ON key.parent = tree.id) ";
    static const std::string values = std::string(kTree) + "DELETE FROM value WHERE key IN tree";
    static const std::string keys =
        std::string(kTree) + "DELETE FROM key WHERE id IN tree AND (?2 OR id <> ?1)";
    host::Statement remove_values(at.db, values.c_str());
    host::Statement remove_keys(at.db, keys.c_str());
    remove_values.BindInt(1, at.id);
    remove_keys.BindInt(1, at.id);
    remove_keys.BindInt(2, opened);
    int rc = remove_values.Step();
    if (rc == SQLITE_DONE) rc = remove_keys.Step();
    if (rc != SQLITE_DONE) return host::StoreError(at.db, rc);
    return write.Commit();
}

LONG RegCloseKey(HKEY Key)
{
    if (Key == HKEY_LOCAL_MACHINE || Key == HKEY_CURRENT_USER || IsUsersRoot(Key))
        return ERROR_SUCCESS;
    Handle *handle = Resolve(Key);
    if (!handle) return ERROR_INVALID_HANDLE;
    handle->open = false;
    CloseIfUnused(handle->store);
    return ERROR_SUCCESS;
}

LONG HostReadTree(HKEY Key)
{
    return ReadAhead(Key, {}, host::kTreeSubtree);
}
