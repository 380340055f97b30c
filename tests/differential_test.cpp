// The host registry held to Wine's: each case runs the same steps both ways, the host build with
// hostreg and the Windows build under Wine with Wine's reg.exe, and compares how every step
// ended and what query prints afterwards.
#include "harness.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

namespace
{

// One step: "reg" or "report" and its arguments; DIR in an argument is the measured folder,
// FILE a file, NONE a missing path.
struct Step {
    const char *tool;
    Args args;
};

struct Case {
    const char *what;
    std::vector<Step> steps;
    Args query; // what query shows afterwards
};

const std::string kLong16383(16383, 'n'), kLong16384(16384, 'n');

const Case kCases[] = {
    {"key path in another case",
     {{"reg", {"add", "HKCU\\Software\\Diff\\Case\\Alpha", "/f"}},
      {"report", {"DIR", "HKCU", "software\\DIFF\\case\\aLPHA", "V"}}},
     {"query", "HKCU\\Software\\Diff\\Case\\Alpha"}},
    {"leading backslash",
     {{"reg", {"add", "HKCU\\Software\\Diff\\Lead", "/f"}},
      {"report", {"DIR", "HKCU", "\\Software\\Diff\\Lead", "V"}}},
     {"query", "HKCU\\Software\\Diff\\Lead"}},
    {"trailing backslash",
     {{"reg", {"add", "HKCU\\Software\\Diff\\Trail", "/f"}},
      {"report", {"DIR", "HKCU", "Software\\Diff\\Trail\\", "V"}}},
     {"query", "HKCU\\Software\\Diff\\Trail"}},
    {"doubled backslash",
     {{"reg", {"add", "HKCU\\Software\\Diff\\Double\\Inner", "/f"}},
      {"report", {"DIR", "HKCU", "Software\\\\Diff\\Double\\\\Inner", "V"}}},
     {"query", "HKCU\\Software\\Diff\\Double\\Inner"}},
    {"slash, dot and dot-dot are plain names",
     {{"reg", {"add", "HKCU\\Software\\Diff\\Names\\a/b", "/f"}},
      {"reg", {"add", "HKCU\\Software\\Diff\\Names\\.", "/f"}},
      {"reg", {"add", "HKCU\\Software\\Diff\\Names\\..", "/f"}},
      {"report", {"DIR", "HKCU", "Software\\Diff\\Names\\a/b", "V"}},
      {"report", {"DIR", "HKCU", "Software\\Diff\\Names\\..", "V"}},
      {"report", {"DIR", "HKCU", "Software\\Diff\\Names\\a", "V"}}},
     {"query", "HKCU\\Software\\Diff\\Names"}},
    {"leading and trailing spaces",
     {{"reg", {"add", "HKCU\\Software\\Diff\\Spaces\\ sp ", "/f"}},
      {"report", {"DIR", "HKCU", "Software\\Diff\\Spaces\\ sp ", "V"}},
      {"report", {"DIR", "HKCU", "Software\\Diff\\Spaces\\sp", "V"}}},
     {"query", "HKCU\\Software\\Diff\\Spaces\\ sp "}},
    {"an empty key path is the root itself",
     {{"report", {"DIR", "HKCU", "", "DiffRootValue"}}},
     {"query", "HKCU", "/v", "DiffRootValue"}},
    {"a key that does not exist",
     {{"report", {"DIR", "HKCU", "Software\\Diff\\Nope", "V"}},
      {"reg", {"query", "HKCU\\Software\\Diff\\Nope"}}},
     {"query", "HKCU\\Software\\Diff"}},
    {"an empty value name",
     {{"reg", {"add", "HKCU\\Software\\Diff\\Unnamed", "/v", "x", "/d", "y", "/f"}},
      {"reg", {"delete", "HKCU\\Software\\Diff\\Unnamed", "/ve", "/f"}},
      {"reg", {"query", "HKCU\\Software\\Diff\\Unnamed", "/ve"}},
      {"report", {"DIR", "HKCU", "Software\\Diff\\Unnamed", ""}}},
     {"query", "HKCU\\Software\\Diff\\Unnamed"}},
    {"value names of 16,383 and 16,384 characters",
     {{"reg", {"add", "HKCU\\Software\\Diff\\Long", "/f"}},
      {"report", {"DIR", "HKCU", "Software\\Diff\\Long", kLong16383}},
      {"report", {"DIR", "HKCU", "Software\\Diff\\Long", kLong16384}}},
     {"query", "HKCU\\Software\\Diff\\Long"}},
    {"key names of 256 and 257 characters",
     {{"reg", {"add", "HKCU\\Software\\Diff\\KeyLength\\" + std::string(256, 'k'), "/f"}},
      {"reg", {"add", "HKCU\\Software\\Diff\\KeyLength\\" + std::string(257, 'k'), "/f"}},
      {"report", {"DIR", "HKCU", "Software\\Diff\\KeyLength\\" + std::string(256, 'k'), "V"}},
      {"report", {"DIR", "HKCU", "Software\\Diff\\KeyLength\\" + std::string(257, 'k'), "V"}}},
     {"query", "HKCU\\Software\\Diff\\KeyLength"}},
    {"an earlier value of another type",
     {{"reg", {"add", "HKCU\\Software\\Diff\\Type", "/v", "V", "/t", "REG_DWORD", "/d", "7", "/f"}},
      {"reg", {"query", "HKCU\\Software\\Diff\\Type"}},
      {"report", {"DIR", "HKCU", "Software\\Diff\\Type", "V"}}},
     {"query", "HKCU\\Software\\Diff\\Type"}},
    {"a value name that differs only in case keeps the first spelling",
     {{"reg", {"add", "HKCU\\Software\\Diff\\Spelling", "/v", "Storage", "/d", "x", "/f"}},
      {"report", {"DIR", "HKCU", "Software\\Diff\\Spelling", "STORAGE"}}},
     {"query", "HKCU\\Software\\Diff\\Spelling"}},
    {"a directory that is a file, is missing or is empty",
     {{"reg", {"add", "HKCU\\Software\\Diff\\Dirs", "/v", "V", "/d", "kept", "/f"}},
      {"report", {"FILE", "HKCU", "Software\\Diff\\Dirs", "V"}},
      {"report", {"NONE", "HKCU", "Software\\Diff\\Dirs", "V"}},
      {"report", {"", "HKCU", "Software\\Diff\\Dirs", "V"}}},
     {"query", "HKCU\\Software\\Diff\\Dirs"}},
    {"the order of values and subkeys",
     {{"reg", {"add", "HKCU\\Software\\Diff\\Order", "/v", "b", "/d", "1", "/f"}},
      {"reg", {"add", "HKCU\\Software\\Diff\\Order", "/v", "A", "/d", "2", "/f"}},
      {"reg", {"add", "HKCU\\Software\\Diff\\Order", "/v", "_x", "/d", "3", "/f"}},
      {"reg", {"add", "HKCU\\Software\\Diff\\Order", "/v", "1", "/d", "4", "/f"}},
      {"reg", {"add", "HKCU\\Software\\Diff\\Order", "/v", "ab", "/d", "5", "/f"}},
      {"reg", {"add", "HKCU\\Software\\Diff\\Order\\Zed", "/f"}},
      {"reg", {"add", "HKCU\\Software\\Diff\\Order\\alpha", "/f"}},
      {"reg", {"add", "HKCU\\Software\\Diff\\Order\\Alp", "/f"}},
      {"reg", {"add", "HKCU\\Software\\Diff\\Order\\[", "/f"}}},
     {"query", "HKCU\\Software\\Diff\\Order"}},
    // Wine folds a character only where its lower case maps back to it: these ten do not fold
    // (the C library lower-cases them), and the ordinary pairs do.
    {"characters whose lower case does not map back stay apart",
     {{"reg", {"add", "HKCU\\Software\\Diff\\Fold\\\u0130", "/f"}},
      {"report", {"DIR", "HKCU", "Software\\Diff\\Fold\\i", "V"}},
      {"reg", {"add", "HKCU\\Software\\Diff\\Fold\\\u212a", "/f"}},
      {"report", {"DIR", "HKCU", "Software\\Diff\\Fold\\k", "V"}},
      {"report", {"DIR", "HKCU", "Software\\Diff\\Fold\\\u212a", "V"}},
      {"reg", {"add", "HKCU\\Software\\Diff\\Fold\\\u212b", "/f"}},
      {"report", {"DIR", "HKCU", "Software\\Diff\\Fold\\\u00e5", "V"}},
      {"reg", {"add", "HKCU\\Software\\Diff\\Fold\\\u2126", "/f"}},
      {"report", {"DIR", "HKCU", "Software\\Diff\\Fold\\\u03c9", "V"}},
      {"reg", {"add", "HKCU\\Software\\Diff\\Fold\\\u1e9e", "/f"}},
      {"report", {"DIR", "HKCU", "Software\\Diff\\Fold\\\u00df", "V"}},
      {"reg", {"add", "HKCU\\Software\\Diff\\Fold\\\u03f4", "/f"}},
      {"report", {"DIR", "HKCU", "Software\\Diff\\Fold\\\u03b8", "V"}},
      {"reg", {"add", "HKCU\\Software\\Diff\\Fold\\\u01c5", "/f"}},
      {"report", {"DIR", "HKCU", "Software\\Diff\\Fold\\\u01c6", "V"}},
      {"reg", {"add", "HKCU\\Software\\Diff\\Fold\\\u01c8", "/f"}},
      {"report", {"DIR", "HKCU", "Software\\Diff\\Fold\\\u01c9", "V"}},
      {"reg", {"add", "HKCU\\Software\\Diff\\Fold\\\u01cb", "/f"}},
      {"report", {"DIR", "HKCU", "Software\\Diff\\Fold\\\u01cc", "V"}},
      {"reg", {"add", "HKCU\\Software\\Diff\\Fold\\\u01f2", "/f"}},
      {"report", {"DIR", "HKCU", "Software\\Diff\\Fold\\\u01f3", "V"}}},
     {"query", "HKCU\\Software\\Diff\\Fold\\k"}},
    {"ordinary upper and lower case pairs fold together",
     {{"reg", {"add", "HKCU\\Software\\Diff\\Pairs\\\u00c9t\u00c9", "/f"}},
      {"report", {"DIR", "HKCU", "Software\\Diff\\Pairs\\\u00e9t\u00e9", "V"}},
      {"reg", {"add", "HKCU\\Software\\Diff\\Pairs\\\u03a9\u0416", "/f"}},
      {"report", {"DIR", "HKCU", "Software\\Diff\\Pairs\\\u03c9\u0436", "V"}},
      {"reg", {"add", "HKCU\\Software\\Diff\\Pairs\\\u0178", "/f"}},
      {"report", {"DIR", "HKCU", "Software\\Diff\\Pairs\\\u00ff", "V"}}},
     {"query", "HKCU\\Software\\Diff\\Pairs\\\u00ff", "/v", "V"}},
    // A tree of every type below HKCU\Software\Diff\Tree, for the cases after it.
    {"values of every type",
     {{"reg", {"add", "HKCU\\Software\\Diff\\Tree", "/ve", "/d", "default", "/f"}},
      {"reg",
       {"add", "HKCU\\Software\\Diff\\Tree", "/v", "text", "/d", "a \"quoted\" \\ path", "/f"}},
      {"reg",
       {"add", "HKCU\\Software\\Diff\\Tree", "/v", "expand", "/t", "REG_EXPAND_SZ", "/d", "%PATH%",
        "/f"}},
      {"reg",
       {"add", "HKCU\\Software\\Diff\\Tree", "/v", "number", "/t", "REG_DWORD", "/d", "0x1F",
        "/f"}},
      {"reg",
       {"add", "HKCU\\Software\\Diff\\Tree", "/v", "bytes", "/t", "REG_BINARY", "/d",
        "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff0011223344556677", "/f"}},
      {"reg",
       {"add", "HKCU\\Software\\Diff\\Tree", "/v", "multi", "/t", "REG_MULTI_SZ", "/d", "one\\0two",
        "/f"}},
      {"reg",
       {"add", "HKCU\\Software\\Diff\\Tree", "/v", "hash", "/t", "REG_MULTI_SZ", "/s", "#", "/d",
        "x#y#", "/f"}},
      {"reg",
       {"add", "HKCU\\Software\\Diff\\Tree", "/v", "empty list", "/t", "REG_MULTI_SZ", "/d", "",
        "/f"}},
      {"reg",
       {"add", "HKCU\\Software\\Diff\\Tree", "/v", "none", "/t", "REG_NONE", "/d", "0a0b", "/f"}},
      {"reg",
       {"add", "HKCU\\Software\\Diff\\Tree", "/v", "bad separator", "/t", "REG_MULTI_SZ", "/s",
        "ab", "/d", "x", "/f"}},
      {"reg",
       {"add", "HKCU\\Software\\Diff\\Tree", "/v", "bad list", "/t", "REG_MULTI_SZ", "/d",
        "a\\0\\0b", "/f"}},
      {"reg", {"add", "HKCU\\Software\\Diff\\Tree\\Sub", "/v", "x", "/d", "y", "/f"}},
      {"reg",
       {"add", "HKCU\\Software\\Diff\\Tree\\Sub\\Deeper\\Deepest", "/v", "x", "/d", "z", "/f"}},
      {"reg", {"add", "HKCU\\Software\\Diff\\Tree\\Other", "/f"}},
      {"reg", {"query", "HKCU\\Software\\Diff\\Tree", "/v", "multi"}},
      {"reg", {"query", "HKCU\\Software\\Diff\\Tree", "/s"}},
      {"reg", {"query", "HKCU\\Software\\Diff\\Tree", "/s", "/v", "x"}},
      {"reg", {"query", "HKCU\\Software\\Diff\\Tree", "/s", "/ve"}},
      {"reg", {"query", "HKCU\\Software\\Diff\\Tree", "/s", "/v", "nowhere"}},
      {"reg", {"query", "HKCU\\Software\\Diff\\Tree\\Sub", "/reg:64", "/s"}}},
     {"query", "HKCU\\Software\\Diff\\Tree\\Sub\\Deeper", "/s"}},
    {"copy, with and without /s",
     {{"reg", {"copy", "HKCU\\Software\\Diff\\Tree", "HKCU\\Software\\Diff\\Copy", "/f"}},
      {"reg", {"query", "HKCU\\Software\\Diff\\Copy", "/s"}},
      {"reg",
       {"copy", "HKCU\\Software\\Diff\\Tree\\Sub", "HKCU\\Software\\Diff\\Copy\\Sub", "/s", "/f"}},
      {"reg",
       {"copy", "HKCU\\Software\\Diff\\Tree\\Sub", "HKCU\\Software\\Diff\\Tree\\Sub\\Into", "/s",
        "/f"}},
      {"reg", {"copy", "HKCU\\Software\\Diff\\Nope", "HKCU\\Software\\Diff\\X", "/f"}}},
     {"query", "HKCU\\Software\\Diff\\Copy", "/s"}},
    {"hostreg and reg.exe agree on their own edges",
     {{"reg",
       {"add", "HKCU\\Software\\Diff\\Reg\\", "/v", "d", "/t", "REG_DWORD", "/d", "0x1F", "/f"}},
      {"reg",
       {"add", "HKCU\\Software\\Diff\\Reg", "/v", "bad", "/t", "REG_DWORD", "/d", "-1", "/f"}},
      {"reg", {"add", "HKCU\\Software\\Diff\\Reg", "/v", "a", "/ve", "/f"}},
      {"reg", {"add", "HKCU\\", "/f"}},
      {"reg", {"add", "HKXX\\Software", "/f"}},
      {"reg", {"query", "HKCU\\Software\\Diff\\Reg", "/v", "nope"}},
      {"reg", {"delete", "HKCU\\Software\\Diff\\Reg", "/v", "nope", "/f"}},
      {"reg", {"query", "HKCU\\Software\\Diff\\Reg", "/ve"}}},
     {"query", "HKCU\\Software\\Diff\\Reg"}},
};

bool IsAscii(const std::string &text)
{
    for (char c : text)
        if ((unsigned char)c >= 0x80) return false;
    return true;
}

// One side of the comparison: the host build with hostreg, or the Windows build with Wine's reg.
class Side
{
  public:
    Side(bool wine, const std::string &folder)
        : programs_(
              wine ? WinePrograms(Env("E2E_WINE"), Env("E2E_REPORTER"), Env("E2E_WINEPREFIX"))
                   : HostPrograms(Env("HOST_REPORTER"), Env("HOST_REG"), folder + "/registry.db")),
          folder_(folder)
    {
    }

