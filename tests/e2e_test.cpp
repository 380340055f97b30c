// The built programs run as a user runs them, against a temporary registry: the host build with
// hostreg, or (E2E_WINE set) the Windows build under Wine with Wine's own reg.exe.
#include "process.h"
#include "report/StorageReport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <errno.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

namespace
{

typedef std::vector<std::string> Args;

std::string MakeTempFolder(const char *prefix)
{
    std::string path = std::string("/tmp/") + prefix + "-XXXXXX";
    return mkdtemp(&path[0]) ? path : "";
}

// How to run the reporter and the registry tool, and where their registry lives.
struct Driver {
    std::string reporter, reg, wine;
    Args environment;
    std::string scratch; // a folder for files the cases make

    bool UnderWine() const { return !wine.empty(); }

    Outcome Reporter(const Args &args) const
    {
        Args argv = UnderWine() ? Args{wine, reporter} : Args{reporter};
        argv.insert(argv.end(), args.begin(), args.end());
        Outcome outcome = Run(argv, environment);
        outcome.out = UnixLines(outcome.out);
        outcome.err = UnixLines(outcome.err);
        return outcome;
    }

    Outcome Reg(const Args &args) const
    {
        Args argv = UnderWine() ? Args{wine, "reg"} : Args{reg};
        argv.insert(argv.end(), args.begin(), args.end());
        Outcome outcome = Run(argv, environment);
        outcome.out = UnixLines(outcome.out);
        return outcome;
    }

    // A host path as the program under test names it: through Wine's Z: drive under Wine.
    std::string Path(const std::string &host_path) const
    {
        if (!UnderWine() || host_path.empty() || host_path[0] != '/') return host_path;
        return WinePath(host_path);
    }
};

Driver *driver;

class Environment : public ::testing::Environment
{
  public:
    void SetUp() override
    {
        static Driver d;
        d.reporter = Env("E2E_REPORTER");
        d.reg = Env("E2E_REG");
        d.wine = Env("E2E_WINE");
        d.scratch = MakeTempFolder("e2e");
        ASSERT_FALSE(d.reporter.empty()) << "E2E_REPORTER names the program under test";
        if (d.UnderWine()) {
            std::string prefix = Env("E2E_WINEPREFIX");
            ASSERT_FALSE(prefix.empty()) << "E2E_WINEPREFIX names a prefix made for the tests";
            d.environment = {"WINEPREFIX=" + prefix, "WINEDEBUG=-all"};
        } else {
            ASSERT_FALSE(d.reg.empty()) << "E2E_REG names hostreg";
            d.environment = {"HOSTREG_PATH=" + d.scratch + "/registry.db"};
        }
        driver = &d;
    }

    void TearDown() override
    {
        if (driver && !driver->scratch.empty()) Run({"rm", "-rf", driver->scratch});
    }
};

const ::testing::Environment *const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new Environment);

struct Value {
    int exit_code;
    std::string type, data;
};

class EndToEnd : public ::testing::Test
{
  protected:
    std::string key; // below HKCU and HKLM, made afresh for each test

    void SetUp() override
    {
        ASSERT_NE(driver, nullptr);
        key = std::string("Software\\E2E\\") +
              ::testing::UnitTest::GetInstance()->current_test_info()->name();
        key = std::regex_replace(key, std::regex("/"), "-");
        for (const char *root : {"HKCU", "HKLM"}) {
            driver->Reg({"delete", std::string(root) + "\\" + key, "/f"});
            Outcome made = driver->Reg({"add", std::string(root) + "\\" + key, "/f"});
            ASSERT_EQ(made.exit_code, 0) << made.err;
        }
    }

    std::string Full(const char *root) const { return std::string(root) + "\\" + key; }

    // The switches that name a value to reg: /ve for the unnamed one.
    static Args NameSwitch(const std::string &name)
    {
        return name.empty() ? Args{"/ve"} : Args{"/v", name};
    }

    Value Query(const char *root, const std::string &name) const
    {
        Args args = {"query", Full(root)}, which = NameSwitch(name);
        args.insert(args.end(), which.begin(), which.end());
        Outcome o = driver->Reg(args);
        Value v = {o.exit_code, "", ""};
        // "\nKEY\n    NAME    TYPE    DATA\n\n"
        std::smatch m;
        static const std::regex line("\n    .*?    (REG_[A-Z_]+)    ([^\n]*)\n");
        if (o.exit_code == 0 && std::regex_search(o.out, m, line)) {
            v.type = m[1];
            v.data = m[2];
        }
        return v;
    }

