// The statements prepared on this process's connections, each prepared once and kept.
#include "connections.h"

namespace host
{

// Reuses the statement kept for the same sql on this connection, so two Statements alive at once
// with one sql share its cursor and bindings. A failed preparation is not kept, and Step returns
// its code.
Statement::Statement(sqlite3 *db, const char *sql) : prepared_(SQLITE_OK)
{
    StoreConnection *store = Find(db);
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
        // A reset leaves the bindings in place, and the next user of this sql would inherit them.
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
    }
}

void Statement::BindBytes(int index, const void *bytes, size_t size)
{
    // A null pointer would bind NULL, so size 0 passes this byte's address with length 0.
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
    // Ends the statement's read now, not at destruction; the bindings stay for another Step.
    if (rc != SQLITE_ROW) sqlite3_reset(stmt_);
    return rc;
}

int64_t Statement::ColumnInt(int column)
{
    return sqlite3_column_int64(stmt_, column);
}

const void *Statement::ColumnBytes(int column, size_t *size)
{
    // Valid only until the next Step or the destructor; null for an empty blob.
    const void *bytes = sqlite3_column_blob(stmt_, column);
    *size = (size_t)sqlite3_column_bytes(stmt_, column);
    return bytes;
}

int Exec(sqlite3 *db, const char *sql)
{
    Statement statement(db, sql);
    int rc = statement.Step();
    // A first row counts as success; the destructor's reset drops the rest.
    return rc == SQLITE_DONE || rc == SQLITE_ROW ? SQLITE_OK : rc;
}

} // namespace host
