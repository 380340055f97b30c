// The built programs run as a user runs them, against a temporary registry: the host build with
// hostreg, or (E2E_WINE set) the Windows build under Wine with Wine's own reg.exe.
#include "harness.h"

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

// The programs under test, and a folder for the files the cases make.
Programs *driver;
// Assigned once before the first test and shared by all of them, so the names made in it must not
// clash: a-file, import.reg, escape.reg, existing.reg, volume and, in the host build, registry.db.
std::string scratch;

// GoogleTest calls SetUp once before the first test and TearDown once after the last, so every
// test works with the same programs and the same registry. Tests are kept apart by their keys, not
// by a fresh store.
class Environment : public ::testing::Environment
{
  public:
    void SetUp() override
    {
        // Static, because driver keeps pointing at it after SetUp returns.
        static Programs programs;
        scratch = MakeTempFolder("e2e");
        // ASSERT returns from SetUp at once, so a missing variable leaves driver null, which the
        // fixture checks again before it uses it.
        ASSERT_FALSE(Env("E2E_REPORTER").empty()) << "E2E_REPORTER names the program under test";
        if (!Env("E2E_WINE").empty()) {
            ASSERT_FALSE(Env("E2E_WINEPREFIX").empty())
                << "E2E_WINEPREFIX names a prefix made for the tests";
            programs = WinePrograms(Env("E2E_WINE"), Env("E2E_REPORTER"), Env("E2E_WINEPREFIX"));
        } else {
            ASSERT_FALSE(Env("E2E_REG").empty()) << "E2E_REG names hostreg";
            // The registry file lies inside scratch, so TearDown removes it along with the rest.
            programs = HostPrograms(Env("E2E_REPORTER"), Env("E2E_REG"), scratch + "/registry.db");
        }
        driver = &programs;
    }

    void TearDown() override { RemoveFolder(scratch); }
};

// The initializer runs before main, which registers the environment in time for the test run.
// GoogleTest takes ownership of the object and deletes it, so nothing here may do so.
const ::testing::Environment *const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new Environment);

class EndToEnd : public ::testing::Test
{
  protected:
    // Holds no root, because the reporter takes root and key as separate arguments; Full joins the
    // two for reg.
    std::string key; // below HKCU and HKLM, made afresh for each test

