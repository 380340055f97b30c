// The reliability tests' shared harness: a store of its own in a temporary folder, with the
// programs that use it (Store), and the helpers that look into stores and their copies.
#ifndef TESTS_STORE_FIXTURE_H
#define TESTS_STORE_FIXTURE_H

#include "harness.h"
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <fcntl.h>
#include <stdlib.h>
#include <dirent.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <functional>
#include <iostream>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace reliability
{

inline const std::regex kReportText("(-?[0-9]+\\.[0-9]{3};){3}");

inline int Exec(const std::string &path, const char *sql)
{
    sqlite3 *db = nullptr;
    int rc = sqlite3_open(path.c_str(), &db);
    if (rc == SQLITE_OK) rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
    sqlite3_close(db);
    return rc;
}

// A store of its own in a temporary folder, with the programs that use it.
class Store : public ::testing::Test
{
  protected:
    std::string folder, path;

    void SetUp() override
    {
        folder = MakeTempFolder("reliability");
        ASSERT_FALSE(folder.empty());
        UseStore(folder + "/registry.db");
    }

    void TearDown() override
    {
        if (!mount_point.empty()) umount2(mount_point.c_str(), MNT_DETACH);
        RemoveFolder(folder);
    }

    void UseStore(const std::string &store) { path = store; }

    Args Env() const { return {"HOSTREG_PATH=" + path}; }

    // The machine store below the folder, and the environment in which root's runs use it.
    std::string Machine() const { return folder + "/machine/machine.db"; }
    Args MachineEnv() const
    {
        return {"HOSTREG_PATH=", "HOSTREG_MACHINE_PATH=" + Machine(),
                "XDG_STATE_HOME=" + folder + "/root", "ASAN_OPTIONS=detect_leaks=0"};
    }

    Programs Tools() const
    {
        return HostPrograms(::Env("RELIABILITY_REPORTER"), ::Env("RELIABILITY_REG"), path);
    }
    Outcome Reporter(const Args &args) const { return Tools().Reporter(args, 60); }
    Outcome Reg(const Args &args) const { return Tools().Reg(args, 60); }

    void MakeKey(const std::string &key)
    {
        Outcome o = Reg({"add", key, "/f"});
        ASSERT_EQ(o.exit_code, 0) << o.err;
    }

    // The data of a value ("" for the unnamed one), or "<missing>".
    std::string Data(const std::string &key, const std::string &name) const
    {
        return Tools().Data(key, name);
    }

    std::string Integrity() const
    {
        sqlite3 *db = nullptr;
        std::string result = "cannot open";
        if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
            sqlite3_stmt *check = nullptr;
            sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &check, nullptr);
            result = check && sqlite3_step(check) == SQLITE_ROW
                         ? (const char *)sqlite3_column_text(check, 0)
                         : sqlite3_errmsg(db);
            sqlite3_finalize(check);
        }
        sqlite3_close(db);
        return result;
    }

    // The values whose key is gone: none, whatever was deleted.
    int Orphans() const
    {
        sqlite3 *db = nullptr;
        int orphans = -1;
        if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
            sqlite3_stmt *count = nullptr;
            sqlite3_prepare_v2(db,
                               "SELECT count(*) FROM value WHERE key NOT IN (SELECT id FROM key)",
                               -1, &count, nullptr);
            if (count && sqlite3_step(count) == SQLITE_ROW) orphans = sqlite3_column_int(count, 0);
            sqlite3_finalize(count);
        }
        sqlite3_close(db);
        return orphans;
    }

    // Mounts a small tmpfs in the folder and moves the store there; false when not possible.
    bool MountSmallVolume(const char *size)
    {
        if (geteuid() != 0) return false;
        mount_point = folder + "/volume";
        mkdir(mount_point.c_str(), 0700);
        std::string options = std::string("size=") + size + ",mode=0700";
        if (mount("tmpfs", mount_point.c_str(), "tmpfs", 0, options.c_str()) != 0) {
            mount_point.clear();
            return false;
        }
        UseStore(mount_point + "/registry.db");
        return true;
    }

    // Fills the small volume to its last block with a file of its own; the file's path.
    std::string FillVolume()
    {
        std::string filler = mount_point + "/filler";
        int fd = open(filler.c_str(), O_CREAT | O_WRONLY, 0600);
        std::string block(4096, 'x');
        while (write(fd, block.data(), block.size()) > 0) {
        }
        close(fd);
        return filler;
    }

    std::string mount_point;
};

// Nanoseconds since boot, the clock of the queue's last move (queue.cpp).
inline uint64_t BootNanoseconds()
{
    struct timespec now;
    clock_gettime(CLOCK_BOOTTIME, &now);
    return (uint64_t)now.tv_sec * 1000000000u + (uint64_t)now.tv_nsec;
}

// Files the store's folder holds whose names begin with the store's.
inline std::vector<std::string> Leftovers(const std::string &folder)
{
    std::vector<std::string> names;
    if (DIR *dir = opendir(folder.c_str())) {
        while (struct dirent *entry = readdir(dir))
            if (strstr(entry->d_name, ".new-")) names.push_back(entry->d_name);
        closedir(dir);
    }
    return names;
}

