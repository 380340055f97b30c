// What the registry promises under load, crashes, faults and hostile input: nothing lost,
// nothing torn, and a clear error instead of a hang.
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

namespace
{

const std::regex kReportText("(-?[0-9]+\\.[0-9]{3};){3}");

int Exec(const std::string &path, const char *sql)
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

TEST_F(Store, ConcurrentWritersLoseNothing)
{
    MakeKey("HKCU\\Software\\Load");
    std::vector<Outcome> outcomes(72);
    std::vector<std::thread> runs;
    for (size_t i = 0; i < outcomes.size(); i++) {
        runs.emplace_back([this, i, &outcomes] {
            if (i < 32)
                outcomes[i] = Reporter({folder, "HKCU", "Software\\Load", "V" + std::to_string(i)});
            else if (i < 64)
                outcomes[i] = Reporter({folder, "HKCU", "Software\\Load", "Shared"});
            else
                outcomes[i] = Reg({"add", "HKCU\\Software\\Load", "/v", "H" + std::to_string(i),
                                   "/d", "hostreg " + std::to_string(i), "/f"});
        });
    }
    for (auto &run : runs)
        run.join();
    for (size_t i = 0; i < outcomes.size(); i++)
        EXPECT_EQ(outcomes[i].exit_code, 0) << "run " << i << ": " << outcomes[i].err;
    for (int i = 0; i < 32; i++)
        EXPECT_TRUE(
            std::regex_match(Data("HKCU\\Software\\Load", "V" + std::to_string(i)), kReportText))
            << "V" << i;
    for (int i = 64; i < 72; i++)
        EXPECT_EQ(Data("HKCU\\Software\\Load", "H" + std::to_string(i)),
                  "hostreg " + std::to_string(i));
    EXPECT_TRUE(std::regex_match(Data("HKCU\\Software\\Load", "Shared"), kReportText));
    EXPECT_EQ(Integrity(), "ok");
}

// A listing, a search and an export each show one committed state: while imports replace every
// value of a tree at once, each output holds the values of one import, never a mix.
TEST_F(Store, ListingsShowOneCommittedStateWhileWritersChangeIt)
{
    const int kKeys = 4, kValues = 50;
    std::string files[2];
    for (int state = 0; state < 2; state++) {
        std::string text = "REGEDIT4\n";
        for (int k = 0; k < kKeys; k++) {
            text += "\n[HKEY_CURRENT_USER\\Software\\Snap\\K" + std::to_string(k) + "]\n";
            for (int v = 0; v < kValues; v++)
                text += "\"v" + std::to_string(v) + "\"=\"state" + std::to_string(state) + "\"\n";
        }
        files[state] = folder + "/state" + std::to_string(state) + ".reg";
        WriteFile(files[state], text);
    }
    ASSERT_EQ(Reg({"import", files[0]}).exit_code, 0);
    std::atomic<bool> done(false);
    std::atomic<int> imports(0), failed_imports(0);
    std::thread writer([&] {
        for (int i = 1; !done; i++) {
            if (Reg({"import", files[i % 2]}).exit_code != 0) failed_imports++;
            imports++;
        }
    });
    const std::regex state("state[01]");
    const Args readers[] = {{"query", "HKCU\\Software\\Snap", "/s"},
                            {"query", "HKCU\\Software\\Snap", "/s", "/v", "v7"}};
    int mixed = 0, reads = 0;
    for (int round = 0; round < 30; round++) {
        for (const Args &args : readers) {
            Outcome o = Reg(args);
            ASSERT_EQ(o.exit_code, 0) << o.err;
            std::set<std::string> seen;
            for (auto m = std::sregex_iterator(o.out.begin(), o.out.end(), state);
                 m != std::sregex_iterator(); ++m)
                seen.insert(m->str());
            EXPECT_EQ(seen.size(), 1u) << o.out;
            mixed += seen.size() != 1;
            reads++;
        }
        std::string exported = folder + "/snap.reg";
        Outcome o = Reg({"export", "HKCU\\Software\\Snap", exported, "/y"});
        ASSERT_EQ(o.exit_code, 0) << o.err;
        std::string bytes = ReadFile(exported), narrow;
        for (size_t i = 2; i < bytes.size(); i += 2)
            narrow.push_back(bytes[i]);
        bool zero = narrow.find("state0") != std::string::npos,
             one = narrow.find("state1") != std::string::npos;
        EXPECT_NE(zero, one) << "an export holds both states";
        reads++;
    }
    done = true;
    writer.join();
    EXPECT_EQ(failed_imports, 0);
    EXPECT_EQ(mixed, 0) << "of " << reads << " reads, while " << imports << " imports ran";
}

// Writers queue: many writers, each setting its own value again and again for 20 seconds, are
// never refused as busy, however long the queue, and each one's last value is there.
TEST_F(Store, QueuedWritersAreNeverRefusedWhileTheQueueMoves)
{
    MakeKey("HKCU\\Software\\Queue");
    for (int writers : {64, 512}) {
        SCOPED_TRACE(std::to_string(writers) + " writers");
        std::vector<int> last(writers, -1), failures(writers, 0);
        std::vector<std::string> errors(writers);
        std::vector<std::thread> threads;
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (int w = 0; w < writers; w++) {
            threads.emplace_back([&, w] {
                std::string mine = folder + "/w" + std::to_string(w);
                mkdir(mine.c_str(), 0700);
                for (int n = 0; std::chrono::steady_clock::now() < end; n++) {
                    Outcome o =
                        RunAtOnce({{::Env("RELIABILITY_REG"), "add", "HKCU\\Software\\Queue", "/v",
                                    "W" + std::to_string(w), "/d", std::to_string(n), "/f"}},
                                  Env(), mine, 60)[0];
                    if (o.exit_code == 0) {
                        last[w] = n;
                    } else {
                        failures[w]++;
                        errors[w] = o.err;
                    }
                }
            });
        }
        for (std::thread &thread : threads)
            thread.join();
        int runs = 0;
        for (int w = 0; w < writers; w++) {
            EXPECT_EQ(failures[w], 0) << "writer " << w << ": " << errors[w];
            ASSERT_GE(last[w], 0) << "writer " << w << " never wrote";
            EXPECT_EQ(Data("HKCU\\Software\\Queue", "W" + std::to_string(w)),
                      std::to_string(last[w]));
            runs += last[w] + 1;
        }
        std::cout << writers << " writers for 20 s: " << runs << " writing runs" << std::endl;
    }
    EXPECT_EQ(Integrity(), "ok");
}

// 2,000 runs of the reporter started at once, each to a value of its own: every one waits its
// turn and writes.
TEST_F(Store, TwoThousandQueuedWritersStartedAtOnceAllWrite)
{
    MakeKey("HKCU\\Software\\Burst");
    std::vector<std::vector<std::string>> commands;
    for (int i = 0; i < 2000; i++)
        commands.push_back({::Env("RELIABILITY_REPORTER"), folder, "HKCU", "Software\\Burst",
                            "V" + std::to_string(i)});
    std::vector<Outcome> outcomes = RunAtOnce(commands, Env(), folder, 600);
    int failed = 0;
    for (size_t i = 0; i < outcomes.size(); i++) {
        if (outcomes[i].exit_code == 0) continue;
        if (failed++ < 5) ADD_FAILURE() << "run " << i << ": " << outcomes[i].err;
    }
    EXPECT_EQ(failed, 0);
    Outcome listing = Reg({"query", "HKCU\\Software\\Burst"});
    ASSERT_EQ(listing.exit_code, 0) << listing.err;
    const std::regex value("\n    V[0-9]+    REG_SZ    (-?[0-9]+\\.[0-9]{3};){3}");
    EXPECT_EQ(std::distance(std::sregex_iterator(listing.out.begin(), listing.out.end(), value),
                            std::sregex_iterator()),
              2000);
    EXPECT_EQ(Integrity(), "ok");
}

// Writers killed at random instants: the store always opens, and every value is whole.
TEST_F(Store, KilledWritersLeaveEveryValueOldOrNew)
{
    MakeKey("HKCU\\Software\\Crash");
    std::mt19937 random(20261220);
    const std::string key = "HKCU\\Software\\Crash";
    std::string last_text; // the text hostreg last wrote whole, or "" before the first
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(40);
    int kills = 0;
    for (int round = 0; round < 300 && std::chrono::steady_clock::now() < deadline; round++) {
        // Long texts, so that a write spans several pages of the store.
        std::string text =
            "round " + std::to_string(round) + " " + std::string(6000, (char)('a' + round % 26));
        long delay = std::uniform_int_distribution<long>(0, 15000)(random);
        bool killed;
        if (round % 2 == 0)
            killed = RunKilledAfter(
                {::Env("RELIABILITY_REG"), "add", key, "/v", "Text", "/d", text, "/f"}, Env(),
                delay);
        else
            killed = RunKilledAfter(
                {::Env("RELIABILITY_REPORTER"), folder, "HKCU", "Software\\Crash", "Report"}, Env(),
                delay);
        kills += killed;

        std::string now = Data(key, "Text");
        if (round % 2 == 0) {
            ASSERT_TRUE(now == text || now == last_text ||
                        (last_text.empty() && now == "<missing>"))
                << "round " << round << ": a torn value: " << now.substr(0, 40);
            if (now == text) last_text = text;
        } else {
            std::string report = Data(key, "Report");
            ASSERT_TRUE(report == "<missing>" || std::regex_match(report, kReportText)) << report;
        }
        if (round % 25 == 0) {
            ASSERT_EQ(Integrity(), "ok") << "round " << round;
        }
    }
    EXPECT_EQ(Integrity(), "ok");
    EXPECT_GT(kills, 0) << "no writer was killed mid-run; the delays are too long";
}

TEST_F(Store, AFullVolumeFailsClearlyAndKeepsTheOldValues)
{
    if (!MountSmallVolume("1m")) GTEST_SKIP() << "needs root to mount a small tmpfs";
    MakeKey("HKCU\\Software\\Full");
    ASSERT_EQ(Reporter({folder, "HKCU", "Software\\Full", "Old"}).exit_code, 0);
    std::string old = Data("HKCU\\Software\\Full", "Old");
    std::string filler = FillVolume();

    Outcome big =
        Reg({"add", "HKCU\\Software\\Full", "/v", "Big", "/d", std::string(100000, 'b'), "/f"});
    EXPECT_EQ(big.exit_code, 1);
    EXPECT_NE(big.err.find("full"), std::string::npos) << big.err;
    Outcome report = Reporter({folder, "HKCU", "Software\\Full", "New"});
    if (report.exit_code != 0) { // space the store already holds may take a small write
        EXPECT_EQ(report.exit_code, 4);
        EXPECT_NE(report.err.find("disk full"), std::string::npos) << report.err;
        EXPECT_EQ(std::count(report.err.begin(), report.err.end(), '\n'), 1);
    }
    EXPECT_EQ(Data("HKCU\\Software\\Full", "Old"), old);

    unlink(filler.c_str());
    EXPECT_EQ(Data("HKCU\\Software\\Full", "Old"), old);
    EXPECT_EQ(Data("HKCU\\Software\\Full", "Big"), "<missing>");
    EXPECT_EQ(Reporter({folder, "HKCU", "Software\\Full", "New"}).exit_code, 0);
    EXPECT_EQ(Integrity(), "ok");
}

// A copy of a tree is one transaction: on a volume that fills up halfway through, nothing of the
// copy is left, and with space again the same copy is whole.
TEST_F(Store, ACopyThatRunsOutOfSpaceLeavesNothingOfItself)
{
    if (!MountSmallVolume("1m")) GTEST_SKIP() << "needs root to mount a small tmpfs";
    std::string text = "REGEDIT4\n";
    for (int k = 0; k < 10; k++) {
        text += "\n[HKEY_CURRENT_USER\\Software\\Src\\K" + std::to_string(k) + "]\n";
        for (int v = 0; v < 5; v++)
            text += "\"v" + std::to_string(v) + "\"=\"" + std::string(2000, 'a' + (char)k) + "\"\n";
    }
    WriteFile(folder + "/src.reg", text);
    ASSERT_EQ(Reg({"import", folder + "/src.reg"}).exit_code, 0);
    // The import's log emptied, so that the copy needs new space; room for a few of its 50
    // values, not for all of them.
    ASSERT_EQ(Exec(path, "PRAGMA wal_checkpoint(TRUNCATE)"), SQLITE_OK);
    std::string filler = mount_point + "/filler";
    struct statvfs vfs;
    ASSERT_EQ(statvfs(mount_point.c_str(), &vfs), 0);
    long long fill = (long long)vfs.f_bavail * (long long)vfs.f_frsize - 48 * 1024LL;
    int fd = open(filler.c_str(), O_CREAT | O_WRONLY, 0600);
    std::string block(4096, 'x');
    for (long long done = 0; done < fill; done += 4096)
        ASSERT_EQ(write(fd, block.data(), 4096), 4096);
    close(fd);
    Outcome copy = Reg({"copy", "HKCU\\Software\\Src", "HKCU\\Software\\Dst", "/s", "/f"});
    EXPECT_EQ(copy.exit_code, 1);
    EXPECT_NE(copy.err.find("full"), std::string::npos) << copy.err;
    EXPECT_EQ(Reg({"query", "HKCU\\Software\\Dst"}).exit_code, 1) << "a part of the copy is left";
    unlink(filler.c_str());
    EXPECT_EQ(Reg({"query", "HKCU\\Software\\Dst"}).exit_code, 1) << "a part of the copy is left";
    copy = Reg({"copy", "HKCU\\Software\\Src", "HKCU\\Software\\Dst", "/s", "/f"});
    EXPECT_EQ(copy.exit_code, 0) << copy.err;
    EXPECT_EQ(Data("HKCU\\Software\\Dst\\K9", "v4"), std::string(2000, 'j'));
    EXPECT_EQ(Integrity(), "ok");
}

TEST_F(Store, AReadOnlyVolumeFailsClearlyAndStaysReadable)
{
    if (!MountSmallVolume("4m")) GTEST_SKIP() << "needs root to mount a tmpfs read-only";
    MakeKey("HKCU\\Software\\ReadOnly");
    ASSERT_EQ(Reporter({folder, "HKCU", "Software\\ReadOnly", "Old"}).exit_code, 0);
    std::string old = Data("HKCU\\Software\\ReadOnly", "Old");
    ASSERT_EQ(mount("tmpfs", mount_point.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr), 0);

    Outcome report = Reporter({folder, "HKCU", "Software\\ReadOnly", "Old"});
    EXPECT_EQ(report.exit_code, 4);
    EXPECT_NE(report.err.find("read-only storage"), std::string::npos) << report.err;
    Outcome add = Reg({"add", "HKCU\\Software\\ReadOnly", "/v", "New", "/d", "x", "/f"});
    EXPECT_EQ(add.exit_code, 1);
    EXPECT_NE(add.err.find("readonly"), std::string::npos) << add.err;
    EXPECT_EQ(Data("HKCU\\Software\\ReadOnly", "Old"), old);
}

TEST_F(Store, AStoreLockedPastTheBusyTimeoutGivesAClearError)
{
    MakeKey("HKCU\\Software\\Locked");
    sqlite3 *holder = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &holder), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);

    Outcome report = Reporter({folder, "HKCU", "Software\\Locked", "V"});
    Outcome add = Reg({"add", "HKCU\\Software\\Locked", "/v", "W", "/d", "x", "/f"});
    EXPECT_EQ(report.exit_code, 4); // -1 would be a hang, killed by Run
    EXPECT_NE(report.err.find("registry busy"), std::string::npos) << report.err;
    EXPECT_EQ(add.exit_code, 1);
    EXPECT_NE(add.err.find("locked"), std::string::npos) << add.err;
    // A writer waits for the lock rather than give up at once: one released while it waits
    // (a second after it starts, well within its 5) lets it write.
    Outcome waited;
    std::thread writer([&] { waited = Reporter({folder, "HKCU", "Software\\Locked", "V"}); });
    std::this_thread::sleep_for(std::chrono::seconds(1));
    sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
    writer.join();
    sqlite3_close(holder);
    EXPECT_EQ(waited.exit_code, 0) << waited.err;
}