    void SetUp() override
    {
        ASSERT_NE(driver, nullptr);
        // The test's name ends the path, for example Software\E2E\AMissingKeyIsNotCreated, so no
        // test sees the values of another.
        key = std::string("Software\\E2E\\") +
              ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // GoogleTest puts slashes in the names of parameterized tests; plain TEST_F names pass
        // through unchanged.
        key = std::regex_replace(key, std::regex("/"), "-");
        // Both roots get the key, since some tests check that a value landed below one root and is
        // absent from the other.
        for (const char *root : {"HKCU", "HKLM"}) {
            // The outcome is ignored on purpose: the key may not exist yet. Deleting first clears
            // what an earlier run left in a registry that outlives the tests, and only the add
            // after it has to succeed.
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

    // An empty type in the result is how the tests recognise a value that does not exist.
    Programs::Value Query(const char *root, const std::string &name) const
    {
        return driver->Query(Full(root), name);
    }

    // A snapshot to compare before and after an operation. It shows the key's own values and the
    // names of its direct subkeys, but not the values inside those subkeys.
    std::string Dump() const
    {
        return driver->Reg({"query", Full("HKCU")}).out + driver->Reg({"query", Full("HKLM")}).out;
    }

    // The ASSERT inside returns only from this helper: the test is marked as failed, yet the
    // caller goes on with its next line.
    void Set(const char *root, const std::string &name, const char *type, const char *data)
    {
        // Builds add KEY /v NAME /t TYPE /d DATA /f, with /ve in place of /v NAME for the unnamed
        // value. The /f replaces an existing value without a question, which would otherwise wait
        // for input.
        Args args = {"add", Full(root)}, which = NameSwitch(name);
        args.insert(args.end(), which.begin(), which.end());
        args.insert(args.end(), {"/t", type, "/d", data, "/f"});
        Outcome o = driver->Reg(args);
        ASSERT_EQ(o.exit_code, 0) << o.err;
    }
};

// Three numbers with exactly three decimals, each closed by a semicolon, such as
// 1024.000;768.000;256.000; with the last semicolon required. Used with regex_match, so nothing
// may stand before or after them.
const std::regex kReportText("(-?[0-9]+\\.[0-9]{3};){3}");

// A run writes the text as a REG_SZ and prints nothing, whatever the value held before.
TEST_F(EndToEnd, ARunWritesTheTextAndPrintsNothing)
{
    const struct {
        const char *what;
        const char *name;
        const char *earlier_type, *earlier_data; // null for no earlier value
        int runs;
    } cases[] = {
        {"a new value", "Storage", nullptr, nullptr, 1},
        {"the unnamed value", "", nullptr, nullptr, 1},
        {"a longer text, twice", "Longer", "REG_SZ",
         "an earlier text that is longer than any report", 2},
        {"a value of another type", "Number", "REG_DWORD", "7", 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.earlier_type) Set("HKCU", c.name, c.earlier_type, c.earlier_data);
        // The second run of the "Longer" case replaces a report written by the first, so both an
        // overlong text and an earlier report are overwritten.
        for (int run = 0; run < c.runs; run++) {
            Outcome o = driver->Reporter({driver->Path(scratch), "HKCU", key, c.name});
            EXPECT_EQ(o.exit_code, 0) << o.err;
            EXPECT_EQ(o.out, "");
            EXPECT_EQ(o.err, "");
            Programs::Value v = Query("HKCU", c.name);
            EXPECT_EQ(v.type, "REG_SZ");
            // The whole data must match, so a leftover tail of the longer earlier text would fail
            // here.
            EXPECT_TRUE(std::regex_match(v.data, kReportText)) << v.data;
        }
    }
}

TEST_F(EndToEnd, AFifthArgumentChangesNothing)
{
    // The extra arguments start with HKLM, so a program that took its root from the end of the
    // list would write below the local machine, which the last check would show.
    Outcome run =
        driver->Reporter({driver->Path(scratch), "HKCU", key, "Storage", "HKLM", "extra"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_TRUE(std::regex_match(Query("HKCU", "Storage").data, kReportText));
    EXPECT_TRUE(Query("HKLM", "Storage").type.empty());
}

TEST_F(EndToEnd, OnlyExactlyHklmWritesBelowTheLocalMachine)
{
    // The near misses differ from HKLM by case, a trailing space, a leading letter or being empty.
    // Each falls back to the current user without an error.
    const struct {
        const char *root_name;
        const char *lands_in;
    } cases[] = {{"HKLM", "HKLM"},  {"hklm", "HKCU"}, {"HKLM ", "HKCU"},
                 {"XHKLM", "HKCU"}, {"", "HKCU"},     {"HKCU", "HKCU"}};
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("\"") + c.root_name + "\"");
        // Each row gets its own value name, Root0 to Root5, so a value written by an earlier row
        // can neither satisfy nor spoil the checks of a later one.
        std::string name = "Root" + std::to_string(n++);
        Outcome o = driver->Reporter({driver->Path(scratch), c.root_name, key, name});
        EXPECT_EQ(o.exit_code, 0) << o.err;
        bool local = std::string(c.lands_in) == "HKLM";
        EXPECT_TRUE(std::regex_match(Query(c.lands_in, name).data, kReportText));
        // Looks below the root the row should not have touched: HKCU for the exact HKLM, HKLM for
        // the others.
        EXPECT_TRUE(Query(local ? "HKCU" : "HKLM", name).type.empty());
    }
}

TEST_F(EndToEnd, AMissingKeyIsNotCreated)
{
    // The parent exists from SetUp, so only the last part of the path is missing.
    std::string missing = key + "\\Missing";
    Outcome o = driver->Reporter({driver->Path(scratch), "HKCU", missing, "Storage"});
    EXPECT_EQ(o.exit_code, 3);
    // The message spells the root out in full although the argument was the short HKCU.
    EXPECT_NE(o.err.find("HKEY_CURRENT_USER\\" + missing), std::string::npos) << o.err;
    EXPECT_EQ(driver->Reg({"query", "HKCU\\" + missing}).exit_code, 1);
}

// Each failure exits with its own status, says why in one line, and leaves the store as it was.
TEST_F(EndToEnd, FailuresChangeNothingAndSayWhy)
{
    std::string file = scratch + "/a-file";
    // Only the file's existence matters, so it is created empty and closed at once.
    close(open(file.c_str(), O_CREAT | O_WRONLY, 0600));
    std::string dir = driver->Path(scratch);
    // The status tells the stage that failed: 1 for the arguments, 2 for the directory, 3 for
    // opening the key, 4 for writing the value. The long names lie just past the registry's limits
    // of 255 characters for a key name and 16383 for a value name; error 87 is
    // ERROR_INVALID_PARAMETER.
    const struct {
        const char *what;
        Args args;
        int exit_code;
        const char *err; // a piece of the one line on stderr
    } cases[] = {
        {"no arguments", {}, 1, "usage: storage-reporter"},
        {"three arguments", {dir, "HKCU", key}, 1, "usage: storage-reporter"},
        {"a missing directory",
         {driver->Path(scratch + "/none"), "HKCU", key, "V"},
         2,
         "cannot measure"},
        {"a file, not a directory", {driver->Path(file), "HKCU", key, "V"}, 2, "not a directory"},
        {"an empty directory argument", {"", "HKCU", key, "V"}, 2, "cannot measure \"\""},
        {"a missing key", {dir, "HKLM", key + "\\None", "V"}, 3, "HKEY_LOCAL_MACHINE\\"},
        {"a key name longer than any key's",
         {dir, "HKCU", key + "\\" + std::string(257, 'k'), "V"},
         3,
         "(error 87)"},
        {"a value name too long to write",
         {dir, "HKCU", key, std::string(16384, 'v')},
         4,
         "cannot write value"},
    };
    // V is also the value name that most rows pass, so a run that wrote in spite of its failure
    // would replace "kept" and change the dump.
    Set("HKCU", "V", "REG_SZ", "kept");
    std::string before = Dump();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Outcome o = driver->Reporter(c.args);
        EXPECT_EQ(o.exit_code, c.exit_code);
        EXPECT_EQ(o.out, "");
        EXPECT_NE(o.err.find(c.err), std::string::npos) << o.err;
        EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
        // Each row is compared with the one snapshot taken before the loop, so the first row that
        // changes anything is the one that fails.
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
        // rfind with position 0 can match only at the start, so this checks the first line and
        // leaves the rest of the help free.
        EXPECT_EQ(o.out.rfind("usage: storage-reporter DIRECTORY ROOT KEY VALUE\n", 0), 0u)
            << o.out;
        EXPECT_EQ(o.err, "");
    }
}

// What query prints, exactly (Unix line ends), for values of each type and subkeys, in the
// registry's order; the same text from hostreg and from Wine's reg.exe.
TEST_F(EndToEnd, QueryPrintsWhatRegExePrints)
{
    // The values are added in another order than the expected output lists them (_first, Bytes,
    // Number, Path, Text), so the test also covers the ordering. The data changes form as well:
    // decimal 31 is printed as 0x1f, and 0a0B as 0A0B.
    Set("HKCU", "Text", "REG_SZ", "hello world");
    Set("HKCU", "Path", "REG_EXPAND_SZ", "%PATH%;x");
    Set("HKCU", "Number", "REG_DWORD", "31");
    Set("HKCU", "Bytes", "REG_BINARY", "0a0B");
    Set("HKCU", "_first", "REG_SZ", "");
    ASSERT_EQ(driver->Reg({"add", Full("HKCU") + "\\Sub", "/f"}).exit_code, 0);
    ASSERT_EQ(driver->Reg({"add", Full("HKCU") + "\\another", "/f"}).exit_code, 0);
    // Adding a key without naming a value also gives it an empty unnamed value, as the expected
    // output for Sub shows. Deleting that value leaves "another" as the key for the "value not
    // set" rows.
    ASSERT_EQ(driver->Reg({"delete", Full("HKCU") + "\\another", "/ve", "/f"}).exit_code, 0);
    const std::string name = "HKEY_CURRENT_USER\\" + key;
    // Unlike the output for values that exist, this text ends without a blank line.
    const std::string not_set =
        "\n" + name + "\\another\n    (Default)    REG_SZ    (value not set)\n";
    const struct {
        Args query;
        std::string out;
    } cases[] = {
        {{"query", Full("HKCU")},
         "\n" + name + "\n" +
             "    (Default)    REG_SZ    \n"
             "    _first    REG_SZ    \n"
             "    Bytes    REG_BINARY    0A0B\n"
             "    Number    REG_DWORD    0x1f\n"
             "    Path    REG_EXPAND_SZ    %PATH%;x\n"
             "    Text    REG_SZ    hello world\n"
             "\n" +
             name + "\\another\n" + name + "\\Sub\n"},
        {{"query", Full("HKCU"), "/v", "number"},
         "\n" + name + "\n    number    REG_DWORD    0x1f\n\n"}, // the name as asked for
        {{"query", Full("HKCU"), "/ve"}, "\n" + name + "\n    (Default)    REG_SZ    \n\n"},
        {{"query", Full("HKCU") + "\\Sub"}, "\n" + name + "\\Sub\n    (Default)    REG_SZ    \n\n"},
        // A key without its unnamed value, named by /ve or by an empty /v.
        {{"query", Full("HKCU") + "\\another", "/ve"}, not_set},
        {{"query", Full("HKCU") + "\\another", "/v", ""}, not_set},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.query.back());
        Outcome o = driver->Reg(c.query);
        EXPECT_EQ(o.exit_code, 0) << o.err;
        EXPECT_EQ(o.out, c.out);
    }
}

