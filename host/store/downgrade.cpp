// downgrade-store STORE: takes a registry store back to layout 2, which releases before 1.1.0
// read, for a downgrade to one of them; the package's prerm runs it on the machine store, and each
// user may on their own (docs/registry.md). Root's store, the machine's, gets the modes those
// releases gave it, 0644, as their users read the store itself. Exit 0 once done (or when there
// was nothing to do), 1 with one line naming the store and the reason.
#include "layout.h"
#include "store.h"

#include <sqlite3.h>

#include <stdio.h>
#include <sys/stat.h>

#include <string>

// Copies the whole log into the store and empties it: SQLITE_BUSY when a reader kept a part out.
static int Checkpoint(sqlite3 *db)
{
    int log = 0, copied = 0;
    int rc = sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, &log, &copied);
    return rc == SQLITE_OK && copied < log ? SQLITE_BUSY : rc;
}

int main(int argc, char **argv)
{
    if (argc != 2) {
        fputs("usage: downgrade-store STORE\n", stderr);
        return 1;
    }
    const std::string path = argv[1];
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        fprintf(stderr, "downgrade-store: %s: not a registry store\n", path.c_str());
        return 1;
    }
    sqlite3 *db = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    // As the programs' own connections: the log stays as it is at close, with no checkpoint
    // into a store that is refused.
    if (rc == SQLITE_OK) host::SetUpConnection(db);
    int version = -1;
    if (rc == SQLITE_OK) rc = host::DowngradeLayout(db, &version);
    // Into the store itself, whose header the older release reads before its log.
    if (rc == SQLITE_OK) rc = Checkpoint(db);
    if (rc != SQLITE_OK) {
        std::string why = version > host::kLayoutVersion
                              ? "a store of layout version " + std::to_string(version) +
                                    ", later than this release knows"
                          : rc == SQLITE_CORRUPT
                              ? "damaged (SQLite's quick check fails): left as it is"
                              : sqlite3_errmsg(db);
        fprintf(stderr, "downgrade-store: %s: %s\n", path.c_str(), why.c_str());
        sqlite3_close(db);
        return 1;
    }
    sqlite3_close(db);
    if (st.st_uid == 0)
        for (const char *suffix : {"", "-wal", "-shm"})
            chmod((path + suffix).c_str(), 0644);
    return 0;
}