// Nanoseconds since boot, the clock of the queue's last move (queue.cpp).
uint64_t BootNanoseconds()
{
    struct timespec now;
    clock_gettime(CLOCK_BOOTTIME, &now);
    return (uint64_t)now.tv_sec * 1000000000u + (uint64_t)now.tv_nsec;
}

// The writers' queue gives up on a writer that holds it without moving, naming the store, but
// waits past the timeout for as long as others take their turns; behind a writer stopped in its
// turn, every waiter gives up, saying so, and none is let through by another's giving up. The
// test plays the writer that does not move, through the lock file's layout (queue.cpp): it
// draws ticket t (counted at offset 0, under the lock on byte 0), holds its slot, byte 1 + t,
// and, in its turn, writes t at offset 24 and the time at offset 32, and holds SQLite's lock.
TEST_F(Store, AQueueLockedByAWriterThatDoesNotMoveIsGivenUpOn)
{
    MakeKey("HKCU\\Software\\Queue");
    int fd = open((path + "-lock").c_str(), O_RDWR);
    ASSERT_GE(fd, 0) << "a write makes the queue's lock file";
    auto lock_byte = [fd](long at, short type) { return LockByte(fd, at, type); };
    uint64_t ticket = 0;
    ASSERT_EQ(lock_byte(0, F_WRLCK), 0);
    ASSERT_EQ(pread(fd, &ticket, sizeof ticket, 0), (ssize_t)sizeof ticket);
    uint64_t next = ticket + 1, moved = BootNanoseconds();
    ASSERT_EQ(pwrite(fd, &next, sizeof next, 0), (ssize_t)sizeof next);
    long slot = (long)(1 + ticket % 65536);
    ASSERT_EQ(lock_byte(slot, F_WRLCK), 0);
    ASSERT_EQ(lock_byte(0, F_UNLCK), 0);
    ASSERT_EQ(pwrite(fd, &ticket, sizeof ticket, 24), (ssize_t)sizeof ticket);
    ASSERT_EQ(pwrite(fd, &moved, sizeof moved, 32), (ssize_t)sizeof moved);
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);

    std::vector<std::vector<std::string>> writers;
    for (int w = 0; w < 30; w++)
        writers.push_back({::Env("RELIABILITY_REPORTER"), folder, "HKCU", "Software\\Queue",
                           "W" + std::to_string(w)});
    auto start = std::chrono::steady_clock::now();
    std::vector<Outcome> behind = RunAtOnce(writers, Env(), folder, 120);
    std::cout << "30 writers behind a stopped one gave up within "
              << std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()
              << " s" << std::endl;
    for (const Outcome &o : behind) {
        EXPECT_EQ(o.exit_code, 4) << o.err;
        EXPECT_NE(o.err.find("registry busy"), std::string::npos) << o.err;
        EXPECT_NE(o.err.find(path + ": another writer has held it for 5 seconds"),
                  std::string::npos)
            << o.err;
    }
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db);

    // Stopped as it draws its ticket.
    ASSERT_EQ(lock_byte(slot, F_UNLCK), 0);
    ASSERT_EQ(lock_byte(0, F_WRLCK), 0);
    Outcome stuck = Reporter({folder, "HKCU", "Software\\Queue", "V"});
    EXPECT_EQ(stuck.exit_code, 4) << stuck.err;
    EXPECT_NE(stuck.err.find(path + ": another writer has held it for 5 seconds"),
              std::string::npos)
        << stuck.err;

    // Still held, but the queue moves: a turn begins every second for 7 seconds, as when other
    // writers take theirs.
    std::atomic<bool> released(false);
    std::thread turns([fd, &released] {
        for (int turn = 0; turn < 7; turn++) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            uint64_t now = BootNanoseconds();
            EXPECT_EQ(pwrite(fd, &now, sizeof now, 32), (ssize_t)sizeof now);
        }
        released = true;
        LockByte(fd, 0, F_UNLCK);
    });
    Outcome waited = Reporter({folder, "HKCU", "Software\\Queue", "V"});
    bool after_release = released;
    turns.join();
    close(fd);
    EXPECT_EQ(waited.exit_code, 0) << waited.err;
    EXPECT_TRUE(after_release) << "it wrote before the lock was let go";
    EXPECT_TRUE(std::regex_match(Data("HKCU\\Software\\Queue", "V"), kReportText));
}