// copy refuses a key onto itself, named in another case, by the registry's own fold of names.
TEST_F(EndToEnd, CopyRefusesAKeyOntoItselfInAnyCase)
{
    // The two names of a pair differ only in case. They go beyond ASCII to Greek, fullwidth, Roman
    // numeral and circled letters, and to pairs such as U+00FF and U+0178 whose halves lie far
    // apart, so a fold limited to ASCII or Latin-1 would miss them.
    const char *const pairs[][2] = {
        {"\u03a3", "\u03c3"}, {"\uff21", "\uff41"}, {"\u216b", "\u217b"}, {"\u00ff", "\u0178"},
        {"\u24b6", "\u24d0"}, {"\u2c7e", "\u023f"}, {"\ua7b4", "\ua7b5"}, {"\u00c4", "\u00e4"}};
    for (const auto &pair : pairs) {
        SCOPED_TRACE(pair[0]);
        std::string from = Full("HKCU") + "\\" + pair[0], to = Full("HKCU") + "\\" + pair[1];
        // Only the first name is created; the second must be recognised as the same key by its
        // name alone.
        ASSERT_EQ(driver->Reg({"add", from, "/f"}).exit_code, 0);
        Outcome o = driver->Reg({"copy", from, to, "/f"});
        EXPECT_EQ(o.exit_code, 1) << o.out << o.err;
        // Both streams are searched, so the check does not depend on which one carries the
        // message.
        EXPECT_NE((o.out + o.err).find("cannot be the same"), std::string::npos) << o.out << o.err;
    }
}