    std::string Dump() const
    {
        return driver->Reg({"query", Full("HKCU")}).out + driver->Reg({"query", Full("HKLM")}).out;
    }

    void Set(const char *root, const std::string &name, const char *type, const char *data)
    {
        Args args = {"add", Full(root)}, which = NameSwitch(name);
        args.insert(args.end(), which.begin(), which.end());
        args.insert(args.end(), {"/t", type, "/d", data, "/f"});
        Outcome o = driver->Reg(args);
        ASSERT_EQ(o.exit_code, 0) << o.err;
    }
};

const std::regex kReportText("(-?[0-9]+\\.[0-9]{3};){3}");

// The total figure the reporter should give for a folder, from the volume's block count.
std::string TotalFigure(const std::string &path)
{
    struct statvfs vfs;
    if (statvfs(path.c_str(), &vfs) != 0) return "";
    StorageFigures figures = FiguresFromBytes((ULONGLONG)vfs.f_blocks * vfs.f_frsize, 0);
    WCHAR text[REPORT_TEXT_CHARS];
    FormatStorageReport(&figures, text);
    std::string total;
    for (const WCHAR *c = text; *c != ';'; c++)
        total.push_back((char)*c);
    return total;
}

TEST_F(EndToEnd, TypicalRunWritesTheTextAndPrintsNothing)
{
    Outcome run = driver->Reporter({driver->Path(driver->scratch), "HKCU", key, "Storage"});
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
    Value v = Query("HKCU", "Storage");
    EXPECT_EQ(v.type, "REG_SZ");
    EXPECT_TRUE(std::regex_match(v.data, kReportText)) << v.data;
    EXPECT_EQ(v.data.substr(0, v.data.find(';')), TotalFigure(driver->scratch));
}

TEST_F(EndToEnd, AFifthArgumentChangesNothing)
{
    Outcome run =
        driver->Reporter({driver->Path(driver->scratch), "HKCU", key, "Storage", "HKLM", "extra"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_TRUE(std::regex_match(Query("HKCU", "Storage").data, kReportText));
    EXPECT_EQ(Query("HKLM", "Storage").exit_code, 1);
}

TEST_F(EndToEnd, ASecondRunReplacesTheText)
{
    Set("HKCU", "Storage", "REG_SZ", "an earlier text that is longer than any report");
    for (int run = 0; run < 2; run++) {
        Outcome o = driver->Reporter({driver->Path(driver->scratch), "HKCU", key, "Storage"});
        EXPECT_EQ(o.exit_code, 0) << o.err;
        EXPECT_TRUE(std::regex_match(Query("HKCU", "Storage").data, kReportText));
    }
}

TEST_F(EndToEnd, AnEmptyValueNameWritesTheUnnamedValue)
{
    Outcome o = driver->Reporter({driver->Path(driver->scratch), "HKCU", key, ""});
    EXPECT_EQ(o.exit_code, 0) << o.err;
    Value v = Query("HKCU", "");
    EXPECT_EQ(v.type, "REG_SZ");
    EXPECT_TRUE(std::regex_match(v.data, kReportText)) << v.data;
}

TEST_F(EndToEnd, AnEarlierValueOfAnotherTypeIsReplaced)
{
    Set("HKCU", "Storage", "REG_DWORD", "7");
    Outcome o = driver->Reporter({driver->Path(driver->scratch), "HKCU", key, "Storage"});
    EXPECT_EQ(o.exit_code, 0) << o.err;
    Value v = Query("HKCU", "Storage");
    EXPECT_EQ(v.type, "REG_SZ");
    EXPECT_TRUE(std::regex_match(v.data, kReportText)) << v.data;
}

TEST_F(EndToEnd, OnlyExactlyHklmWritesBelowTheLocalMachine)
{
    const struct {
        const char *root_name;
        const char *lands_in;
    } cases[] = {{"HKLM", "HKLM"},  {"hklm", "HKCU"}, {"HKLM ", "HKCU"},
                 {"XHKLM", "HKCU"}, {"", "HKCU"},     {"HKCU", "HKCU"}};
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("\"") + c.root_name + "\"");
        std::string name = "Root" + std::to_string(n++);
        Outcome o = driver->Reporter({driver->Path(driver->scratch), c.root_name, key, name});
        EXPECT_EQ(o.exit_code, 0) << o.err;
        bool local = std::string(c.lands_in) == "HKLM";
        EXPECT_TRUE(std::regex_match(Query(c.lands_in, name).data, kReportText));
        EXPECT_EQ(Query(local ? "HKCU" : "HKLM", name).exit_code, 1);
    }
}