// The journal mode bytes of the store's header: 2 and 2 in WAL mode, 1 and 1 with a rollback
// journal; empty when there is no store.
inline std::string JournalModes(const std::string &path)
{
    std::string header = ReadFile(path);
    return header.size() < 20 ? "" : std::to_string(header[18]) + std::to_string(header[19]);
}

// A store of layout version 1, as an earlier hostreg made it: key ids that deleting frees, and
// folds from the C library's lower case, which took the Kelvin sign for "k". extra adds rows.
inline std::string Layout1(const std::string &extra)
{
    return "PRAGMA journal_mode=WAL; PRAGMA application_id=1752327527; PRAGMA user_version=1;"
           "CREATE TABLE key(id INTEGER PRIMARY KEY, parent INTEGER NOT NULL, name BLOB NOT NULL,"
           " fold BLOB NOT NULL, UNIQUE(parent, fold));"
           "CREATE TABLE value(key INTEGER NOT NULL, fold BLOB NOT NULL, name BLOB NOT NULL,"
           " type INTEGER NOT NULL, data BLOB NOT NULL, PRIMARY KEY(key, fold)) WITHOUT ROWID;"
           "INSERT INTO key VALUES(1, 0, x'', x'0001'), (2, 0, x'', x'0002'),"
           " (3, 1, x'53006f00660074007700610072006500', x'0073006f006600740077006100720065'),"
           " (4, 2, x'53006f00660074007700610072006500', x'0073006f006600740077006100720065'),"
           " (5, 4, x'4f006c006400', x'006f006c0064')," // HKCU\Software\Old
           " (6, 5, x'2a21', x'006b');"                 // ...\Old\<KELVIN SIGN>
           "INSERT INTO value VALUES(5, x'006b006500700074', x'4b00650070007400',"
           " 1, x'6b0065007000740000');" + // Kept = "kept"
           extra +
           "PRAGMA wal_checkpoint(TRUNCATE);";
}

inline int LayoutVersion(const std::string &path)
{
    std::string header = ReadFile(path).substr(0, 64);
    return header.size() < 64 ? -1 : (unsigned char)header[63];
}

// HKEY_LOCAL_MACHINE is one store for the machine, which every user reads and only root writes;
// HKEY_CURRENT_USER is each user's own. Run as root and as a second, unprivileged user.
// The machine store's copy as users read it: a value's data, or "<missing>" (names and data in
// UTF-16LE, the data's ASCII shown).
// The machine store's current published copy, opened as everyone but root reads it; null when
// it cannot be.
inline sqlite3 *OpenPublished(const std::string &machine)
{
    sqlite3 *db = nullptr;
    std::string uri = "file:" + machine + "-published?immutable=1";
    if (sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) ==
        SQLITE_OK)
        return db;
    sqlite3_close(db);
    return nullptr;
}

inline std::string PublishedData(const std::string &machine, const std::string &name)
{
    std::string data = "<missing>", utf16;
    for (char c : name)
        utf16 += std::string{c, '\0'};
    sqlite3 *db = OpenPublished(machine);
    sqlite3_stmt *read = nullptr;
    if (db) sqlite3_prepare_v2(db, "SELECT data FROM value WHERE name = ?1", -1, &read, nullptr);
    sqlite3_bind_blob(read, 1, utf16.data(), (int)utf16.size(), SQLITE_TRANSIENT);
    if (read && sqlite3_step(read) == SQLITE_ROW) {
        data.clear();
        const char *bytes = (const char *)sqlite3_column_blob(read, 0);
        for (int i = 0; i + 1 < sqlite3_column_bytes(read, 0) && bytes[i]; i += 2)
            data += bytes[i];
    }
    sqlite3_finalize(read);
    sqlite3_close(db);
    return data;
}

// The values the machine store's current published copy holds, as everyone but root reads it.
inline int64_t PublishedValues(const std::string &machine)
{
    int64_t count = -1;
    sqlite3 *db = OpenPublished(machine);
    sqlite3_stmt *read = nullptr;
    if (db) sqlite3_prepare_v2(db, "SELECT count(*) FROM value", -1, &read, nullptr);
    if (read && sqlite3_step(read) == SQLITE_ROW) count = sqlite3_column_int64(read, 0);
    sqlite3_finalize(read);
    sqlite3_close(db);
    return count;
}

// The copy users read follows every kind of change root makes, each applied to the copy that is
// not current (its file kept: the write costs the change); a copy a reader holds is built anew
// instead, and the reader's copy stays as it was.
// Leaves beside file a hot rollback journal of the database whose bytes are given, as an older
// version killed in the middle of a change left one: a transaction on those bytes, still open.
inline void LeaveHotJournal(const std::string &bytes, const std::string &file)
{
    std::string scratch = file + ".scratch";
    WriteFile(scratch, bytes);
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(scratch.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "PRAGMA journal_mode=TRUNCATE;PRAGMA synchronous=OFF;BEGIN;"
                           "UPDATE value SET type = type + 1",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    std::string journal = ReadFile(scratch + "-journal");
    ASSERT_NE(journal, "");
    WriteFile(file + "-journal", journal);
    sqlite3_close(db);
    unlink(scratch.c_str());
    unlink((scratch + "-journal").c_str());
}
} // namespace reliability

#endif
