// The store's layout: its tables, identity and version, a fresh store's contents, and the upgrade
// of an older layout: the tables are made, checked and upgraded here, and a change of layout is
// made here; the registry functions' statements over them are in registry.cpp.
#ifndef HOST_LAYOUT_H
#define HOST_LAYOUT_H

#include <sqlite3.h>

#include <string>

namespace host
{

// The store's SQLite application id ("hreg") and the layout version it keeps in user_version.
// Version 1 reused the ids of deleted keys and folded names by the C library's locale; version 2
// never reuses an id and folds by host/names.h; version 3 adds the table publication, one row:
// the number of commits that changed the store, and in a published copy (copies.h) the changes
// that brought it to that commit from the one before.
const int kApplicationId = 0x68726567;
const int kLayoutVersion = 3;
const int kOldestLayoutVersion = 1;

// Writes a fresh store's page size, identity and tables, with the two roots and the Software key
// below each, in db's open transaction; an SQLite result code.
int CreateLayout(sqlite3 *db);

// Writes the same tables and the two roots, with nothing below them, in db's open transaction;
// an SQLite result code.
int CreateEmptyLayout(sqlite3 *db);

// The table publication, as CREATE TABLE IF NOT EXISTS, with its one row of no commits.
extern const char kPublicationTable[];

// Whether db's schema is the registry's own and nothing else (the tables key and value, and
// publication from version 3, as plain tables without generated columns, and SQLite's own
// indexes and counters), before anything is
// read from a store that someone else made: SQLITE_OK; SQLITE_CORRUPT with *why set when it is
// not; else the failing read's code.
int CheckLayout(sqlite3 *db, std::string *why);

// Takes the store back to layout 2, which releases before 1.1.0 read, for a downgrade: the table
// publication goes, every key, id, value and byte stays, in one transaction; *version is the
// version it had. SQLITE_OK, changing nothing, for a store of version 2 or before; SQLITE_ERROR
// for one of a later version than this, SQLITE_CORRUPT for one that SQLite's quick check finds
// damaged, each left as it is.
int DowngradeLayout(sqlite3 *db, int *version);

// Brings a store of an older layout version to this one within db's open write transaction; an
// SQLite result code. When two names of one key fold alike under this layout, nothing is
// changed, the result is SQLITE_CONSTRAINT and *collision says which names in which key.
int UpgradeLayout(sqlite3 *db, int version, std::string *collision);

// The fold a store of layout version 1 holds: the C library's lower case in C.UTF-8, which
// differs from host/names.h's Fold on a few characters (the Kelvin sign was "k"). Such a store
// is read with it until its first writer upgrades it.
std::string FoldOfLayout1(const char16_t *name, size_t units);

} // namespace host

#endif
