// What another user could have made or changed, and what is not a store, is refused at once,
// naming the file and the reason, and left as it is.
#include "store_fixture.h"

namespace
{

using namespace reliability;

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

} // namespace
