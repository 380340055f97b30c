// hostreg export: a file whole or none, its leftovers removed, and only files and links replaced.
#include "store_fixture.h"

namespace
{

using namespace reliability;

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

} // namespace