TEST_F(EndToEnd, AMissingKeyIsNotCreated)
{
    std::string missing = key + "\\Missing";
    Outcome o = driver->Reporter({driver->Path(driver->scratch), "HKCU", missing, "Storage"});
    EXPECT_EQ(o.exit_code, 3);
    EXPECT_NE(o.err.find("HKEY_CURRENT_USER\\" + missing), std::string::npos) << o.err;
    EXPECT_EQ(driver->Reg({"query", "HKCU\\" + missing}).exit_code, 1);
}

// Each failure exits with its own status, says why in one line, and leaves the store as it was.
TEST_F(EndToEnd, FailuresChangeNothingAndSayWhy)
{
    std::string file = driver->scratch + "/a-file";
    close(open(file.c_str(), O_CREAT | O_WRONLY, 0600));
    std::string dir = driver->Path(driver->scratch);
    const struct {
        const char *what;
        Args args;
        int exit_code;
        const char *err; // a piece of the one line on stderr
    } cases[] = {
        {"no arguments", {}, 1, "usage: storage-reporter"},
        {"three arguments", {dir, "HKCU", key}, 1, "usage: storage-reporter"},
        {"a missing directory",
         {driver->Path(driver->scratch + "/none"), "HKCU", key, "V"},
         2,
         "cannot measure"},
        {"a file, not a directory", {driver->Path(file), "HKCU", key, "V"}, 2, "not a directory"},
        {"an empty directory argument", {"", "HKCU", key, "V"}, 2, "cannot measure \"\""},
        {"a missing key", {dir, "HKLM", key + "\\None", "V"}, 3, "HKEY_LOCAL_MACHINE\\"},
        {"a value name too long to write",
         {dir, "HKCU", key, std::string(16384, 'v')},
         4,
         "cannot write value"},
    };
    Set("HKCU", "V", "REG_SZ", "kept");
    std::string before = Dump();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Outcome o = driver->Reporter(c.args);
        EXPECT_EQ(o.exit_code, c.exit_code);
        EXPECT_EQ(o.out, "");
        EXPECT_NE(o.err.find(c.err), std::string::npos) << o.err;
        EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
        EXPECT_EQ(Dump(), before);
    }
    EXPECT_EQ(Query("HKCU", "V").data, "kept");
}

TEST_F(EndToEnd, HelpGoesToStdoutAndSucceeds)
{
    for (const char *help : {"-h", "--help"}) {
        SCOPED_TRACE(help);
        Outcome o = driver->Reporter({help});
        EXPECT_EQ(o.exit_code, 0);
        EXPECT_EQ(o.out.rfind("usage: storage-reporter DIRECTORY ROOT KEY VALUE\n", 0), 0u)
            << o.out;
        EXPECT_EQ(o.err, "");
    }
}

TEST_F(EndToEnd, AnArgumentThatIsNotUtf8IsRefused)
{
    if (driver->UnderWine()) GTEST_SKIP() << "Windows hands the program UTF-16 arguments";
    std::string before = Dump();
    Outcome o = driver->Reporter({driver->scratch, "HKCU", key, "Bad\xff\xfe"});
    EXPECT_EQ(o.exit_code, 1);
    EXPECT_NE(o.err.find("argument 4 is not valid UTF-8"), std::string::npos) << o.err;
    EXPECT_EQ(Dump(), before);
}

// A volume of known size: a 1 GiB tmpfs with 768 MiB written into it.
TEST_F(EndToEnd, AKnownVolumeGivesExactFigures)
{
    if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
    std::string mount_point = driver->scratch + "/volume";
    ASSERT_EQ(mkdir(mount_point.c_str(), 0700), 0);
    if (mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=1g,mode=0700") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here: " << strerror(errno);
    std::string filler = mount_point + "/filler";
    int fd = open(filler.c_str(), O_CREAT | O_WRONLY, 0600);
    bool filled = fd >= 0 && posix_fallocate(fd, 0, 768ll << 20) == 0;
    close(fd);
    Outcome o;
    if (filled) o = driver->Reporter({driver->Path(mount_point), "HKCU", key, "Storage"});
    umount2(mount_point.c_str(), MNT_DETACH);
    ASSERT_TRUE(filled);
    EXPECT_EQ(o.exit_code, 0) << o.err;
    EXPECT_EQ(Query("HKCU", "Storage").data, "1024.000;768.000;256.000;");
}

} // namespace
