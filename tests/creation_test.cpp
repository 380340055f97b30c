// A store's creation: it ends in WAL mode, whole, or leaves no store.
#include "store_fixture.h"

namespace
{

using namespace reliability;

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

} // namespace