// As reg.exe, a key that is not one is said before any fault of the switches, those that an
// operation finds in them too (/v with /ve or /va, a separator of two characters).
TEST_F(EndToEnd, AKeyThatIsNotOneIsSaidBeforeTheSwitchesFaults)
{
    // Ends in two backslashes, which is what makes it no valid key name.
    const std::string doubled = "HKCU\\Software\\P4\\\\";
    // Each row but the last pairs a bad key with further faults in the switches, and the key must
    // be named. The last has a valid key, which proves that the same switches are refused once the
    // key is in order.
    const struct {
        Args args;
        const char *said;
    } cases[] = {
        {{"add", doubled, "/v", "x", "/t", "REG_MULTI_SZ", "/s", "##", "/d", "a##b", "/f"},
         "Invalid registry key"},
        {{"add", doubled, "/v", "x", "/ve", "/f"}, "Invalid registry key"},
        {{"add", doubled, "/zz"}, "Invalid registry key"},
        {{"delete", doubled, "/v", "x", "/va", "/f"}, "Invalid registry key"},
        {{"query", doubled, "/v", "x", "/ve"}, "Invalid registry key"},
        {{"add", "HKXX\\Software", "/v", "x", "/ve"}, "Invalid system key"},
        {{"add", "HKCU\\Software\\P4", "/v", "x", "/ve", "/s", "##", "/f"}, "Invalid syntax"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1] + " " + c.args[2]);
        Outcome o = driver->Reg(c.args);
        EXPECT_EQ(o.exit_code, 1);
        EXPECT_NE((o.out + o.err).find(c.said), std::string::npos) << o.out << o.err;
    }
}

// Writes the byte order mark FF FE, then each character as its byte and a zero, so "[" becomes 5B
// 00.
std::string Utf16File(const std::string &utf8)
{
    std::string bytes = "\xff\xfe";
    for (char c : utf8) { // the tests' files are ASCII
        bytes.push_back(c);
        bytes.push_back('\0');
    }
    return bytes;
}

