// hostreg import: a whole file or nothing, within its bounds of memory.
#include "store_fixture.h"

namespace
{

using namespace reliability;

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

} // namespace