    Outcome Do(const Step &step) const
    {
        bool reg = std::string(step.tool) == "reg";
        Args args;
        for (std::string arg : step.args) {
            if (!reg && arg == "DIR")
                arg = programs_.Path(folder_);
            else if (!reg && arg == "FILE")
                arg = programs_.Path(folder_ + "/file");
            else if (!reg && arg == "NONE")
                arg = programs_.Path(folder_ + "/none");
            args.push_back(arg);
        }
        Outcome o = reg ? programs_.Reg(args) : programs_.Reporter(args);
        // Free space moves between the two runs; the figures are the end-to-end tests' concern.
        o.out = std::regex_replace(o.out, std::regex("(-?[0-9]+\\.[0-9]{3};){3}"), "<report>");
        return o;
    }

    // The bytes the side's reg export writes of key (UTF-16, so alike on both sides), or
    // "<failed>" when it fails.
    std::string Export(const std::string &key, const char *name) const
    {
        std::string file = folder_ + "/" + name + ".reg";
        Outcome o = programs_.Reg({"export", key, programs_.Path(file), "/y"});
        return o.exit_code == 0 ? ReadFile(file) : "<failed>";
    }

  private:
    Programs programs_;
    std::string folder_;
};

TEST(Differential, HostRegistryAgreesWithWine)
{
    for (const char *name :
         {"E2E_WINE", "E2E_WINEPREFIX", "E2E_REPORTER", "HOST_REPORTER", "HOST_REG"})
        ASSERT_FALSE(Env(name).empty()) << name << " is not set";
    std::string folder = MakeTempFolder("differential");
    ASSERT_FALSE(folder.empty());
    close(open((folder + "/file").c_str(), O_CREAT | O_WRONLY, 0600));
    Side host(false, folder), wine(true, folder);
    for (const Side *side : {&host, &wine})
        side->Do({"reg", {"delete", "HKCU\\Software\\Diff", "/f"}});

    for (const Case &c : kCases) {
        SCOPED_TRACE(c.what);
        int n = 0;
        for (const Step &step : c.steps) {
            SCOPED_TRACE("step " + std::to_string(++n));
            Outcome h = host.Do(step), w = wine.Do(step);
            EXPECT_EQ(h.exit_code, w.exit_code) << "host: " << h.err << "wine: " << w.err;
            // Wine's reg.exe writes its errors to stdout, hostreg to stderr: compare successes.
            if (std::string(step.tool) == "reg" && step.args[0] == "query" && w.exit_code == 0) {
                EXPECT_EQ(h.out, w.out);
            }
        }
        Outcome h = host.Do({"reg", c.query}), w = wine.Do({"reg", c.query});
        EXPECT_EQ(h.exit_code, w.exit_code) << "host: " << h.err << "wine: " << w.err;
        // Redirected, Wine's reg.exe writes non-ASCII names in the console's code page, not in
        // UTF-8: such a key is compared through its export, which both write in UTF-16.
        if (w.exit_code == 0 && IsAscii(h.out)) {
            EXPECT_EQ(h.out, w.out);
        } else if (w.exit_code == 0) {
            EXPECT_EQ(host.Export(c.query[1], "host"), wine.Export(c.query[1], "wine"));
        }
    }
    wine.Do({"reg", {"delete", "HKCU", "/v", "DiffRootValue", "/f"}});
    RemoveFolder(folder);
}

// export writes Wine's bytes for a tree of every type; a file Wine exported imports into the
// host and exports back the same.
TEST(Differential, ExportWritesWhatWineWritesAndImportTakesItBack)
{
    std::string folder = MakeTempFolder("differential");
    ASSERT_FALSE(folder.empty());
    Programs host = HostPrograms(Env("HOST_REPORTER"), Env("HOST_REG"), folder + "/registry.db");
    Programs wine = WinePrograms(Env("E2E_WINE"), Env("E2E_REPORTER"), Env("E2E_WINEPREFIX"));
    const std::string key = "HKCU\\Software\\DiffExport";
    const std::vector<Args> adds = {
        {"/ve", "/d", "default"},
        {"/v", "text", "/d", "a \"quoted\" \\ path"},
        {"/v", "expand", "/t", "REG_EXPAND_SZ", "/d", "%PATH%"},
        {"/v", "number", "/t", "REG_DWORD", "/d", "4294967295"},
        {"/v", "wide", "/t", "REG_QWORD", "/d", "0x1122334455667788"},
        {"/v", "bytes", "/t", "REG_BINARY", "/d", std::string(200, 'a')},
        {"/v", "a rather long value name that pushes the hex onto the next lines", "/t",
         "REG_BINARY", "/d", "0102030405060708090a0b0c0d0e0f"},
        {"/v", "multi", "/t", "REG_MULTI_SZ", "/d", "one\\0two\\0three"},
        {"/v", "none", "/t", "REG_NONE", "/d", "x"},
        {"/v", "empty", "/d", ""},
    };
    for (const Programs *side : {&host, &wine}) {
        side->Reg({"delete", key, "/f"});
        for (const Args &add : adds) {
            Args args = {"add", key};
            args.insert(args.end(), add.begin(), add.end());
            args.push_back("/f");
            ASSERT_EQ(side->Reg(args).exit_code, 0);
        }
        ASSERT_EQ(side->Reg({"add", key + "\\Sub\\Deep", "/v", "x", "/d", "y", "/f"}).exit_code, 0);
    }
    ASSERT_EQ(host.Reg({"export", key, folder + "/host.reg", "/y"}).exit_code, 0);
    ASSERT_EQ(wine.Reg({"export", key, wine.Path(folder + "/wine.reg"), "/y"}).exit_code, 0);
    std::string wine_bytes = ReadFile(folder + "/wine.reg");
    EXPECT_TRUE(ReadFile(folder + "/host.reg") == wine_bytes) << "the exports differ";

    ASSERT_EQ(host.Reg({"delete", key, "/f"}).exit_code, 0);
    Outcome imported = host.Reg({"import", folder + "/wine.reg"});
    ASSERT_EQ(imported.exit_code, 0) << imported.err;
    ASSERT_EQ(host.Reg({"export", key, folder + "/again.reg", "/y"}).exit_code, 0);
    EXPECT_TRUE(ReadFile(folder + "/again.reg") == wine_bytes) << "the round trip differs";
    wine.Reg({"delete", key, "/f"});
    RemoveFolder(folder);
}

} // namespace