// import applies a whole .reg file in one transaction, or, when any line is wrong or any change
// fails, nothing of it; the error names the line.
TEST_F(EndToEnd, ImportAppliesAWholeFileOrNothing)
{
    if (driver->UnderWine()) GTEST_SKIP() << "Wine's reg import applies what it can parse";
    const std::string root = "HKEY_CURRENT_USER\\" + key;
    // No file mentions Kept, so it must survive them all; Gone is deleted by the Wine export row.
    Set("HKCU", "Kept", "REG_SZ", "kept");
    Set("HKCU", "Gone", "REG_SZ", "gone");
    ASSERT_EQ(driver->Reg({"add", Full("HKCU") + "\\Old\\Inner", "/f"}).exit_code, 0);
    const struct {
        const char *what;
        std::string bytes;
        int exit_code;
        const char *err;
    } cases[] = {
        {"a syntax error on the last line",
         Utf16File("Windows Registry Editor Version 5.00\r\n\r\n[" + root +
                   "]\r\n\"New\"=\"x\"\r\n"
                   "\"Broken\"=dword:xyz\r\n"),
         1, ":5: data that is"},
        {"a change that fails after others",
         Utf16File("Windows Registry Editor Version 5.00\r\n\r\n[" + root +
                   "]\r\n\"New\"=\"x\"\r\n"
                   "[-HKEY_CURRENT_USER]\r\n"),
         1, "nothing was changed"},
        {"no header", Utf16File("[" + root + "]\r\n\"New\"=\"x\"\r\n"), 1,
         ":1: not a registry file"},
        {"a mangled root",
         Utf16File("Windows Registry Editor Version 5.00\r\n\r\n[" + root +
                   "]\r\n\"New\"=\"x\"\r\n[HKEY_CURRNT_USER\\X]\r\n"),
         1, ":5: not a key name: Invalid system key [HKEY_CURRNT_USER\\X]"},
        {"a Wine export with comments, continued lines and deletions",
         Utf16File("Windows Registry Editor Version 5.00\r\n\r\n; provisioning\r\n[" + root +
                   "]\r\n"
                   "\"Text\"=\"a \\\"b\\\" \\\\c\"\r\n\"Bytes\"=hex:01,02,\\\r\n  03\r\n"
                   "\"Number\"=dword:0000001f\r\n\"Multi\"=hex(7):61,00,00,00,62,00,00,00,00,00\r\n"
                   "\"Gone\"=-\r\n@=\"default\"\r\n\r\n[-" +
                   root + "\\Old]\r\n\r\n[" + root + "\\New\\Deep]\r\n\r\n"),
         0, ""},
        {"REGEDIT4 in UTF-8",
         "REGEDIT4\n\n[" + root +
             "]\n\"Ansi\"=\"\xc3\xa9t\xc3\xa9\"\n"
             "\"Expand\"=hex(2):25,50,25,00\n",
         0, ""},
    };
    std::string file = scratch + "/import.reg";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Taken afresh for each row, because the rows that succeed change the key.
        std::string before = Dump();
        WriteFile(file, c.bytes);
        Outcome o = driver->Reg({"import", file});
        EXPECT_EQ(o.exit_code, c.exit_code) << o.err;
        if (c.exit_code != 0) {
            EXPECT_NE(o.err.find(c.err), std::string::npos) << o.err;
            EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << "one line: " << o.err;
            EXPECT_EQ(Dump(), before);
        }
    }
    EXPECT_EQ(Query("HKCU", "Kept").data, "kept");
    EXPECT_EQ(Query("HKCU", "Text").data, "a \"b\" \\c");
    // The backslash at the end of the hex line continues the data on the next one, so 03 joins
    // 01,02.
    EXPECT_EQ(Query("HKCU", "Bytes").data, "010203");
    EXPECT_EQ(Query("HKCU", "Number").data, "0x1f");
    // The bytes are UTF-16: 61 00 is a, 00 00 ends the first string, 62 00 is b, and two more zero
    // pairs end that string and the list. The query shows the separator as \0.
    EXPECT_EQ(Query("HKCU", "Multi").data, "a\\0b");
    EXPECT_EQ(Query("HKCU", "").data, "default");
    EXPECT_EQ(Query("HKCU", "Ansi").data, "\xc3\xa9t\xc3\xa9");
    // Under the REGEDIT4 header hex(2) holds one byte per character, so 25,50,25,00 is %P% and its
    // terminator; the 5.00 file above uses two bytes per character.
    EXPECT_EQ(Query("HKCU", "Expand").data, "%P%");
    EXPECT_TRUE(Query("HKCU", "Gone").type.empty());
    EXPECT_EQ(driver->Reg({"query", Full("HKCU") + "\\Old"}).exit_code, 1);
    // The file names only New\Deep, so the import has to create the parent New too.
    EXPECT_EQ(driver->Reg({"query", Full("HKCU") + "\\New\\Deep"}).exit_code, 0);
    // The key New made by the last 5.00 file does not disturb this check, since values and subkeys
    // have separate names.
    EXPECT_TRUE(Query("HKCU", "New").type.empty()) << "a failed file left a change";
}