// Writers are served in the order they drew their tickets: eight writers queued behind one the
// test plays (holding its turn, as above), each started once the one before has drawn its
// ticket, all wait for its turn to end, then write in turn, the last drawn last. Their turns
// each last a second (every flush delayed by strace, where it is): the last waits some eight
// seconds after the test's turn ends, past the timeout, and still writes, since each turn that
// begins moves the queue.
TEST_F(Store, QueuedWritersAreServedInTheOrderOfTheirTickets)
{
    MakeKey("HKCU\\Software\\Order");
    bool slow = system("strace -V >/dev/null 2>&1") == 0;
    int fd = open((path + "-lock").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    auto tickets = [fd] {
        uint64_t count = 0;
        return pread(fd, &count, sizeof count, 0) == (ssize_t)sizeof count ? count : 0;
    };
    uint64_t ticket = tickets(), next = ticket + 1;
    long slot = (long)(1 + ticket % 65536);
    ASSERT_EQ(LockByte(fd, 0, F_WRLCK), 0);
    ASSERT_EQ(pwrite(fd, &next, sizeof next, 0), (ssize_t)sizeof next);
    ASSERT_EQ(LockByte(fd, slot, F_WRLCK), 0);
    ASSERT_EQ(LockByte(fd, 0, F_UNLCK), 0);
    ASSERT_EQ(pwrite(fd, &ticket, sizeof ticket, 24), (ssize_t)sizeof ticket);
    // The turn is held, but the queue is seen to move, so that nobody gives up meanwhile.
    std::atomic<bool> held(true);
    std::thread moving([&] {
        while (held) {
            uint64_t now = BootNanoseconds();
            EXPECT_EQ(pwrite(fd, &now, sizeof now, 32), (ssize_t)sizeof now);
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
    });
    Args environment = Env(); // LeakSanitizer cannot run under strace
    environment.push_back("ASAN_OPTIONS=detect_leaks=0");
    const int count = 8;
    std::vector<std::thread> writers;
    std::vector<Outcome> outcomes(count);
    bool drawn = true;
    for (int w = 0; w < count && drawn; w++) {
        Args argv = slow ? Args{"strace",
                                "-o",
                                "/dev/null",
                                "-e",
                                "trace=fdatasync",
                                "-e",
                                "inject=fdatasync:delay_enter=1000000"}
                         : Args{};
        for (std::string arg :
             {::Env("RELIABILITY_REG"), std::string("add"), std::string("HKCU\\Software\\Order"),
              std::string("/v"), std::string("Last"), std::string("/d"), std::to_string(w),
              std::string("/f")})
            argv.push_back(arg);
        writers.emplace_back([&, argv, w] { outcomes[w] = ::Run(argv, environment, 120); });
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (tickets() < next + 1 + (uint64_t)w && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        drawn = tickets() >= next + 1 + (uint64_t)w;
    }
    EXPECT_TRUE(drawn) << "each writer draws the next ticket";
    EXPECT_EQ(Data("HKCU\\Software\\Order", "Last"), "<missing>") << "a writer did not wait";
    held = false;
    moving.join();
    auto released = std::chrono::steady_clock::now();
    ASSERT_EQ(LockByte(fd, slot, F_UNLCK), 0);
    for (std::thread &writer : writers)
        writer.join();
    close(fd);
    std::cout << count << " writers served in turn in "
              << std::chrono::duration<double>(std::chrono::steady_clock::now() - released).count()
              << " s" << (slow ? ", each flush delayed a second" : "") << std::endl;
    for (const Outcome &o : outcomes)
        EXPECT_EQ(o.exit_code, 0) << o.err;
    EXPECT_EQ(Data("HKCU\\Software\\Order", "Last"), std::to_string(count - 1))
        << "the last drawn wrote last";
}

TEST_F(Store, AFileThatIsNotAStoreIsReportedAndLeftAlone)
{
    MakeKey("HKCU\\Software\\Keys");
    for (int i = 0; i < 200; i++)
        MakeKey("HKCU\\Software\\Keys\\K" + std::to_string(i));
    ASSERT_EQ(Exec(path, "PRAGMA wal_checkpoint(TRUNCATE)"), SQLITE_OK);
    std::string store = ReadFile(path);
    ASSERT_GT(store.size(), 8192u);
    size_t page = (size_t)(unsigned char)store[16] << 8 | (unsigned char)store[17];
    const struct {
        const char *what;
        std::string bytes;
    } cases[] = {
        {"garbage", std::string(5000, '\x5a')},
        {"empty", ""},
        {"truncated to its header", store.substr(0, 100)},
        {"truncated to its first page", store.substr(0, page)},
        {"another program's database", ""}, // filled below
    };
    std::string other = folder + "/other.db";
    ASSERT_EQ(Exec(other, "CREATE TABLE t(x); INSERT INTO t VALUES(1)"), SQLITE_OK);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string file = folder + "/bad.db";
        std::string bytes =
            std::string(c.what) == "another program's database" ? ReadFile(other) : c.bytes;
        WriteFile(file, bytes);
        UseStore(file);
        Outcome report = Reporter({folder, "HKCU", "Software", "V"});
        EXPECT_EQ(report.exit_code, 3);
        EXPECT_NE(report.err.find("registry store is corrupt"), std::string::npos) << report.err;
        Outcome query = Reg({"query", "HKCU\\Software\\Keys"});
        EXPECT_EQ(query.exit_code, 1);
        EXPECT_NE(query.err.find(file), std::string::npos) << query.err;
        EXPECT_EQ(ReadFile(file), bytes);
        unlink(file.c_str());
        unlink((file + "-wal").c_str());
        unlink((file + "-shm").c_str());
    }
}

// Hostile and odd input: a clear error or what the platform does, and nothing else changes.
// import reads a whole regular file of a bounded size before it changes anything: a FIFO, a
// device, a folder, a file too large or one whose reading fails is refused at once, naming the
// file, and nothing changes.
TEST_F(Store, AnImportThatCannotReadItsWholeFileChangesNothing)
{
    MakeKey("HKCU\\Software\\Imp");
    std::string text = "REGEDIT4\n\n[HKEY_CURRENT_USER\\Software\\Imp]\n";
    for (int v = 0; v < 4000; v++) // several reads' worth
        text += "\"v" + std::to_string(v) + "\"=\"new value " + std::to_string(v) + "\"\n";
    std::string good = folder + "/good.reg", fifo = folder + "/fifo.reg", big = folder + "/big.reg",
                long_line = folder + "/long.reg";
    WriteFile(good, text);
    WriteFile(big, text);
    WriteFile(long_line, text + "\"long\"=\"" + std::string(1 << 20, 'x') + "\"\n");
    ASSERT_EQ(truncate(big.c_str(), 65ll << 20), 0);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    bool traced = system("strace -V >/dev/null 2>&1") == 0;
    const struct {
        const char *what;
        Args command;
        std::string reason;
    } cases[] = {
        {"a FIFO", {"import", fifo}, fifo + ": not a regular file"},
        {"a device", {"import", "/dev/zero"}, "/dev/zero: not a regular file"},
        {"a folder", {"import", folder}, folder + ": not a regular file"},
        {"a file over 64 MiB", {"import", big}, big + ": larger than 64 MiB"},
        {"a line over 1 MiB",
         {"import", long_line},
         long_line + ":4004: a line longer than 1048576 characters; nothing was changed"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Outcome o = Reg(c.command);
        EXPECT_EQ(o.exit_code, 1) << o.err;
        EXPECT_NE(o.err.find(c.reason), std::string::npos) << o.err;
        EXPECT_EQ(Data("HKCU\\Software\\Imp", "v0"), "<missing>");
    }
    if (!traced) GTEST_SKIP() << "strace is missing: the read error is not tried";
    // Every read after the first fails, as on a failing disk; no part of the file is applied.
    // Only the file's own reads fail (-P); LeakSanitizer cannot run under strace.
    Args environment = Env();
    environment.push_back("ASAN_OPTIONS=detect_leaks=0");
    Outcome o = ::Run({"strace", "-o", "/dev/null", "-P", good, "-e", "trace=read", "-e",
                       "inject=read:error=EIO:when=2+", ::Env("RELIABILITY_REG"), "import", good},
                      environment, 60);
    EXPECT_EQ(o.exit_code, 1) << o.err;
    EXPECT_NE(o.err.find(good + ": cannot read: Input/output error"), std::string::npos) << o.err;
    EXPECT_EQ(Data("HKCU\\Software\\Imp", "v0"), "<missing>");
    Outcome whole = Reg({"import", good});
    EXPECT_EQ(whole.exit_code, 0) << whole.err;
    EXPECT_EQ(Data("HKCU\\Software\\Imp", "v3999"), "new value 3999");
}

// An import holds one line of the file at a time besides the file itself: 300,000 values (a file
// of 9 MB) go in under 80 MB of address space, where reading them all first took over 100 MB.
TEST_F(Store, AnImportsMemoryStaysWithinItsBound)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer reserves more address space than any limit";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    GTEST_SKIP() << "AddressSanitizer reserves more address space than any limit";
#endif
#endif
    std::string text = "REGEDIT4\n\n[HKEY_CURRENT_USER\\Software\\Bound]\n";
    for (int v = 0; v < 300000; v++)
        text += "\"v" + std::to_string(v) + "\"=\"x\"\n";
    std::string file = folder + "/bound.reg";
    WriteFile(file, text);
    Outcome o = ::Run({"sh", "-c", "ulimit -v 80000 && exec \"$0\" \"$@\"",
                       ::Env("RELIABILITY_REG"), "import", file},
                      Env(), 120);
    EXPECT_EQ(o.exit_code, 0) << o.err;
    EXPECT_EQ(Data("HKCU\\Software\\Bound", "v299999"), "x");

    // One value continued over 1,000 lines of 20,000 bytes: refused naming its line where memory
    // allows reading the file, and out of memory, said in one line, where it does not; nothing
    // changed either way.
    std::string hex;
    for (int b = 0; b < 6666; b++)
        hex += "ab,";
    text = "REGEDIT4\n\n[HKEY_CURRENT_USER\\Software\\Long]\n\"l\"=hex:" + hex + "\\\n";
    for (int line = 0; line < 1000; line++)
        text += "  " + hex + "\\\n";
    text += "  ab\n";
    WriteFile(file, text);
    struct {
        const char *limit, *said;
    } cases[] = {{"400000", "bound.reg:4: a value continued past 8388608 characters"},
                 {"150000", "hostreg: out of memory"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("ulimit -v ") + c.limit);
        Outcome refused =
            ::Run({"sh", "-c", std::string("ulimit -v ") + c.limit + " && exec \"$0\" \"$@\"",
                   ::Env("RELIABILITY_REG"), "import", file},
                  Env(), 120);
        EXPECT_EQ(refused.exit_code, 1) << refused.err;
        EXPECT_NE(refused.err.find(c.said), std::string::npos) << refused.err;
        EXPECT_EQ(Reg({"query", "HKCU\\Software\\Long"}).exit_code, 1) << "nothing imported";
    }
}

// export flushes its file and then the folder that names it: a failed flush of either fails the
// export (here the second flush, the folder's, made to fail by strace).
// A commit whose flush failed leaves its change in the page cache, where the same change made
// again finds it made: that run flushes the log before it reports the change written.
TEST_F(Store, AChangeWhoseFlushFailedIsFlushedByTheNextRunThatFindsItMade)
{
    if (system("strace -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace is missing";
    MakeKey("HKCU\\Software\\Owed");
    Args environment = Env(); // LeakSanitizer cannot run under strace
    environment.push_back("ASAN_OPTIONS=detect_leaks=0");
    std::string trace = folder + "/trace.txt";
    struct {
        const char *name;
        Args run;
        int failed_exit;
    } cases[] = {
        {"hostreg add",
         {::Env("RELIABILITY_REG"), "add", "HKCU\\Software\\Owed", "/v", "V", "/d", "x", "/f"},
         1},
        {"storage-reporter",
         {::Env("RELIABILITY_REPORTER"), folder, "HKCU", "Software\\Owed", "R"},
         4},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Args failing = {"strace", "-f",
                        "-o",     "/dev/null",
                        "-e",     "trace=fsync,fdatasync",
                        "-e",     "inject=fsync,fdatasync:error=EIO"};
        failing.insert(failing.end(), c.run.begin(), c.run.end());
        Outcome failed = ::Run(failing, environment, 60);
        EXPECT_EQ(failed.exit_code, c.failed_exit) << failed.err;
        EXPECT_NE(failed.err.find("it may or may not be in the store"), std::string::npos)
            << failed.err;
        // A run that finds the change owed but whose own flush of it fails too leaves it owed.
        Outcome settle_failed = ::Run(failing, environment, 60);
        EXPECT_NE(settle_failed.exit_code, 0) << settle_failed.err;
        Args traced = {"strace", "-f", "-y", "-o", trace, "-e", "trace=fsync,fdatasync"};
        traced.insert(traced.end(), c.run.begin(), c.run.end());
        Outcome again = ::Run(traced, environment, 60);
        EXPECT_EQ(again.exit_code, 0) << again.err;
        EXPECT_NE(ReadFile(trace).find("registry.db-wal>) = 0"), std::string::npos)
            << "no flush of the log:\n"
            << ReadFile(trace);
    }
}

// Trees of any depth, as an older store may hold, are listed and exported without recursion on
// the stack (here limited to 256 KiB, which 3,000 levels of recursion overflowed); keys deeper
// than 512 levels below their root are refused when made.
TEST_F(Store, TreesOfAnyDepthAreListedAndDeepKeysRefused)
{
    MakeKey("HKCU\\Software\\Deep\\k");
    ASSERT_EQ(Exec(path, "INSERT INTO key(id, parent, name, fold)"
                         " WITH RECURSIVE chain(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM chain"
                         " WHERE n < 3000) SELECT 1000000 + n, CASE n WHEN 1 THEN k.id ELSE"
                         " 1000000 + n - 1 END, k.name, k.fold FROM chain, (SELECT id, name, fold"
                         " FROM key WHERE id = (SELECT max(id) FROM key)) k"),
              SQLITE_OK);
    std::string file = folder + "/deep.reg";
    for (const Args &operation : {Args{"query", "HKCU\\Software\\Deep", "/s"},
                                  Args{"export", "HKCU\\Software\\Deep", file, "/y"}}) {
        SCOPED_TRACE(operation[0]);
        Args run = {"sh", "-c", "ulimit -s 256 && exec \"$0\" \"$@\"", ::Env("RELIABILITY_REG")};
        run.insert(run.end(), operation.begin(), operation.end());
        Outcome o = ::Run(run, Env(), 60);
        EXPECT_EQ(o.exit_code, 0) << o.err;
        if (operation[0] == "query") {
            size_t keys = 0;
            for (size_t at = o.out.find("HKEY_CURRENT_USER"); at != std::string::npos;
                 at = o.out.find("HKEY_CURRENT_USER", at + 1))
                keys++;
            EXPECT_EQ(keys, 3001u) << "k and the 3,000 levels below (Deep holds nothing)";
        }
    }
    std::string deepest = "[HKEY_CURRENT_USER\\Software\\Deep", utf16;
    for (int i = 0; i <= 3000; i++)
        deepest += "\\k";
    for (char c : deepest + "]")
        utf16 += std::string{c, 0};
    EXPECT_NE(ReadFile(file).find(utf16), std::string::npos) << "the export holds the deepest key";

    auto Levels = [](int n) {
        std::string names;
        for (int i = 0; i < n; i++)
            names += "\\l";
        return names;
    };
    // 2 levels for Software\Limit, then the rest.
    struct {
        int levels;
        int exit_code;
        const char *says;
    } cases[] = {{510, 0, ""},
                 {511, 1, "513 levels below its root, deeper than the registry's limit of 512"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.levels);
        Outcome added = Reg({"add", "HKCU\\Software\\Limit" + Levels(c.levels), "/f"});
        EXPECT_EQ(added.exit_code, c.exit_code) << added.err;
        EXPECT_NE(added.err.find(c.says), std::string::npos) << added.err;
        WriteFile(file,
                  "REGEDIT4\n\n[HKEY_CURRENT_USER\\Software\\Imported" + Levels(c.levels) + "]\n");
        Outcome imported = Reg({"import", file});
        EXPECT_EQ(imported.exit_code, c.exit_code) << imported.err;
        if (c.exit_code != 0) {
            EXPECT_NE(imported.err.find(file + ":3: a key deeper than 512 levels below its root"),
                      std::string::npos)
                << imported.err;
        }
    }
    EXPECT_EQ(Reg({"query", "HKCU\\Software\\Imported" + Levels(511)}).exit_code, 1)
        << "nothing imported";
}

TEST_F(Store, AnExportWhoseFolderCannotBeFlushedFails)
{
    if (system("strace -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace is missing";
    MakeKey("HKCU\\Software\\Flushed");
    std::string file = folder + "/flushed.reg";
    Args environment = Env(); // LeakSanitizer cannot run under strace
    environment.push_back("ASAN_OPTIONS=detect_leaks=0");
    Outcome o = ::Run({"strace", "-o", "/dev/null", "-e", "trace=fsync", "-e",
                       "inject=fsync:error=EIO:when=2", ::Env("RELIABILITY_REG"), "export",
                       "HKCU\\Software\\Flushed", file, "/y"},
                      environment, 60);
    EXPECT_EQ(o.exit_code, 1) << o.err;
    EXPECT_NE(o.err.find(file + ": written, but its folder's flush failed: " + folder +
                         ": fsync: Input/output error"),
              std::string::npos)
        << o.err;
    Outcome again = Reg({"export", "HKCU\\Software\\Flushed", file, "/y"});
    EXPECT_EQ(again.exit_code, 0) << again.err;
}

// An export removes the temporary files that killed exports to the same file left, however
// recent, but not one that a live export holds (by a lock on its first byte).
TEST_F(Store, AnExportRemovesTheLeftoversOfKilledExports)
{
    MakeKey("HKCU\\Software\\Left");
    std::string file = folder + "/left.reg", dead = file + ".new-dead01",
                live = file + ".new-live01";
    for (const std::string &leftover : {dead, live}) {
        WriteFile(leftover, "half");
        ASSERT_TRUE(MakeOlder(leftover, 10));
    }
    int held = open(live.c_str(), O_RDWR);
    ASSERT_EQ(LockByte(held, 0, F_WRLCK), 0);
    Outcome o = Reg({"export", "HKCU\\Software\\Left", file, "/y"});
    close(held);
    EXPECT_EQ(o.exit_code, 0) << o.err;
    EXPECT_EQ(ReadFile(dead), "<missing>");
    EXPECT_EQ(ReadFile(live), "half");
    EXPECT_EQ(ReadFile(file).substr(0, 2), "\xff\xfe") << "the export is written";
}

// An export replaces a file or a link (not its target), and refuses whatever else is at its path,
// saying what it is: a device, a FIFO or a folder is left as it was.
TEST_F(Store, AnExportReplacesOnlyFilesAndLinks)
{
    MakeKey("HKCU\\Software\\Kinds");
    std::string target = folder + "/target";
    WriteFile(target, "kept");
    struct Case {
        const char *name, *said;
        std::function<int(const std::string &)> make;
        mode_t kind; // what stays at the path, 0 for a file that is replaced
    } cases[] = {
        {"fifo", "a FIFO", [](const std::string &p) { return mkfifo(p.c_str(), 0600); }, S_IFIFO},
        {"folder", "a folder", [](const std::string &p) { return mkdir(p.c_str(), 0700); },
         S_IFDIR},
        {"full", "a character device",
         [](const std::string &p) { return mknod(p.c_str(), S_IFCHR | 0666, makedev(1, 7)); },
         S_IFCHR},
        {"link", nullptr, [&](const std::string &p) { return symlink(target.c_str(), p.c_str()); },
         0},
    };
    for (const Case &c : cases) {
        std::string file = folder + "/" + c.name;
        if (c.make(file) != 0) {
            std::cout << "not tried: " << c.name << " (" << strerror(errno) << ")\n";
            continue;
        }
        Outcome o = Reg({"export", "HKCU\\Software\\Kinds", file, "/y"});
        struct stat st;
        ASSERT_EQ(lstat(file.c_str(), &st), 0) << c.name;
        if (!c.said) {
            EXPECT_EQ(o.exit_code, 0) << o.err;
            EXPECT_TRUE(S_ISREG(st.st_mode)) << "the link is replaced by the file";
            EXPECT_EQ(ReadFile(target), "kept") << "the link's target is untouched";
            continue;
        }
        EXPECT_EQ(o.exit_code, 1) << c.name;
        EXPECT_NE(o.err.find(file + ": " + c.said + ", not a file an export replaces"),
                  std::string::npos)
            << o.err;
        EXPECT_EQ(st.st_mode & S_IFMT, c.kind) << c.name << " is left as it was";
    }
}

// copy and delete as a user drives them: the arguments, the answer typed at the question, the
// exit status and what the store holds afterwards.
TEST_F(Store, CopyAndDeleteDoWhatTheAnswersSay)
{
    const struct {
        const char *what;
        Args args;
        const char *answer;
        int exit_code;
        const char *key, *name, *data; // what the store holds afterwards ("<missing>": no value)
    } cases[] = {
        {"a copy onto itself",
         {"copy", "HKCU\\Software\\A", "HKCU\\software\\a", "/f"},
         "",
         1,
         "HKCU\\Software\\A",
         "v",
         "a"},
        {"a copy answered no",
         {"copy", "HKCU\\Software\\A", "HKCU\\Software\\B"},
         "n\n",
         0,
         "HKCU\\Software\\B",
         "v",
         "b"},
        {"a copy with no answer",
         {"copy", "HKCU\\Software\\A", "HKCU\\Software\\B"},
         "",
         0,
         "HKCU\\Software\\B",
         "v",
         "b"},
        {"a copy answered yes",
         {"copy", "HKCU\\Software\\A", "HKCU\\Software\\B"},
         "y\n",
         0,
         "HKCU\\Software\\B",
         "v",
         "a"},
        {"a delete of a whole root",
         {"delete", "HKCU", "/f"},
         "",
         1,
         "HKCU\\Software\\A",
         "v",
         "a"},
        {"a delete answered no",
         {"delete", "HKCU\\Software\\A"},
         "n\n",
         0,
         "HKCU\\Software\\A",
         "v",
         "a"},
        {"a delete answered yes",
         {"delete", "HKCU\\Software\\A"},
         "y\n",
         0,
         "HKCU\\Software\\A",
         "v",
         "<missing>"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        for (const char *key : {"A", "B"}) {
            std::string name = std::string("HKCU\\Software\\") + key;
            ASSERT_EQ(
                Reg({"add", name, "/v", "v", "/d", key[0] == 'A' ? "a" : "b", "/f"}).exit_code, 0);
        }
        ASSERT_EQ(
            Reg({"add", "HKCU\\Software\\A\\Sub\\Deeper", "/v", "w", "/d", "w", "/f"}).exit_code,
            0);
        Args argv = {"sh", "-c", "printf '%s' \"$ANSWER\" | exec \"$0\" \"$@\"",
                     ::Env("RELIABILITY_REG")};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        Args environment = Env();
        environment.push_back(std::string("ANSWER=") + c.answer);
        Outcome o = ::Run(argv, environment, 60);
        EXPECT_EQ(o.exit_code, c.exit_code) << o.out << o.err;
        EXPECT_EQ(Data(c.key, c.name), c.data);
        EXPECT_EQ(Reg({"query", "HKCU\\Software"}).exit_code, 0) << "the root's tree is there";
        EXPECT_EQ(Orphans(), 0) << "values outlived their keys";
        Reg({"delete", "HKCU\\Software\\B", "/f"});
    }
}

TEST_F(Store, BadInputChangesNothingElse)
{
    const std::string key = "Software\\Bad";
    MakeKey("HKCU\\" + key);
    ASSERT_EQ(Reg({"add", "HKCU\\" + key, "/v", "Kept", "/d", "kept", "/f"}).exit_code, 0);
    std::string deep = key;
    for (int i = 0; i < 600; i++)
        deep += "\\L";
    std::string unreadable = folder + "/unreadable";
    mkdir(unreadable.c_str(), 0);
    const struct {
        const char *what;
        Args args;
        int exit_code;
        const char *value; // the value written, "" for none
    } cases[] = {
        {"not UTF-8 as the directory",
         {"\xff"
          "dir",
          "HKCU", key, "V"},
         1,
         ""},
        {"not UTF-8 as the root", {folder, "HK\xc0\xafLM", key, "V"}, 1, ""},
        {"not UTF-8 as the key", {folder, "HKCU", "Software\\\xed\xa0\x80", "V"}, 1, ""},
        {"not UTF-8 as the value", {folder, "HKCU", key, "V\xf4\x90\x80\x80"}, 1, ""},
        {"an empty root means HKCU", {folder, "", key, "EmptyRoot"}, 0, "EmptyRoot"},
        {"an empty value name", {folder, "HKCU", key, ""}, 0, ""},
        {"a directory longer than PATH_MAX",
         {"/" + std::string(5000, 'd'), "HKCU", key, "V"},
         2,
         ""},
        {"a key path of 600 levels", {folder, "HKCU", deep, "V"}, 3, ""},
        {"a key name of 300 characters",
         {folder, "HKCU", key + "\\" + std::string(300, 'k'), "V"},
         3,
         ""},
        {"a value name made of SQL",
         {folder, "HKCU", key, "x'); DROP TABLE value; --"},
         0,
         "x'); DROP TABLE value; --"},
        {"quotes, percents and semicolons", {folder, "HKCU", key, "\"%s;%n'\""}, 0, "\"%s;%n'\""},
        {"a directory in /proc", {"/proc/self", "HKCU", key, "Proc"}, 0, "Proc"},
        {"a directory that cannot be read",
         {unreadable, "HKCU", key, "Unreadable"},
         0,
         "Unreadable"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string before = Reg({"query", "HKCU\\" + key}).out;
        Outcome o = Reporter(c.args);
        EXPECT_EQ(o.exit_code, c.exit_code) << o.err;
        EXPECT_EQ(o.exit_code == 0, o.err.empty()) << o.err;
        std::string after = Reg({"query", "HKCU\\" + key}).out;
        if (c.exit_code != 0) {
            EXPECT_EQ(after, before);
        } else {
            EXPECT_TRUE(std::regex_match(Data("HKCU\\" + key, c.value), kReportText));
        }
    }
    EXPECT_EQ(Data("HKCU\\" + key, "Kept"), "kept");
    EXPECT_EQ(Integrity(), "ok");
}

TEST_F(Store, NamesOfAnyCharactersRoundTrip)
{
    const std::string names[] = {
        "x'); DROP TABLE key; --", "100%", "a;b", "\"quoted\"", "tab\there", "Ünïcödé €"};
    for (const std::string &name : names) {
        SCOPED_TRACE(name);
        std::string key = "HKCU\\Software\\Names\\" + name;
        Outcome add = Reg({"add", key, "/v", name, "/d", name, "/f"});
        ASSERT_EQ(add.exit_code, 0) << add.err;
        EXPECT_EQ(Data(key, name), name);
    }
    EXPECT_EQ(Integrity(), "ok");
}

// Files the store's folder holds whose names begin with the store's.
std::vector<std::string> Leftovers(const std::string &folder)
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
std::string JournalModes(const std::string &path)
{
    std::string header = ReadFile(path);
    return header.size() < 20 ? "" : std::to_string(header[18]) + std::to_string(header[19]);
}

// A creation whose every flush may fail (SQLite's own, made to fail by strace, one at a time)
// either fails, leaving no store, or makes a store in WAL mode that holds the value; and a store
// found in rollback mode is read as it is and switched back to WAL by its next writer.
TEST_F(Store, ACreationEndsInWalOrLeavesNoStore)
{
    if (system("strace -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace is missing";
    Args environment = Env(); // LeakSanitizer cannot run under strace
    environment.push_back("ASAN_OPTIONS=detect_leaks=0");
    for (int when = 1; when <= 10; when++) {
        SCOPED_TRACE("flush " + std::to_string(when) + " fails");
        unlink(path.c_str());
        unlink((path + "-wal").c_str());
        unlink((path + "-shm").c_str());
        std::string injected = "inject=fdatasync:error=EIO:when=" + std::to_string(when);
        Outcome o = ::Run({"strace", "-o", "/dev/null", "-e", "trace=fdatasync", "-e", injected,
                           ::Env("RELIABILITY_REG"), "add", "HKCU\\Software\\Wal", "/v", "A", "/d",
                           "x", "/f"},
                          environment, 60);
        if (o.exit_code != 0 && JournalModes(path).empty()) continue;
        EXPECT_EQ(JournalModes(path), "22") << o.err;
        if (o.exit_code == 0) {
            EXPECT_EQ(Data("HKCU\\Software\\Wal", "A"), "x");
        }
    }
    ASSERT_EQ(Exec(path, "PRAGMA journal_mode=DELETE"), SQLITE_OK);
    ASSERT_EQ(JournalModes(path), "11");
    MakeKey("HKCU\\Software\\Rollback");
    EXPECT_EQ(JournalModes(path), "22") << "the writer switched the store back";
    ASSERT_EQ(Exec(path, "PRAGMA journal_mode=DELETE"), SQLITE_OK);
    EXPECT_EQ(Reg({"query", "HKCU\\Software\\Rollback"}).exit_code, 0) << "read as it is";
}

// A store made on a volume with too little space either works or is not there: once there is
// space, every run works, and no temporary file is left behind.
TEST_F(Store, ACreationOnANearlyFullVolumeNeverLeavesABrokenStore)
{
    if (!MountSmallVolume("256k")) GTEST_SKIP() << "needs root to mount a small tmpfs";
    std::string filler = mount_point + "/filler";
    for (int kib = 0; kib <= 128; kib += 8) {
        SCOPED_TRACE(std::to_string(kib) + " KiB free");
        struct statvfs vfs;
        ASSERT_EQ(statvfs(mount_point.c_str(), &vfs), 0);
        long long fill = (long long)vfs.f_bavail * (long long)vfs.f_frsize - kib * 1024LL;
        int fd = open(filler.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
        std::string block(4096, 'x');
        for (long long done = 0; done < fill; done += 4096)
            ASSERT_EQ(write(fd, block.data(), 4096), 4096);
        close(fd);
        Outcome first = Reporter({folder, "HKCU", "Software", "V"});
        // The store may be made and the value not fit; either way nothing half-made is left:
        // the value is there and whole, or the run says the disk is full and there is no
        // store, or a whole one without the value (checked once there is space to read it).
        bool store_made = access(path.c_str(), F_OK) == 0;
        if (first.exit_code != 0) {
            EXPECT_TRUE(first.exit_code == 3 || first.exit_code == 4) << first.err;
            EXPECT_NE(first.err.find("disk full"), std::string::npos) << first.err;
        }
        EXPECT_EQ(Leftovers(mount_point), std::vector<std::string>{});
        unlink(filler.c_str());
        if (first.exit_code == 0) {
            EXPECT_TRUE(std::regex_match(Data("HKCU\\Software", "V"), kReportText));
        } else if (store_made) {
            EXPECT_EQ(Data("HKCU\\Software", "V"), "<missing>");
        }
        if (store_made) {
            EXPECT_EQ(Integrity(), "ok");
        }
        Outcome again = Reporter({folder, "HKCU", "Software", "V"});
        EXPECT_EQ(again.exit_code, 0) << again.err;
        EXPECT_TRUE(std::regex_match(Data("HKCU\\Software", "V"), kReportText));
        EXPECT_EQ(Integrity(), "ok");
        for (const char *suffix : {"", "-wal", "-shm"})
            unlink((path + suffix).c_str());
    }
}

// The log is checkpointed as it grows (every 16 pages of 1 KiB, by the commit that finds them),
// so that after many writing runs it holds at most those pages and the last commit's: under 32
// pages. Without the checkpoint it grows by every run.
TEST_F(Store, TheLogStaysShortOverManyWritingRuns)
{
    MakeKey("HKCU\\Software\\Log");
    for (int run = 0; run < 200; run++) {
        Outcome o =
            Reg({"add", "HKCU\\Software\\Log", "/v", "Run", "/d", std::to_string(run), "/f"});
        ASSERT_EQ(o.exit_code, 0) << o.err;
    }
    struct stat st;
    ASSERT_EQ(stat((path + "-wal").c_str(), &st), 0);
    const long kLogHeader = 32, kFrame = 24 + 1024;
    EXPECT_LE(st.st_size, kLogHeader + 32 * kFrame);
    EXPECT_EQ(Data("HKCU\\Software\\Log", "Run"), "199");
    EXPECT_EQ(Integrity(), "ok");
}

// A large change grows the log; the checkpoint after it cuts the log back to 64 KiB.
TEST_F(Store, TheLogIsCutBackAfterALargeChange)
{
    std::string text = "REGEDIT4\n\n[HKEY_CURRENT_USER\\Software\\Large]\n";
    for (int v = 0; v < 2000; v++)
        text += "\"v" + std::to_string(v) + "\"=\"" + std::string(500, 'x') + "\"\n";
    WriteFile(folder + "/large.reg", text); // some 2 MB of data
    Outcome o = Reg({"import", folder + "/large.reg"});
    ASSERT_EQ(o.exit_code, 0) << o.err;
    struct stat st;
    ASSERT_EQ(stat((path + "-wal").c_str(), &st), 0);
    EXPECT_LE(st.st_size, 64 * 1024 + 32 + 4 * (24 + 1024));
    EXPECT_EQ(Data("HKCU\\Software\\Large", "v1999"), std::string(500, 'x'));
    EXPECT_EQ(Integrity(), "ok");
}

// The store's folder, the store, its log and its index must be the caller's (or root's), be
// writable by nobody else and be what they seem: otherwise another user could plant a log that
// the owner's next run trusts. Each is refused with its path and reason, and nothing is written.
// Every folder above the store is held to the rule of the store's own, but for a sticky folder
// of root's (as /tmp): a folder of another user's above it, or one that group or others may
// write, is refused, whatever its owner swaps below it; a store that is a symbolic link is used,
// and checked, where it points, its log beside it.
TEST_F(Store, EveryFolderAboveTheStoreIsChecked)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to give a folder to another user";
    const uid_t other = 54321;
    std::string theirs = folder + "/theirs", shared = folder + "/shared",
                sticky = folder + "/sticky", open_sticky = folder + "/open";
    ASSERT_EQ(mkdir(theirs.c_str(), 0755), 0);
    ASSERT_EQ(chown(theirs.c_str(), other, other), 0);
    ASSERT_EQ(mkdir(shared.c_str(), 0775), 0);
    ASSERT_EQ(chmod(shared.c_str(), 0775), 0);
    ASSERT_EQ(mkdir(sticky.c_str(), 0755), 0);
    ASSERT_EQ(chmod(sticky.c_str(), 01777), 0);
    ASSERT_EQ(mkdir(open_sticky.c_str(), 0755), 0);
    ASSERT_EQ(chmod(open_sticky.c_str(), 01777), 0);
    std::string their_sticky = folder + "/their-sticky";
    ASSERT_EQ(mkdir(their_sticky.c_str(), 0755), 0);
    ASSERT_EQ(chmod(their_sticky.c_str(), 01777), 0);
    ASSERT_EQ(chown(their_sticky.c_str(), other, other), 0);
    // A good store, and a link to it; a store in a sticky folder that anyone writes, and a link
    // to that one from a folder that passes.
    UseStore(folder + "/good/registry.db");
    MakeKey("HKCU\\Software\\Linked");
    UseStore(open_sticky + "/registry.db");
    ASSERT_EQ(symlink((folder + "/good/registry.db").c_str(), (folder + "/link.db").c_str()), 0);
    ASSERT_EQ(mkdir((folder + "/links").c_str(), 0700), 0);
    ASSERT_EQ(symlink((open_sticky + "/registry.db").c_str(), (folder + "/links/bad.db").c_str()),
              0);
    WriteFile(open_sticky + "/registry.db", "not even a store");
    // In the sticky folder, the other user's link to a folder of root's alone, and root's own
    // link to the good store's folder.
    std::string roots_only = folder + "/roots-only";
    ASSERT_EQ(mkdir(roots_only.c_str(), 0700), 0);
    ASSERT_EQ(symlink(roots_only.c_str(), (sticky + "/theirs").c_str()), 0);
    ASSERT_EQ(lchown((sticky + "/theirs").c_str(), other, other), 0);
    ASSERT_EQ(symlink((folder + "/good").c_str(), (sticky + "/roots").c_str()), 0);
    const struct {
        const char *what;
        std::string store;
        int exit_code;
        std::string says;
    } cases[] = {
        {"below another user's folder", theirs + "/mine/registry.db", 3,
         theirs + ": a folder above the store is owned by user 54321, neither you nor root"},
        {"below a folder that group may write", shared + "/mine/registry.db", 3,
         shared + ": a folder above the store is writable by group or others (mode 0775)"},
        {"below a sticky folder of root's", sticky + "/mine/registry.db", 0, ""},
        {"below another user's sticky folder", their_sticky + "/mine/registry.db", 3,
         their_sticky + ": a folder above the store is owned by user 54321, neither you nor root"},
        {"a link to a store in a folder that passes", folder + "/link.db", 0, ""},
        {"through another user's link in a sticky folder", sticky + "/theirs/registry.db", 3,
         sticky + "/theirs: the store's folder is a symbolic link of another user's"},
        {"through root's link in a sticky folder", sticky + "/roots/registry.db", 0, ""},
        {"a link to a store in a folder anyone writes", folder + "/links/bad.db", 3,
         open_sticky + ": the store's folder is writable by group or others (mode 1777)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        UseStore(c.store);
        Reg({"add", "HKCU\\Software\\Linked", "/f"});
        Outcome o = Reporter({folder, "HKCU", "Software\\Linked", "V"});
        EXPECT_EQ(o.exit_code, c.exit_code) << o.err;
        EXPECT_NE(o.err.find(c.says), std::string::npos) << o.err;
    }
    EXPECT_EQ(ReadFile(folder + "/link.db-wal"), "<missing>") << "the log is beside the target";
    EXPECT_NE(access((roots_only + "/registry.db").c_str(), F_OK), 0)
        << "nothing made where it led";
    EXPECT_TRUE(std::regex_match(
        (UseStore(folder + "/good/registry.db"), Data("HKCU\\Software\\Linked", "V")),
        kReportText));

    // The other user swaps the folder below theirs, where root's store would be, again and
    // again: every run is refused, and nothing of root's is made there.
    std::string mine = theirs + "/mine", swap = theirs + "/swap";
    UseStore(mine + "/registry.db");
    std::atomic<bool> done(false);
    std::thread swapper([&] {
        mkdir(swap.c_str(), 0700);
        while (!done)
            rename(swap.c_str(), mine.c_str()) == 0 || rename(mine.c_str(), swap.c_str());
    });
    int refused = 0;
    for (int run = 0; run < 100; run++)
        refused += Reporter({folder, "HKCU", "Software", "V"}).exit_code == 3;
    done = true;
    swapper.join();
    EXPECT_EQ(refused, 100);
    for (const std::string &place : {mine, swap})
        EXPECT_EQ(ReadFile(place + "/registry.db"), "<missing>") << place;
}

TEST_F(Store, FilesAnotherUserCouldHaveMadeOrChangedAreRefused)
{
    const std::string wal = path + "-wal", shm = path + "-shm";
    const uid_t other = 54321; // a user with no account: owning a file needs none
    const struct {
        const char *what;
        std::string file;
        std::function<int()> make, undo;
        const char *reason;
        bool needs_root;
    } cases[] = {
        {"a folder writable by others", folder, [&] { return chmod(folder.c_str(), 0777); },
         [&] { return chmod(folder.c_str(), 0700); }, "writable by group or others", false},
        {"a sticky folder writable by all", folder, [&] { return chmod(folder.c_str(), 01777); },
         [&] { return chmod(folder.c_str(), 0700); }, "writable by group or others", false},
        {"a folder writable by its group", folder, [&] { return chmod(folder.c_str(), 0770); },
         [&] { return chmod(folder.c_str(), 0700); }, "writable by group or others", false},
        {"a store writable by its group", path, [&] { return chmod(path.c_str(), 0620); },
         [&] { return chmod(path.c_str(), 0600); }, "writable by group or others", false},
        {"a log writable by others", wal, [&] { return chmod(wal.c_str(), 0666); },
         [&] { return chmod(wal.c_str(), 0600); }, "writable by group or others", false},
        {"an index that is a FIFO", shm,
         [&] { return unlink(shm.c_str()) || mkfifo(shm.c_str(), 0600); },
         [&] { return unlink(shm.c_str()); }, "not a regular file", false},
        {"a log that is a symbolic link", wal,
         [&] {
             return rename(wal.c_str(), (folder + "/elsewhere").c_str()) ||
                    symlink((folder + "/elsewhere").c_str(), wal.c_str());
         },
         [&] { return rename((folder + "/elsewhere").c_str(), wal.c_str()); }, "not a regular file",
         false},
        {"a log owned by another user", wal, [&] { return chown(wal.c_str(), other, other); },
         [&] { return chown(wal.c_str(), 0, 0); }, "owned by user 54321", true},
        {"a store owned by another user", path, [&] { return chown(path.c_str(), other, other); },
         [&] { return chown(path.c_str(), 0, 0); }, "owned by user 54321", true},
    };
    MakeKey("HKCU\\Software\\Owned");
    ASSERT_EQ(Reporter({folder, "HKCU", "Software\\Owned", "V"}).exit_code, 0);
    std::string old = Data("HKCU\\Software\\Owned", "V");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needs_root && geteuid() != 0) {
            std::cout << "skipped \"" << c.what << "\": needs root to give a file away\n";
            continue;
        }
        ASSERT_EQ(c.make(), 0) << strerror(errno);
        Outcome report = Reporter({folder, "HKCU", "Software\\Owned", "V"});
        EXPECT_EQ(report.exit_code, 3);
        EXPECT_NE(report.err.find(c.file + ": "), std::string::npos) << report.err;
        EXPECT_NE(report.err.find(c.reason), std::string::npos) << report.err;
        Outcome add = Reg({"add", "HKCU\\Software\\Owned", "/v", "V", "/d", "forged", "/f"});
        EXPECT_EQ(add.exit_code, 1);
        EXPECT_NE(add.err.find(c.reason), std::string::npos) << add.err;
        ASSERT_EQ(c.undo(), 0) << strerror(errno);
        EXPECT_EQ(Data("HKCU\\Software\\Owned", "V"), old);
    }
}

// What stands at the store's path and is not a store file fails at once with what it is, never
// hangs and never reads as a corrupt store.
TEST_F(Store, WhatIsNotAStoreFileFailsAtOnceAndSaysWhatItIs)
{
    std::string fifo = folder + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const struct {
        const char *what;
        std::function<int(const std::string &)> make;
        const char *reason;
    } cases[] = {
        {"a FIFO", [](const std::string &at) { return mkfifo(at.c_str(), 0600); },
         "a FIFO, not a regular file"},
        {"a symbolic link to a FIFO",
         [&](const std::string &at) { return symlink(fifo.c_str(), at.c_str()); },
         "a FIFO, not a regular file"},
        {"a folder", [](const std::string &at) { return mkdir(at.c_str(), 0700); },
         "a folder, not a registry store"},
        {"a symbolic link to nothing",
         [&](const std::string &at) { return symlink((folder + "/none").c_str(), at.c_str()); },
         "a symbolic link to a missing file"},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        UseStore(folder + "/store" + std::to_string(n++));
        ASSERT_EQ(c.make(path), 0) << strerror(errno);
        Outcome report = Reporter({folder, "HKCU", "Software", "V"});
        EXPECT_EQ(report.exit_code, 3) << "-1 is a hang";
        EXPECT_NE(report.err.find(path + ": " + c.reason), std::string::npos) << report.err;
        EXPECT_EQ(report.err.find("corrupt"), std::string::npos) << report.err;
        Outcome query = Reg({"query", "HKCU\\Software"});
        EXPECT_EQ(query.exit_code, 1);
        EXPECT_NE(query.err.find(c.reason), std::string::npos) << query.err;
    }
    UseStore(folder + "/registry.db");
    MakeKey("HKCU\\Software\\Files");
    // LeakSanitizer's check at exit needs files of its own (the asan build).
    Args starved_env = Env();
    starved_env.push_back("ASAN_OPTIONS=detect_leaks=0");
    Outcome starved = ::Run({"sh", "-c", "ulimit -n 5; exec \"$0\" \"$@\"",
                             ::Env("RELIABILITY_REPORTER"), folder, "HKCU", "Software\\Files", "V"},
                            starved_env);
    EXPECT_EQ(starved.exit_code, 3);
    EXPECT_NE(starved.err.find("too many open files"), std::string::npos) << starved.err;
}

// hostreg fails when what it prints cannot be written.
TEST_F(Store, HostregFailsWhenItsOutputIsLost)
{
    MakeKey("HKCU\\Software\\Output");
    const char *redirections[] = {">/dev/full", ">&-"};
    // A query's output is its result: lost, it fails. A change stays made and says so, with
    // status 0, so that a caller does not make it again.
    const struct {
        Args args;
        int status;
        const char *says;
    } cases[] = {
        {{"query", "HKCU\\Software\\Output"}, 1, "cannot write the output"},
        {{"add", "HKCU\\Software\\Output", "/v", "Made", "/d", "yes", "/f"},
         0,
         "the operation is done, but its output could not be written"},
        {{"add", "/?"}, 1, "cannot write the output"},
    };
    for (const char *redirection : redirections) {
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(redirection) + " " + c.args[0] + " " + c.args.back());
            Args command = {"sh", "-c", std::string("exec \"$0\" \"$@\" ") + redirection,
                            ::Env("RELIABILITY_REG")};
            command.insert(command.end(), c.args.begin(), c.args.end());
            Outcome o = ::Run(command, Env());
            EXPECT_EQ(o.exit_code, c.status) << o.err;
            EXPECT_NE(o.err.find(c.says), std::string::npos) << o.err;
        }
        EXPECT_EQ(Data("HKCU\\Software\\Output", "Made"), "yes");
        ASSERT_EQ(Reg({"delete", "HKCU\\Software\\Output", "/v", "Made", "/f"}).exit_code, 0);
    }
}

// A store of layout version 1, as an earlier hostreg made it: key ids that deleting frees, and
// folds from the C library's lower case, which took the Kelvin sign for "k". extra adds rows.
std::string Layout1(const std::string &extra)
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

int LayoutVersion(const std::string &path)
{
    std::string header = ReadFile(path).substr(0, 64);
    return header.size() < 64 ? -1 : (unsigned char)header[63];
}

// A reader reads the first layout as it is; the first writer upgrades it in place, keeping every
// key, value and id, with names folded anew (the Kelvin sign is no longer "k", as in Wine).
TEST_F(Store, AStoreOfTheFirstLayoutIsReadThenUpgradedByItsFirstWriter)
{
    ASSERT_EQ(Exec(path, Layout1("").c_str()), SQLITE_OK);
    EXPECT_EQ(Data("HKCU\\Software\\Old", "Kept"), "kept");
    // Read with the fold it was written with: the Kelvin sign's key is found by its name.
    Outcome listed = Reg({"query", "HKCU\\Software\\Old", "/s"});
    EXPECT_EQ(listed.exit_code, 0) << listed.err;
    EXPECT_NE(listed.out.find("HKEY_CURRENT_USER\\Software\\Old\\\u212a"), std::string::npos)
        << listed.out;
    EXPECT_EQ(Reg({"query", "HKCU\\Software\\Old\\\u212a"}).exit_code, 0);
    Outcome exported = Reg({"export", "HKCU\\Software\\Old", folder + "/old.reg", "/y"});
    EXPECT_EQ(exported.exit_code, 0) << exported.err;
    EXPECT_EQ(LayoutVersion(path), 1) << "a reader changes nothing";

    Outcome write = Reporter({folder, "HKCU", "Software\\Old", "V"});
    ASSERT_EQ(write.exit_code, 0) << write.err;
    EXPECT_EQ(LayoutVersion(path), 3);
    EXPECT_EQ(Exec(path, "SELECT commits FROM publication"), SQLITE_OK) << "no table publication";
    EXPECT_EQ(Data("HKCU\\Software\\Old", "Kept"), "kept");
    EXPECT_TRUE(std::regex_match(Data("HKCU\\Software\\Old", "V"), kReportText));
    EXPECT_EQ(Reporter({folder, "HKCU", "Software\\Old\\k", "V"}).exit_code, 3);
    EXPECT_EQ(Reporter({folder, "HKCU", "Software\\Old\\\u212a", "V"}).exit_code, 0);
    EXPECT_EQ(Integrity(), "ok");
}

// An upgrade that would merge two names, or a layout this version does not know, is refused
// with the reason, and the store is left byte for byte as it was.
TEST_F(Store, AStoreThatCannotBeUpgradedIsLeftAsItWas)
{
    const struct {
        const char *what;
        std::string sql;
        int exit_code;
        const char *reason;
    } cases[] = {
        {"two names that the new fold takes for one",
         Layout1("INSERT INTO key VALUES(7, 5, x'c900', x'00c9'), (8, 5, x'e900', x'00e9');"), 4,
         "names \"\xc3\x89\" and \"\xc3\xa9\" in HKEY_CURRENT_USER\\Software\\Old fold alike"},
        {"a later layout", Layout1("PRAGMA user_version=4;"), 3, "layout version 4"},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        UseStore(folder + "/old" + std::to_string(n++) + ".db");
        ASSERT_EQ(Exec(path, c.sql.c_str()), SQLITE_OK);
        std::string before = ReadFile(path);
        Outcome write = Reporter({folder, "HKCU", "Software\\Old", "V"});
        EXPECT_EQ(write.exit_code, c.exit_code) << write.err;
        EXPECT_NE(write.err.find(c.reason), std::string::npos) << write.err;
        EXPECT_NE(write.err.find(path), std::string::npos) << write.err;
        EXPECT_TRUE(ReadFile(path) == before) << "the store changed";
    }
}

// HKEY_LOCAL_MACHINE is one store for the machine, which every user reads and only root writes;
// HKEY_CURRENT_USER is each user's own. Run as root and as a second, unprivileged user.
// The machine store's copy as users read it: a value's data, or "<missing>" (names and data in
// UTF-16LE, the data's ASCII shown).
// The machine store's current published copy, opened as everyone but root reads it; null when
// it cannot be.
sqlite3 *OpenPublished(const std::string &machine)
{
    sqlite3 *db = nullptr;
    std::string uri = "file:" + machine + "-published?immutable=1";
    if (sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) ==
        SQLITE_OK)
        return db;
    sqlite3_close(db);
    return nullptr;
}

std::string PublishedData(const std::string &machine, const std::string &name)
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
int64_t PublishedValues(const std::string &machine)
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

// A commit whose changes are too big to keep (an import of some 12 MB) has its copy built anew;
// the other copy, two commits behind after it, is then built anew too by the next small write,
// never given that write's changes alone: users read every value of the import.
TEST_F(Store, AChangeTooBigToKeepIsNeverSkippedByTheNextCopy)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root, who alone writes the machine store";
    std::string machine = Machine(), file = folder + "/big.reg";
    const Args env = MachineEnv();
    auto reg = [&](Args args) {
        args.insert(args.begin(), ::Env("RELIABILITY_REG"));
        Outcome o = ::Run(args, env, 120);
        EXPECT_EQ(o.exit_code, 0) << o.err;
        EXPECT_EQ(o.err, "");
    };
    {
        std::ofstream f(file);
        f << "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\Software\\Big]\n";
        for (int i = 0; i < 3000; i++)
            f << "\"v" << i << "\"=\"" << std::string(2000, 'x') << "\"\n";
    }
    reg({"add", "HKLM\\Software\\Small", "/v", "a", "/d", "1", "/f"});
    reg({"add", "HKLM\\Software\\Small", "/v", "a", "/d", "2", "/f"});
    reg({"import", file});
    EXPECT_EQ(PublishedValues(machine), 3001);
    reg({"add", "HKLM\\Software\\Small", "/v", "a", "/d", "3", "/f"});
    EXPECT_EQ(PublishedValues(machine), 3001) << "the copy missed the import";
    EXPECT_EQ(PublishedData(machine, "a"), "3");
}

// The other copy is changed in place only by a writer in its turn and only while no other name
// is the copy's: a write that could not open the lock file (strace makes its open fail), or whose
// copy has a second name (a hard link left beside it), builds that copy anew, so that nothing
// read through another name or outside the queue's order sees it half changed.
TEST_F(Store, TheCopyIsChangedInPlaceOnlyInTheWritersTurnAndUnderOneName)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root, who alone writes the machine store";
    if (system("strace -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace is missing";
    std::string machine = Machine();
    const Args env = MachineEnv();
    auto add = [&](const std::string &data, Args before) {
        before.insert(before.end(), {::Env("RELIABILITY_REG"), "add", "HKLM\\Software\\P", "/v",
                                     "A", "/d", data, "/f"});
        Outcome o = ::Run(before, env, 60);
        EXPECT_EQ(o.exit_code, 0) << o.err;
    };
    auto inode = [](const std::string &file) {
        struct stat st;
        return stat(file.c_str(), &st) == 0 ? st.st_ino : 0;
    };
    // The copy the next write changes: the one that is not current.
    auto other = [&] {
        return machine + "-published" +
               (inode(machine + "-published") == inode(machine + "-published-1") ? "-2" : "-1");
    };
    for (const char *data : {"0", "1", "2"})
        add(data, {});
    std::string target = other();
    ino_t before = inode(target);
    add("3", {});
    EXPECT_EQ(inode(target), before) << "a write in its turn did not change the copy in place";

    target = other();
    before = inode(target);
    add("4", {"strace", "-f", "-o", "/dev/null", "-P", machine + "-lock", "-e",
              "inject=openat:error=EACCES"});
    EXPECT_NE(inode(target), before) << "a write outside the queue changed the copy in place";
    EXPECT_EQ(PublishedData(machine, "A"), "4");

    target = other();
    std::string second = folder + "/machine/second-name";
    ASSERT_EQ(link(target.c_str(), second.c_str()), 0);
    std::string kept = ReadFile(second);
    add("5", {});
    EXPECT_EQ(ReadFile(second), kept) << "the copy was changed under its second name";
    EXPECT_EQ(PublishedData(machine, "A"), "5");
}

// Anything but a regular file at a copy's name (a FIFO, which would block whoever opens it, or a
// folder) is never opened nor replaced: root's runs, reads and writes alike, end at once and exit
// 0 saying what is there, and once it is gone root's next run publishes.
TEST_F(Store, AFifoOrFolderAtACopysNameHoldsNoRootRun)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root, who alone writes the machine store";
    std::string machine = Machine();
    const Args env = MachineEnv();
    auto run = [&](const char *tool, Args args) {
        args.insert(args.begin(), ::Env(tool));
        return ::Run(args, env, 60);
    };
    ASSERT_EQ(
        run("RELIABILITY_REG", {"add", "HKLM\\Software\\P", "/v", "A", "/d", "0", "/f"}).exit_code,
        0);
    const struct {
        const char *name, *kind;
        bool fifo;
    } cases[] = {
        {"-published", "a FIFO", true},
        {"-published-1", "a FIFO", true},
        {"-published-2", "a folder", false},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string name = machine + c.name;
        ASSERT_EQ(unlink(name.c_str()), 0);
        ASSERT_EQ(c.fifo ? mkfifo(name.c_str(), 0644) : mkdir(name.c_str(), 0755), 0);
        std::string data = std::to_string(++n);
        const Outcome runs[] = {
            run("RELIABILITY_REG", {"query", "HKLM\\Software\\P", "/v", "A"}),
            run("RELIABILITY_REG", {"add", "HKLM\\Software\\P", "/v", "A", "/d", data, "/f"}),
            run("RELIABILITY_REPORTER", {folder, "HKLM", "Software\\P", "R"}),
        };
        for (const Outcome &o : runs) {
            EXPECT_EQ(o.exit_code, 0) << o.err; // -1: killed after 60 s
            // A read publishes only when the current copy is behind; every write publishes.
            if (&o != &runs[0] || strcmp(c.name, "-published") == 0) {
                EXPECT_NE(o.err.find(name + ": " + c.kind + ", not a copy"), std::string::npos)
                    << o.err;
            }
        }
        ASSERT_EQ(c.fifo ? unlink(name.c_str()) : rmdir(name.c_str()), 0);
        Outcome read = run("RELIABILITY_REG", {"query", "HKLM\\Software\\P", "/v", "A"});
        EXPECT_EQ(read.err, "");
        EXPECT_EQ(PublishedData(machine, "A"), data) << "root's next run did not publish";
    }
}

// A publication that fails after its commit (the copy's switch, or a flush, made to fail by
// strace) leaves the change made: the run exits 0 and says on stderr that the copy is behind, and
// root's next run, one that changes nothing, brings it up to date. And the machine store's files
// as an older version left them, readable by everyone, are made root's alone by root's next run.
TEST_F(Store, AFailedPublicationIsMadeByRootsNextRun)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root, who alone writes the machine store";
    if (system("strace -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace is missing";
    std::string machine = Machine();
    const Args env = MachineEnv();
    auto reg = [&](Args args, const char *fault) { // fault: strace's injections, space apart
        Args argv = fault ? Args{"strace", "-f", "-o", "/dev/null"} : Args{};
        std::istringstream faults(fault ? fault : "");
        for (std::string one; faults >> one;)
            argv.insert(argv.end(), {"-e", one});
        argv.push_back(::Env("RELIABILITY_REG"));
        argv.insert(argv.end(), args.begin(), args.end());
        return ::Run(argv, env, 60);
    };
    ASSERT_EQ(reg({"add", "HKLM\\Software\\P", "/v", "A", "/d", "0", "/f"}, nullptr).exit_code, 0);
    const struct {
        const char *fault;
        bool switched; // the copy was switched before the failure
    } faults[] = {
        {"inject=rename:error=EIO", false},
        {"inject=link:error=ENOSPC", false},
        // The copy's journal, in place, and then the copy built anew.
        {"inject=fdatasync:error=EIO:when=2+ inject=fsync:error=EIO", false},
        {"inject=fsync:error=EIO:when=1", true}, // the folder, after the switch
    };
    int n = 0;
    for (const auto &f : faults) {
        SCOPED_TRACE(f.fault);
        std::string data = std::to_string(++n);
        Outcome failed = reg({"add", "HKLM\\Software\\P", "/v", "A", "/d", data, "/f"}, f.fault);
        EXPECT_EQ(failed.exit_code, 0) << failed.err;
        EXPECT_NE(failed.err.find("warning: the copy of " + machine +
                                  " for other users is behind the store"),
                  std::string::npos)
            << failed.err;
        if (!f.switched) {
            ASSERT_NE(PublishedData(machine, "A"), data) << "the copy was published";
        }
        Outcome read = reg({"query", "HKLM\\Software\\P", "/v", "A"}, nullptr);
        EXPECT_EQ(read.exit_code, 0) << read.err;
        EXPECT_NE(read.out.find("A    REG_SZ    " + data), std::string::npos) << read.out;
        EXPECT_EQ(read.err, "");
        EXPECT_EQ(PublishedData(machine, "A"), data) << "root's next run published it";
    }
    // The switch's failed folder flush, settled by the read after it: the folder flushed and the
    // mark cleared (byte 18 of the lock file), so that no later run takes the switch for unsure.
    auto switch_owed = [&] {
        std::string lock = ReadFile(machine + "-lock");
        return lock.size() > 18 && lock[18] != 0;
    };
    EXPECT_FALSE(switch_owed()) << "root's next run left the switch's flush owed";
    // While that flush is owed, the name on disk may still be the other copy's: a write whose
    // settling flush fails too builds that copy anew instead of changing it in place, and the one
    // after, the switch flushed, changes the other copy in place again.
    auto inode = [](const std::string &file) {
        struct stat st;
        return stat(file.c_str(), &st) == 0 ? st.st_ino : 0;
    };
    const std::string published = machine + "-published";
    const char *folder_flush_fails = "inject=fsync:error=EIO:when=1";
    ASSERT_EQ(reg({"add", "HKLM\\Software\\P", "/v", "A", "/d", std::to_string(++n), "/f"},
                  folder_flush_fails)
                  .exit_code,
              0);
    ASSERT_TRUE(switch_owed());
    for (bool in_place : {false, true}) {
        SCOPED_TRACE(in_place ? "the switch flushed" : "the switch's flush owed");
        std::string other = published + (inode(published) == inode(published + "-1") ? "-2" : "-1");
        ino_t before = inode(other);
        ASSERT_NE(before, 0u);
        std::string data = std::to_string(++n);
        Outcome write = reg({"add", "HKLM\\Software\\P", "/v", "A", "/d", data, "/f"},
                            in_place ? nullptr : folder_flush_fails);
        ASSERT_EQ(write.exit_code, 0) << write.err;
        EXPECT_EQ(inode(published), inode(other)) << "the other copy became the current one";
        EXPECT_EQ(inode(other) == before, in_place);
        EXPECT_EQ(PublishedData(machine, "A"), data);
        EXPECT_FALSE(switch_owed());
    }
    for (const char *suffix : {"", "-wal", "-shm"})
        ASSERT_EQ(chmod((machine + suffix).c_str(), 0644), 0);
    EXPECT_EQ(reg({"query", "HKLM\\Software\\P"}, nullptr).exit_code, 0);
    for (const char *suffix : {"", "-wal", "-shm"}) {
        struct stat st;
        ASSERT_EQ(stat((machine + suffix).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u) << machine << suffix;
    }
}

// Each of a root write's lock calls made to fail in turn (strace's EIO on the nth fcntl, alone and
// with the next): no run waits on a lock it holds itself (SQLite's "locking protocol", some 10
// seconds at each read, in the writers' turn); a failed unlock of the log's index is tried again
// and the write is made, and one that fails twice fails the run at once; after every fault,
// root's next run reads the store, and users read what root reads.
TEST_F(Store, AFailedLockCallEndsTheRunAtOnce)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root, who alone writes the machine store";
    if (system("strace -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace is missing";
    std::string machine = Machine(), trace = folder + "/trace";
    const Args env = MachineEnv();
    const Args add = {::Env("RELIABILITY_REG"), "add", "HKLM\\Software\\P", "/v", "A", "/d"};
    Args first = add;
    first.insert(first.end(), {"0", "/f"});
    ASSERT_EQ(::Run(first, env, 60).exit_code, 0);
    int unlocks = 0;
    for (int run = 0; run < 80; run++) {
        // Each call alone, then each with the next (an unlock and its second try).
        int n = run / 2 + 1;
        std::string calls = std::to_string(n) + (run % 2 ? ".." + std::to_string(n + 1) : "");
        SCOPED_TRACE("EIO on fcntl " + calls);
        std::string data = std::to_string(run + 1);
        Args argv = {"strace", "-f",          "-o", trace,
                     "-e",     "trace=fcntl", "-e", "inject=fcntl:error=EIO:when=" + calls};
        argv.insert(argv.end(), add.begin(), add.end());
        argv.insert(argv.end(), {data, "/f"});
        Outcome o = ::Run(argv, env, 120);
        EXPECT_EQ(o.err.find("locking protocol"), std::string::npos) << o.err;
        std::string injected;
        std::istringstream lines(ReadFile(trace));
        for (std::string line; std::getline(lines, line);)
            if (line.find("(INJECTED)") != std::string::npos) injected = line;
        // SQLite's own locks of the log's index, bytes 120 to 127 (the store's are past 1 GiB).
        bool index_unlock = injected.find("F_SETLK, {l_type=F_UNLCK") != std::string::npos &&
                            injected.find("l_start=12") != std::string::npos;
        if (index_unlock && run % 2 == 0) {
            unlocks++;
            EXPECT_EQ(o.exit_code, 0) << injected << "\n" << o.err;
        }
        Outcome read =
            ::Run({::Env("RELIABILITY_REG"), "query", "HKLM\\Software\\P", "/v", "A"}, env, 60);
        EXPECT_EQ(read.exit_code, 0) << read.err;
        if (o.exit_code == 0) {
            EXPECT_NE(read.out.find("A    REG_SZ    " + data), std::string::npos) << read.out;
        }
        EXPECT_NE(read.out.find("A    REG_SZ    " + PublishedData(machine, "A") + "\n"),
                  std::string::npos)
            << "users read another value than root: " << read.out;
    }
    EXPECT_GT(unlocks, 0) << "no fault fell on an unlock of the log's index";
}

// On a full volume, root's reads of the machine store still work, and a write that commits is
// reported done, the copy said to be behind; with space again, root's next run brings the copy
// up to date.
// On a volume that keeps a reserve for root (ext4's reserved blocks, 40% of a small image of the
// test's own, which nothing else writes), free is what the caller may use and used is the rest:
// the free blocks, reserve and all, are not what the program reports.
TEST_F(Store, FreeIsWhatTheCallerMayUseOnAVolumeWithAReserve)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root to mount an ext4 image";
    if (::Run({"mkfs.ext4", "-V"}).exit_code != 0) GTEST_SKIP() << "needs mkfs.ext4";
    std::string image = folder + "/volume.img", volume = folder + "/ext4";
    ASSERT_EQ(mkdir(volume.c_str(), 0755), 0);
    ASSERT_EQ(::Run({"truncate", "-s", "8M", image}).exit_code, 0);
    ASSERT_EQ(::Run({"mkfs.ext4", "-q", "-m", "40", "-b", "1024", image}).exit_code, 0);
    if (::Run({"mount", "-o", "loop", image, volume}).exit_code != 0)
        GTEST_SKIP() << "no loop device to mount the image";
    mount_point = volume;
    MakeKey("HKCU\\Software\\Reserve");
    Outcome report = Reporter({volume, "HKCU", "Software\\Reserve", "R"});
    ASSERT_EQ(report.exit_code, 0) << report.err;
    struct statvfs vfs;
    ASSERT_EQ(statvfs(volume.c_str(), &vfs), 0);
    ASSERT_LT(vfs.f_bavail * 10, vfs.f_bfree * 7) << "mkfs kept no reserve";
    // Counts under 2^24 bytes are exact in single precision: each figure is the bytes in MiB.
    auto megabytes = [&](unsigned long blocks) {
        char text[32];
        snprintf(text, sizeof text, "%.3f", (double)(blocks * vfs.f_frsize) / 1048576.0);
        return std::string(text);
    };
    EXPECT_EQ(Data("HKCU\\Software\\Reserve", "R"), megabytes(vfs.f_blocks) + ";" +
                                                        megabytes(vfs.f_blocks - vfs.f_bavail) +
                                                        ";" + megabytes(vfs.f_bavail) + ";");
}

TEST_F(Store, AFullVolumeLeavesRootsMachineStoreWorking)
{
    if (!MountSmallVolume("2m")) GTEST_SKIP() << "needs root to mount a small tmpfs";
    std::string machine = mount_point + "/machine/machine.db";
    auto run = [&](const char *tool, Args args) {
        Args argv = {::Env(tool)};
        argv.insert(argv.end(), args.begin(), args.end());
        return ::Run(argv,
                     {"HOSTREG_PATH=", "HOSTREG_MACHINE_PATH=" + machine,
                      "XDG_STATE_HOME=" + folder + "/root"},
                     60);
    };
    ASSERT_EQ(run("RELIABILITY_REG", {"add", "HKLM\\Software\\Full", "/v", "A", "/d", "0", "/f"})
                  .exit_code,
              0);
    for (int i = 0; i < 10; i++) // a store of some size, so that its copies take blocks
        ASSERT_EQ(
            run("RELIABILITY_REG", {"add", "HKLM\\Software\\Full", "/v", "V" + std::to_string(i),
                                    "/d", std::string(8000, 'v'), "/f"})
                .exit_code,
            0);
    std::string filler = FillVolume();

    Outcome write =
        run("RELIABILITY_REG", {"add", "HKLM\\Software\\Full", "/v", "A", "/d", "1", "/f"});
    if (write.exit_code == 0) {
        EXPECT_NE(write.err.find("is behind the store"), std::string::npos) << write.err;
        EXPECT_EQ(PublishedData(machine, "A"), "0");
    } else {
        EXPECT_NE(write.err.find("full"), std::string::npos) << write.err;
    }
    Outcome read = run("RELIABILITY_REG", {"query", "HKLM\\Software\\Full", "/v", "A"});
    EXPECT_EQ(read.exit_code, 0) << read.err;
    std::string data = write.exit_code == 0 ? "1" : "0";
    EXPECT_NE(read.out.find("A    REG_SZ    " + data), std::string::npos) << read.out;
    Outcome report = run("RELIABILITY_REPORTER", {folder, "HKLM", "Software\\Full", "R"});
    EXPECT_TRUE(report.exit_code == 0 || report.exit_code == 4) << report.err;

    unlink(filler.c_str());
    read = run("RELIABILITY_REG", {"query", "HKLM\\Software\\Full", "/v", "A"});
    EXPECT_EQ(read.exit_code, 0) << read.err;
    EXPECT_EQ(read.err, "");
    EXPECT_EQ(PublishedData(machine, "A"), data) << "root's next run did not bring it up to date";
}

// The copy users read follows every kind of change root makes, each applied to the copy that is
// not current (its file kept: the write costs the change); a copy a reader holds is built anew
// instead, and the reader's copy stays as it was.
// Leaves beside file a hot rollback journal of the database whose bytes are given, as an older
// version killed in the middle of a change left one: a transaction on those bytes, still open.
static void LeaveHotJournal(const std::string &bytes, const std::string &file)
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

TEST_F(Store, TheCopyFollowsEveryChangeAndSparesItsReaders)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the programs as a second user";
    if (::Run({"setpriv", "--version"}).exit_code != 0) GTEST_SKIP() << "needs setpriv";
    ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
    std::string machine = folder + "/machine/machine.db", home = folder + "/user";
    ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
    ASSERT_EQ(chown(home.c_str(), 65534, 65534), 0);
    auto run = [&](bool as_user, Args args) {
        Args argv =
            as_user ? Args{"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"} : Args{};
        argv.push_back(::ProgramForAnyUser("RELIABILITY_REG"));
        argv.insert(argv.end(), args.begin(), args.end());
        return ::Run(argv,
                     {"HOSTREG_PATH=", "HOSTREG_MACHINE_PATH=" + machine,
                      "XDG_STATE_HOME=" + (as_user ? home : folder + "/root")},
                     60);
    };
    auto inode = [](const std::string &file) {
        struct stat st;
        return stat(file.c_str(), &st) == 0 ? st.st_ino : 0;
    };
    std::string reg_file = folder + "/change.reg";
    {
        std::ofstream f(reg_file);
        f << "Windows Registry Editor Version 5.00\n\n[-HKEY_LOCAL_MACHINE\\Software\\T\\Sub]\n\n"
             "[HKEY_LOCAL_MACHINE\\Software\\T\\Sub]\n\"again\"=dword:00000007\n\n"
             "[HKEY_LOCAL_MACHINE\\Software\\T\\Other]\n@=\"unnamed\"\n";
    }
    const Args steps[] = {
        {"add", "HKLM\\Software\\T\\Sub", "/v", "a", "/d", "1", "/f"},
        {"add", "HKLM\\Software\\T\\Sub", "/v", "b", "/t", "REG_BINARY", "/d", "0102", "/f"},
        {"add", "HKLM\\Software\\T\\Sub", "/v", "a", "/d", std::string(5000, 'x'), "/f"},
        {"add", "HKLM\\Software\\T\\Sub\\Deep\\Er", "/f"},
        {"delete", "HKLM\\Software\\T\\Sub", "/v", "b", "/f"},
        {"import", reg_file}, // a key deleted and made again by its name, in one commit
        {"copy", "HKLM\\Software\\T\\Sub", "HKLM\\Software\\T\\Copy", "/s", "/f"},
        {"delete", "HKLM\\Software\\T\\Other", "/f"},
    };
    ASSERT_EQ(run(false, {"add", "HKLM\\Software\\T", "/f"}).exit_code, 0);
    ASSERT_EQ(run(false, {"add", "HKLM\\Software\\T", "/v", "x", "/f"}).exit_code, 0);
    ino_t first = inode(machine + "-published-1"), second = inode(machine + "-published-2");
    ASSERT_NE(first, 0u);
    ASSERT_NE(second, 0u);
    std::string early = ReadFile(machine + "-published");
    int n = 0;
    for (const Args &step : steps) {
        SCOPED_TRACE(step[0] + " " + step[1]);
        // An older version's journal, hot, beside the copy this step changes: it is not played
        // back into a copy it was not made for.
        std::string other =
            machine + "-published" + (inode(machine + "-published") == first ? "-2" : "-1");
        if (n == 2) LeaveHotJournal(early, other);
        Outcome changed = run(false, step);
        ASSERT_EQ(changed.exit_code, 0) << changed.err;
        EXPECT_EQ(changed.err, "");
        std::string mine = folder + "/root" + std::to_string(n) + ".reg",
                    theirs = home + "/user" + std::to_string(n++) + ".reg";
        ASSERT_EQ(run(false, {"export", "HKLM\\Software\\T", mine, "/y"}).exit_code, 0);
        Outcome exported = run(true, {"export", "HKLM\\Software\\T", theirs, "/y"});
        ASSERT_EQ(exported.exit_code, 0) << exported.err;
        EXPECT_EQ(ReadFile(theirs), ReadFile(mine)) << "the copy differs from the store";
        EXPECT_EQ(inode(machine + "-published-1"), first) << "the copy was built anew";
        EXPECT_EQ(inode(machine + "-published-2"), second) << "the copy was built anew";
        EXPECT_NE(access((other + "-journal").c_str(), F_OK), 0) << "the old journal stays";
    }

    // A reader's pin on the current copy: the write after next builds that copy anew, and the
    // reader's file keeps its bytes.
    std::string current = machine + "-published";
    int held = open(current.c_str(), O_RDONLY);
    ASSERT_GE(held, 0);
    struct flock pin = {};
    pin.l_type = F_RDLCK;
    pin.l_len = 1;
    ASSERT_EQ(fcntl(held, F_OFD_SETLK, &pin), 0);
    std::string before = ReadFile(current);
    for (const char *data : {"2", "3"})
        ASSERT_EQ(run(false, {"add", "HKLM\\Software\\T", "/v", "r", "/d", data, "/f"}).exit_code,
                  0);
    std::string kept(before.size(), '\0');
    EXPECT_EQ(pread(held, &kept[0], kept.size(), 0), (ssize_t)kept.size());
    EXPECT_TRUE(kept == before) << "the copy a reader held was changed";
    struct stat st;
    ASSERT_EQ(fstat(held, &st), 0);
    EXPECT_NE(st.st_ino, inode(current));
    close(held);
    Outcome seen = run(true, {"query", "HKLM\\Software\\T", "/v", "r"});
    EXPECT_NE(seen.out.find("r    REG_SZ    3"), std::string::npos) << seen.out << seen.err;
}

TEST_F(Store, TheMachineStoreIsReadByEveryoneAndWrittenByRootAlone)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the programs as a second user";
    if (::Run({"setpriv", "--version"}).exit_code != 0) GTEST_SKIP() << "needs setpriv";
    const uid_t user = 65534;
    ASSERT_EQ(chmod(folder.c_str(), 0755), 0); // the user reaches the machine store through it
    std::string machine = folder + "/machine/machine.db", home = folder + "/user";
    ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
    ASSERT_EQ(chown(home.c_str(), user, user), 0);
    const Args root_env = {"HOSTREG_PATH=", "HOSTREG_MACHINE_PATH=" + machine,
                           "XDG_STATE_HOME=" + folder + "/root"};
    const Args user_env = {"HOSTREG_PATH=", "HOSTREG_MACHINE_PATH=" + machine,
                           "XDG_STATE_HOME=" + home};
    auto run = [&](bool as_user, const std::string &tool, Args args) {
        Args argv =
            as_user ? Args{"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"} : Args{};
        argv.push_back(
            ::ProgramForAnyUser(tool == "reg" ? "RELIABILITY_REG" : "RELIABILITY_REPORTER"));
        argv.insert(argv.end(), args.begin(), args.end());
        return ::Run(argv, as_user ? user_env : root_env, 60);
    };
    ASSERT_EQ(run(false, "reg", {"add", "HKLM\\Software\\Shared", "/f"}).exit_code, 0);
    const struct {
        const char *what;
        bool as_user;
        const char *tool;
        Args args;
        int exit_code;
        const char *says; // in stderr, "" for nothing
    } cases[] = {
        {"root writes HKLM", false, "report", {folder, "HKLM", "Software\\Shared", "Root"}, 0, ""},
        {"a user writes HKLM",
         true,
         "report",
         {folder, "HKLM", "Software\\Shared", "User"},
         3,
         "access denied (error 5): "},
        {"a user adds a key below HKLM",
         true,
         "reg",
         {"add", "HKLM\\Software\\Shared\\Sub", "/f"},
         1,
         "only root writes HKEY_LOCAL_MACHINE"},
        {"a user reads HKLM",
         true,
         "reg",
         {"query", "HKLM\\Software\\Shared", "/v", "Root"},
         0,
         ""},
        {"a user makes a key in HKCU", true, "reg", {"add", "HKCU\\Software\\Mine", "/f"}, 0, ""},
        {"a user writes HKCU", true, "report", {folder, "HKCU", "Software\\Mine", "V"}, 0, ""},
        {"a user reads HKCU", true, "reg", {"query", "HKCU\\Software\\Mine", "/v", "V"}, 0, ""},
        {"root's HKCU is its own", false, "reg", {"query", "HKCU\\Software\\Mine"}, 1, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Outcome o = run(c.as_user, c.tool, c.args);
        EXPECT_EQ(o.exit_code, c.exit_code) << o.err;
        if (*c.says) {
            EXPECT_NE(o.err.find(c.says), std::string::npos) << o.err;
            EXPECT_NE(o.err.find(machine), std::string::npos) << o.err;
        }
    }
    Outcome read = run(true, "reg", {"query", "HKLM\\Software\\Shared", "/v", "Root"});
    EXPECT_NE(read.out.find("Root    REG_SZ    "), std::string::npos) << read.out;
    EXPECT_EQ(read.out.find("User"), std::string::npos) << read.out;
    struct stat st;
    for (const std::string &file : {machine, machine + "-wal", machine + "-shm"}) {
        ASSERT_EQ(stat(file.c_str(), &st), 0) << file;
        EXPECT_EQ(st.st_mode & 07777, 0600u) << file << ": root's alone";
        EXPECT_EQ(st.st_uid, 0u);
    }
    ASSERT_EQ(stat((machine + "-published").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u) << "the copy everyone reads";
    ASSERT_EQ(stat((folder + "/machine").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    ASSERT_EQ(stat((home + "/hostreg/registry.db").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, user);

    // Readers who cannot write the store see committed values and never hold up its writer.
    std::vector<int> writes, reads;
    std::thread writer([&] {
        for (int i = 0; i < 40; i++)
            writes.push_back(
                run(false, "report", {folder, "HKLM", "Software\\Shared", "Root"}).exit_code);
    });
    for (int i = 0; i < 40; i++) {
        Outcome o = run(true, "reg", {"query", "HKLM\\Software\\Shared", "/v", "Root"});
        std::smatch m;
        static const std::regex line("    Root    REG_SZ    ([^\n]*)\n");
        reads.push_back(o.exit_code == 0 && std::regex_search(o.out, m, line) &&
                                std::regex_match(std::string(m[1]), kReportText)
                            ? 0
                            : 1);
    }
    writer.join();
    EXPECT_EQ(std::count(writes.begin(), writes.end(), 0), 40);
    EXPECT_EQ(std::count(reads.begin(), reads.end(), 0), 40);

    // No reader can hold up root: a user cannot open root's files to lock them, and a read
    // transaction held open on the published copy stops neither root's writes nor its
    // checkpoints, so the log stays short.
    Outcome locked_out = ::Run(
        {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "cat", machine + "-shm"},
        {}, 60);
    EXPECT_NE(locked_out.exit_code, 0) << "a user opened the store's index";
    sqlite3 *holder = nullptr;
    ASSERT_EQ(sqlite3_open_v2(("file:" + machine + "-published?immutable=1").c_str(), &holder,
                              SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(holder, "BEGIN; SELECT count(*) FROM value", nullptr, nullptr, nullptr),
              SQLITE_OK);
    int written = 0;
    for (int i = 0; i < 100; i++)
        written +=
            run(false, "reg",
                {"add", "HKLM\\Software\\Shared", "/v", "Held", "/d", std::to_string(i), "/f"})
                .exit_code == 0;
    sqlite3_close(holder);
    EXPECT_EQ(written, 100);
    ASSERT_EQ(stat((machine + "-wal").c_str(), &st), 0);
    EXPECT_LE(st.st_size, 64 * 1024) << "the log was checkpointed";
    Outcome seen = run(true, "reg", {"query", "HKLM\\Software\\Shared", "/v", "Held"});
    EXPECT_NE(seen.out.find("Held    REG_SZ    99"), std::string::npos) << seen.out << seen.err;

    // Without its log and index (after a restore, or a session of the sqlite3 shell), the
    // machine store is read by users as before: they read the copy.
    unlink((machine + "-wal").c_str());
    unlink((machine + "-shm").c_str());
    Outcome restored = run(true, "reg", {"query", "HKLM\\Software\\Shared", "/v", "Root"});
    EXPECT_EQ(restored.exit_code, 0) << restored.err;
}

} // namespace
