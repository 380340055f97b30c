// The registry's store: one SQLite database file that holds every key and value.
#ifndef HOST_STORE_H
#define HOST_STORE_H

#include "hostapi.h"

#include <sqlite3.h>

#include <string>

namespace host
{

// The store file's path: HOSTREG_PATH, else $XDG_STATE_HOME/hostreg/registry.db, else
// ~/.local/state/hostreg/registry.db.
std::string StorePath();

// This process's connection to the store, opened on first use and created, with HKLM\Software
// and HKCU\Software, when the file does not exist. Null with *error set when the file cannot be
// opened or is not a store; a file that is not a store is left as it is.
sqlite3 *Store(LONG *error);

// The Windows error code for an SQLite result code, recording the store's message for
// StoreDiagnostic.
LONG StoreError(sqlite3 *db, int rc);

// One line saying what went wrong with the store last, naming its file; empty if nothing did.
const std::string &StoreDiagnostic();

// A statement prepared on the store, reset when it goes out of scope. On this process's
// connection it is prepared once and kept; on any other it is finalised.
class Statement
{
  public:
    Statement(sqlite3 *db, const char *sql);
    ~Statement();
    Statement(const Statement &) = delete;
    Statement &operator=(const Statement &) = delete;

    bool ok() const { return stmt_ != nullptr; }
    // Binds UTF-16 units as their little-endian bytes; an empty run binds an empty blob.
    void BindBytes(int index, const void *bytes, size_t size);
    void BindInt(int index, int64_t number);
    // SQLITE_ROW, SQLITE_DONE or an error code.
    int Step();
    int64_t ColumnInt(int column);
    const void *ColumnBytes(int column, size_t *size);

  private:
    sqlite3_stmt *stmt_ = nullptr;
    bool cached_;
};

// A write transaction: BEGIN IMMEDIATE, so that a writer waits for the lock at the start, where
// the busy timeout applies; rolled back unless committed.
class Transaction
{
  public:
    explicit Transaction(sqlite3 *db, const char *begin = "BEGIN IMMEDIATE");
    ~Transaction();
    int begun() const { return rc_; }
    int Commit();

  private:
    sqlite3 *db_;
    int rc_;
    bool open_;
};

} // namespace host

#endif