// An escape that a .reg file's strings do not have keeps its character and is said, as
// reg.exe says it, and the import goes on.
TEST_F(EndToEnd, AnUnknownEscapeIsSaidAndItsCharacterKept)
{
    std::string file = scratch + "/escape.reg";
    WriteFile(file, "REGEDIT4\r\n\r\n[" + Full("HKCU") + "]\r\n\"Esc\"=\"a\\tb\\\\c\"\r\n");
    Outcome o = driver->Reg({"import", driver->Path(file)});
    EXPECT_EQ(o.exit_code, 0) << o.err << o.out;
    std::string said = o.out + o.err;
    EXPECT_NE(said.find("Unrecognized escape sequence [\\t]"), std::string::npos) << said;
    EXPECT_EQ(std::count(said.begin(), said.end(), '['), 1) << "only \\t is unknown: " << said;
    EXPECT_EQ(Query("HKCU", "Esc").data, "atb\\c");
}

// export replaces an existing file only when asked; a refusal leaves the file as it was.
TEST_F(EndToEnd, ExportAsksBeforeReplacingAFile)
{
    if (driver->UnderWine()) GTEST_SKIP() << "Wine's reg asks again forever once input ends";
    std::string file = scratch + "/existing.reg";
    WriteFile(file, "mine");
    Outcome o = driver->Reg({"export", Full("HKCU"), driver->Path(file)});
    // A cancelled export still counts as success, so the status alone does not tell whether the
    // file was written.
    EXPECT_EQ(o.exit_code, 0);
    // Asked, and with no answer (input ends), not replaced.
    EXPECT_NE(o.out.find("The file '" + file +
                         "' already exists. Do you want to overwrite it? "
                         "(Yes|No)"),
              std::string::npos)
        << o.out;
    EXPECT_NE(o.out.find("The operation was cancelled"), std::string::npos) << o.out;
    EXPECT_EQ(ReadFile(file), "mine");
}

// A volume of known size: a 1 GiB tmpfs with 768 MiB written into it.
TEST_F(EndToEnd, AKnownVolumeGivesExactFigures)
{
    if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
    std::string mount_point = scratch + "/volume";
    ASSERT_EQ(mkdir(mount_point.c_str(), 0700), 0);
    // Being root is not always enough to mount, for instance in a container. Nothing is mounted at
    // this point, so the test can leave without cleaning up.
    if (mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=1g,mode=0700") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here: " << strerror(errno);
    std::string filler = mount_point + "/filler";
    int fd = open(filler.c_str(), O_CREAT | O_WRONLY, 0600);
    // Reserves the blocks without writing them byte by byte; 768 << 20 is 768 MiB, and the volume
    // counts them as used. The result is kept rather than asserted here, because a return now
    // would leave the volume mounted.
    bool filled = fd >= 0 && posix_fallocate(fd, 0, 768ll << 20) == 0;
    close(fd);
    Outcome o;
    if (filled) o = driver->Reporter({driver->Path(mount_point), "HKCU", key, "Storage"});
    // Must come before the first ASSERT after the mount, and before TearDown removes scratch.
    // MNT_DETACH takes the volume out of the tree even if something still uses it.
    umount2(mount_point.c_str(), MNT_DETACH);
    ASSERT_TRUE(filled);
    EXPECT_EQ(o.exit_code, 0) << o.err;
    // Total, used and free space in MiB: 1 GiB is 1024, the filler takes 768, and 1024 - 768
    // leaves 256.
    EXPECT_EQ(Query("HKCU", "Storage").data, "1024.000;768.000;256.000;");
}

} // namespace
