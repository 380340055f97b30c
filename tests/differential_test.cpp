// The host registry held to Wine's: each case runs the same steps both ways, the host build with
// hostreg and the Windows build under Wine with Wine's reg.exe, and compares how every step
// ended and what query prints afterwards.
#include "harness.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <codecvt>
#include <iostream>
#include <locale>
#include <random>
#include <regex>
#include <string>
#include <vector>

namespace
{

// One step: "reg" or "report" and its arguments; DIR in an argument is the measured folder,
// FILE a file, NONE a missing path.
struct Step {
    // Side::Do compares this with "reg"; a step with any other text here runs the reporter.
    const char *tool;
    // DIR, FILE and NONE are replaced in report steps alone, and only when they are the whole
    // argument; a reg step passes them on as plain text.
    Args args;
};

// The cases share one registry per side, cleared once before the first case, so a case may build
// on keys that earlier ones left: the copy case reads the Tree key filled by the case before it.
// Keep that in mind when moving or removing an entry.
struct Case {
    const char *what;
    std::vector<Step> steps;
    // Arguments for reg, starting with "query" and then the key. When the output holds non-ASCII
    // text the test exports args[1] instead, so the key must stay in second place.
    Args query; // what query shows afterwards
};

// Defined above kCases because objects of one source file are initialised in the order they are
// defined, and kCases copies these strings while it is being built. The two lengths stand on
// either side of the limit that the case tries.
const std::string kLong16383(16383, 'n'), kLong16384(16384, 'n');

// No entry states an expected result. Wine's result is the expectation, so steps that fail are as
// useful as steps that work, and a new case needs only its steps and the query that shows what
// they left.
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
    // Plain char may be signed: without the cast a byte such as 0xC3 would be -61, pass as below
    // 0x80, and non-ASCII text would be taken for ASCII. Empty text counts as ASCII.
    for (char c : text)
        if ((unsigned char)c >= 0x80) return false;
    return true;
}

// The folder the reports measure. As root, a small tmpfs of the test's own, which nothing else
// writes: both sides then report the same figures, compared byte for byte. Otherwise a folder
// of the shared /tmp, whose used and free space other programs move between the two runs: only
// the total is compared, and the other two figures are masked.
class MeasuredVolume
{
  public:
    // folder must exist already, since only its last component is created here.
    explicit MeasuredVolume(const std::string &folder) : path(folder + "/measured")
    {
        mkdir(path.c_str(), 0700);
        // The mount is tried only when the effective user is root. If it is refused all the same,
        // mounted stays false and the reports measure the plain folder with two figures masked, so
        // the test still runs.
        if (geteuid() == 0 && mount("tmpfs", path.c_str(), "tmpfs", 0, "size=4m,mode=0755") == 0)
            mounted = true;
        std::cout << (mounted ? "reports measure a private tmpfs: every figure compared"
                              : "reports measure the shared /tmp: used and free masked")
                  << std::endl;
        // Made after the mount on purpose: a file created earlier would lie hidden beneath the
        // tmpfs. It is the ordinary file that stands for FILE in the steps.
        close(open((path + "/file").c_str(), O_CREAT | O_WRONLY, 0600));
    }
    // Covers the early returns that a failed ASSERT makes; after an explicit Unmount it does
    // nothing.
    ~MeasuredVolume() { Unmount(); }
    void Unmount()
    {
        // MNT_DETACH takes the mount out of the tree at once, even if some process still has it
        // open, where a plain unmount would fail as busy.
        if (mounted) umount2(path.c_str(), MNT_DETACH);
        mounted = false;
    }
    // text with the figures that may move masked.
    std::string Masked(const std::string &text) const
    {
        if (mounted) return text;
        // Group 1 holds the total and is put back by $1; the repeated second group swallows the
        // two figures after it. For example "100.000;60.250;39.750;" becomes
        // "100.000;<used>;<free>;". Each match in the text is replaced, and text without such a
        // triple comes back unchanged.
        static const std::regex report("(-?[0-9]+\\.[0-9]{3};)(-?[0-9]+\\.[0-9]{3};){2}");
        return std::regex_replace(text, report, "$1<used>;<free>;");
    }

    // Kept separately from the form a program is given: Side::Do passes it through its own
    // programs' Path, so both sides measure this one folder.
    const std::string path;
    // Decides both whether there is something to unmount and whether figures are masked. Unmount
    // clears it, so text passed to Masked afterwards is masked; compare everything before
    // unmounting.
    bool mounted = false;
};

// UTF-16LE bytes (an export) as UTF-8, for masking; the BOM and line ends as they are.
std::string Utf16AsUtf8(const std::string &bytes)
{
    std::string text;
    // The bound i + 1 keeps both bytes of a unit inside the text, so an odd byte at the end is
    // dropped and empty input gives empty output.
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
        // The low byte comes first: bytes 3D D8 give 0xD83D. The unsigned casts stop a byte of
        // 0x80 or more from being sign-extended over the upper bits, and the shift binds tighter
        // than the bitwise or.
        unsigned c = (unsigned char)bytes[i] | (unsigned char)bytes[i + 1] << 8;
        // A high surrogate is joined with the unit after it only if that unit is complete. At the
        // very end of the text it falls through and is encoded by itself in three bytes.
        if (c >= 0xD800 && c < 0xDC00 && i + 3 < bytes.size()) {
            unsigned low = (unsigned char)bytes[i + 2] | (unsigned char)bytes[i + 3] << 8;
            // For the pair D83D DE00: 0x3D shifted left by 10 is 0xF400, plus 0x200 is 0xF600,
            // plus 0x10000 is U+1F600.
            c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
            // Steps over the low surrogate; the loop's own increment then steps over the high one.
            i += 2;
        }
        if (c < 0x80) {
            text += (char)c;
        } else if (c < 0x800) {
            // Two bytes hold 11 bits: U+00E9 becomes C3 A9.
            text += (char)(0xC0 | c >> 6);
            text += (char)(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            // Three bytes hold 16 bits: U+212A becomes E2 84 AA. The byte order mark U+FEFF takes
            // this path too and becomes EF BB BF.
            text += (char)(0xE0 | c >> 12);
            text += (char)(0x80 | ((c >> 6) & 0x3F));
            text += (char)(0x80 | (c & 0x3F));
        } else {
            // Four bytes, reached only through a joined surrogate pair: U+1F600 becomes F0 9F 98
            // 80.
            text += (char)(0xF0 | c >> 18);
            text += (char)(0x80 | ((c >> 12) & 0x3F));
            text += (char)(0x80 | ((c >> 6) & 0x3F));
            text += (char)(0x80 | (c & 0x3F));
        }
    }
    return text;
}

// One side of the comparison: the host build with hostreg, or the Windows build with Wine's reg.
class Side
{
  public:
    // The host side keeps its registry in the test's own folder, so it starts empty and goes with
    // the folder. Wine's lives in the prefix named by the environment and outlasts the run, which
    // is why the tests delete their keys there. The measured volume is held by reference and must
    // outlive this object.
    Side(bool wine, const std::string &folder, const MeasuredVolume &measured)
        : programs_(
              wine ? WinePrograms(Env("E2E_WINE"), Env("E2E_REPORTER"), Env("E2E_WINEPREFIX"))
                   : HostPrograms(Env("HOST_REPORTER"), Env("HOST_REG"), folder + "/registry.db")),
          folder_(folder), measured_(measured)
    {
    }

    // Runs one step on this side and returns its outcome, with the figures in standard output
    // masked when the volume is shared. Standard error is returned as it came.
    Outcome Do(const Step &step) const
    {
        bool reg = std::string(step.tool) == "reg";
        Args args;
        // Taken by value because the placeholder is overwritten here, while the step itself is
        // shared by both sides and must keep its placeholders for the other one.
        for (std::string arg : step.args) {
            if (!reg && arg == "DIR")
                arg = programs_.Path(measured_.path);
            else if (!reg && arg == "FILE")
                arg = programs_.Path(measured_.path + "/file");
            else if (!reg && arg == "NONE")
                arg = programs_.Path(measured_.path + "/none");
            args.push_back(arg);
        }
        Outcome o = reg ? programs_.Reg(args) : programs_.Reporter(args);
        // reg.exe says why whenever it fails: a failure that says nothing is Wine's own, which
        // starts the program anew now and then on a loaded machine. Run once more.
        if (reg && programs_.UnderWine() && o.exit_code != 0 && o.out.empty() && o.err.empty())
            o = programs_.Reg(args);
        o.out = measured_.Masked(o.out);
        return o;
    }

    // What the side's reg export writes of key, as UTF-8 with the figures masked, or
    // "<failed>" when it fails.
    std::string Export(const std::string &key, const char *name) const
    {
        // Both sides write into the same folder, so name has to differ between them. The /y below
        // lets a later call overwrite the file of an earlier one without a prompt.
        std::string file = folder_ + "/" + name + ".reg";
        Outcome o = programs_.Reg({"export", key, programs_.Path(file), "/y"});
        // A failure becomes a text that no export can equal, so one side failing shows as a
        // difference, while two sides that both fail compare as equal.
        return o.exit_code == 0 ? measured_.Masked(Utf16AsUtf8(ReadFile(file))) : "<failed>";
    }

  private:
    Programs programs_;
    std::string folder_;
    // The same object for both sides, so that either both outputs are masked or neither is.
    const MeasuredVolume &measured_;
};

TEST(Differential, HostRegistryAgreesWithWine)
{
    // An unset variable stops the test here with its name, before a folder is made or a program
    // started; otherwise it would surface later as a puzzling difference between the two sides.
    for (const char *name :
         {"E2E_WINE", "E2E_WINEPREFIX", "E2E_REPORTER", "HOST_REPORTER", "HOST_REG"})
        ASSERT_FALSE(Env(name).empty()) << name << " is not set";
    std::string folder = MakeTempFolder("differential");
    ASSERT_FALSE(folder.empty());
    // Declared before the two sides, which refer to it, so it is also destroyed after them.
    MeasuredVolume measured(folder);
    Side host(false, folder, measured), wine(true, folder, measured);
    // Clears what an earlier run left in the Wine prefix. The result is not looked at, because
    // deleting a key that is not there fails and that is the usual state on the host side.
    for (const Side *side : {&host, &wine})
        side->Do({"reg", {"delete", "HKCU\\Software\\Diff", "/f"}});

    for (const Case &c : kCases) {
        SCOPED_TRACE(c.what);
        int n = 0;
        for (const Step &step : c.steps) {
            SCOPED_TRACE("step " + std::to_string(++n));
            // Both sides take the step before anything is compared, and the checks below do not
            // stop the test, so after a difference the two registries still go through the same
            // remaining steps.
            Outcome h = host.Do(step), w = wine.Do(step);
            EXPECT_EQ(h.exit_code, w.exit_code) << "host: " << h.err << "wine: " << w.err;
            // Wine's reg.exe writes its errors to stdout, hostreg to stderr: compare successes.
            if (std::string(step.tool) == "reg" && step.args[0] == "query" && w.exit_code == 0) {
                EXPECT_EQ(h.out, w.out);
            }
        }
        // Shows the state that the steps left, which catches steps that ended with the same status
        // but stored something different.
        Outcome h = host.Do({"reg", c.query}), w = wine.Do({"reg", c.query});
        EXPECT_EQ(h.exit_code, w.exit_code) << "host: " << h.err << "wine: " << w.err;
        // Redirected, Wine's reg.exe writes non-ASCII names in the console's code page, not in
        // UTF-8: such a key is compared through its export, which both write in UTF-16.
        if (w.exit_code == 0 && IsAscii(h.out)) {
            // Testing the host's output is enough to choose the comparison: it is the side that
            // prints names in UTF-8, so a non-ASCII name shows there as bytes of 0x80 and above.
            EXPECT_EQ(h.out, w.out);
        } else if (w.exit_code == 0) {
            // The export takes the key alone and leaves out any switch of the query, so a case
            // that asks for one value is compared here by its whole key.
            EXPECT_EQ(host.Export(c.query[1], "host"), wine.Export(c.query[1], "wine"));
        }
    }
    // This value sits in the root key itself, where deleting HKCU\Software\Diff does not reach it.
    // The host's copy goes with the folder below.
    wine.Do({"reg", {"delete", "HKCU", "/v", "DiffRootValue", "/f"}});
    // Has to come before the folder is removed, since a directory cannot be removed while
    // something is mounted on it.
    measured.Unmount();
    RemoveFolder(folder);
}

// export writes Wine's bytes for a tree of every type; a file Wine exported imports into the
// host and exports back the same.
TEST(Differential, ExportWritesWhatWineWritesAndImportTakesItBack)
{
    std::string folder = MakeTempFolder("differential");
    ASSERT_FALSE(folder.empty());
    // Programs are used directly rather than through Side because the files are compared byte for
    // byte, with no conversion or masking. No report runs here, so no figure can move.
    Programs host = HostPrograms(Env("HOST_REPORTER"), Env("HOST_REG"), folder + "/registry.db");
    Programs wine = WinePrograms(Env("E2E_WINE"), Env("E2E_REPORTER"), Env("E2E_WINEPREFIX"));
    const std::string key = "HKCU\\Software\\DiffExport";
    // Each entry is only the tail of a command; the loop below puts "add" and the key before it
    // and "/f" after it. The data is chosen for the export's layout: the largest 32-bit number, a
    // 64-bit number whose eight bytes all differ so that their order shows, and 100 bytes of
    // binary data that need several lines.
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
        // Left unchecked, as the key need not exist yet. It matters for Wine, whose prefix may
        // hold the key from a run that stopped early.
        side->Reg({"delete", key, "/f"});
        for (const Args &add : adds) {
            Args args = {"add", key};
            args.insert(args.end(), add.begin(), add.end());
            args.push_back("/f");
            // Stops at the first refused add: with a value absent on one side the comparison of
            // the exports would fail without showing why.
            ASSERT_EQ(side->Reg(args).exit_code, 0);
        }
        // Creates Sub on the way to Deep, so the export has to write a subkey that holds no value
        // as well as one that does.
        ASSERT_EQ(side->Reg({"add", key + "\\Sub\\Deep", "/v", "x", "/d", "y", "/f"}).exit_code, 0);
    }
    ASSERT_EQ(host.Reg({"export", key, folder + "/host.reg", "/y"}).exit_code, 0);
    ASSERT_EQ(wine.Reg({"export", key, wine.Path(folder + "/wine.reg"), "/y"}).exit_code, 0);
    std::string wine_bytes = ReadFile(folder + "/wine.reg");
    // Compared with == inside EXPECT_TRUE instead of EXPECT_EQ, so that a failure does not print
    // two whole UTF-16 files.
    EXPECT_TRUE(ReadFile(folder + "/host.reg") == wine_bytes) << "the exports differ";

    // The tree must be gone before the import; otherwise a value that the import failed to restore
    // would still be there from the adds and the round trip would pass.
    ASSERT_EQ(host.Reg({"delete", key, "/f"}).exit_code, 0);
    Outcome imported = host.Reg({"import", folder + "/wine.reg"});
    ASSERT_EQ(imported.exit_code, 0) << imported.err;
    ASSERT_EQ(host.Reg({"export", key, folder + "/again.reg", "/y"}).exit_code, 0);
    // Held against Wine's file, not the host's first export, so the import must have understood
    // all that Wine wrote.
    EXPECT_TRUE(ReadFile(folder + "/again.reg") == wine_bytes) << "the round trip differs";
    wine.Reg({"delete", key, "/f"});
    RemoveFolder(folder);
}

// The first difference between two exports (UTF-16 shown as its low bytes), with some context.
std::string FirstDifference(const std::string &a, const std::string &b)
{
    size_t at = 0;
    // Stops at the first differing byte, or at the end of the shorter text when one is the
    // beginning of the other. Around captures at by reference and is called only once this loop
    // has settled it.
    while (at < a.size() && at < b.size() && a[at] == b[at])
        at++;
    auto Around = [&](const std::string &text) {
        std::string shown;
        // at is unsigned, so subtracting 160 from a smaller value would wrap round to a huge one;
        // near the start the window begins at 0 instead. With at equal to 200 it runs from 40 up
        // to, but not including, 360.
        for (size_t i = at > 160 ? at - 160 : 0; i < text.size() && i < at + 160; i += 2)
            shown += text[i] == '\r' ? ' ' : text[i];
        return shown;
    };
    return "host: ..." + Around(a) + "...\nwine: ..." + Around(b) + "...";
}

// Random sequences of the six operations, seeded (DIFF_SEED, DIFF_SEQUENCES), over names from
// the case sets where folding goes wrong, run on hostreg and on Wine's reg.exe alike. Every step
// must end alike (the exit status; a query's output), and each sequence leaves the same export,
// unless one of the documented departures below explains the difference: then the two registries
// may differ from there on, and the sequence ends.
namespace random_sequences
{

// Spelled as UTF-8 bytes. The order matters: the test takes one of its keys from the first nine
// entries alone, which end with the small and capital sigma. Inserting, removing or moving a name
// also changes what a given seed produces.
const char *const kNames[] = {"v",
                              "V",
                              "Storage",
                              "STORAGE",
                              "a b",
                              "_x",
                              "1",
                              "\xcf\x83",
                              "\xce\xa3",
                              "\xcf\x82", // sigma, final sigma
                              "\xc4\xb0",
                              "i",
                              "I", // Turkish dotted I
                              "\xe2\x84\xaa",
                              "k",
                              "K", // Kelvin sign
                              "\xc3\x9f",
                              "ss",
                              "\xe1\xba\x9e", // sharp s
                              "\xe2\x84\xab",
                              "\xc3\xa5",
                              "\xc3\x85", // Angstrom sign
                              "e\xcc\x81",
                              "\xc3\xa9", // combining acute
                              "\xf0\x9f\x98\x80",
                              "\xef\xbc\xa1",
                              "\xef\xbd\x81"}; // emoji, full-width A, a
struct TypedData {
    const char *type;
    // Null and the empty string are different commands: null leaves /d out altogether, while ""
    // passes /d with empty data.
    const char *data; // null: no /d
};
// Accepted and refused data are mixed on purpose, for instance 4294967295, the largest 32-bit
// number, beside 4294967296, one past it. Changing the number of entries changes the sequences
// that a seed gives.
const TypedData kData[] = {{"REG_SZ", "x"},
                           {"REG_SZ", ""},
                           {"REG_SZ", "a;b;c;"},
                           {"REG_EXPAND_SZ", "%P%"},
                           {"REG_DWORD", "0x1f"},
                           {"REG_DWORD", "4294967295"},
                           {"REG_DWORD", " 5"},
                           {"REG_DWORD", "+5"},
                           {"REG_DWORD", ""},
                           {"REG_DWORD", nullptr},
                           {"REG_DWORD", "4294967296"},
                           {"REG_QWORD", "0x1122334455"},
                           {"REG_QWORD", " 5"},
                           {"REG_QWORD", "-1"},
                           {"REG_QWORD", nullptr},
                           {"REG_DWORD_BIG_ENDIAN", "0x01020304"},
                           {"REG_DWORD_BIG_ENDIAN", nullptr},
                           {"REG_DWORD_LITTLE_ENDIAN", "7"},
                           {"REG_BINARY", "0102ab"},
                           {"REG_BINARY", "0g"},
                           {"REG_NONE", "ff"},
                           {"REG_MULTI_SZ", "a\\0b"},
                           {"REG_MULTI_SZ", "\\0"},
                           {"REG_MULTI_SZ", ""},
                           {"REG_MULTI_SZ", "a\\0\\0b"},
                           {"REG_UNKNOWN_TYPE", "x"}};
// .reg files: a header, then lines in Wine's accepted forms, and now and then one with a fault.
const char *const kRegLines[] = {"\"r\"=\"text\"",
                                 "\"r\"=dword:0000001f",
                                 "\"r\"=dword: 1f",
                                 "\"r\"=dword:00000001;c",
                                 "\"r\"=\"s\" ;c",
                                 "\"r\"=hex:01,\\\n; c\n  02",
                                 "\"r\"=hex:01,\\\n  \\\n  02", // a line of a backslash alone
                                 "\"r\"=hex(7):00,00,78,00,00,00",
                                 "\"r\"=hex(7):61,00,00,00,62,00",
                                 "\"r\"=hex(5):04,03,02,01",
                                 "\"r\"=hex(23):01,02",
                                 "\"r\"=-",
                                 "@=\"unnamed\"",
                                 "; a comment"};
// About one line in eight of a generated file comes from here. The faults are a type of nine hex
// digits (0x100000000 is one past 32 bits), text after the closing quote, and a dword of nine
// digits.
const char *const kFaultyRegLines[] = {"\"r\"=hex(100000000):01", "\"r\"=\"x\" y",
                                       "\"r\"=dword:123456789"};

// A step as the departures see it: its arguments, how each side ended, whether its key existed
// before on both sides, and whether the step ended alike.
struct Seen {
    // The references point at the arguments of Departure, so a Seen is good only for the length of
    // that call.
    const Args &step;
    const Outcome &host, &wine;
    // known looks only at keys that earlier adds of the same sequence made on both sides, compared
    // by their exact spelling.
    bool known, same;
    const std::string &input; // the file an import read
    bool Has(const std::string &word) const
    {
        // Matches a whole argument, never a part of one: "REG_DWORD" is not found in a step that
        // names "REG_DWORD_BIG_ENDIAN".
        return std::find(step.begin(), step.end(), word) != step.end();
    }
    std::string Data() const
    {
        auto d = std::find(step.begin(), step.end(), "/d");
        return d == step.end() || d + 1 == step.end() ? "<none>" : *(d + 1);
    }
    bool HostOnlyFails() const { return host.exit_code != 0 && wine.exit_code == 0; }
};

// The documented departures (docs/hostreg.md's list), one entry each: why, and the steps where it
// shows. Some show only in what the registries then hold, so they are checked even for a step
// that ended alike.
const struct {
    // Also the key under which the test counts how often each departure was seen, so each entry
    // needs a text of its own.
    const char *why;
    // A plain function pointer, so the lambdas below cannot capture anything; what they need has
    // to be in Seen. Each one tests step[0] early, because the number and meaning of the other
    // arguments depend on the operation.
    bool (*shows)(const Seen &seen);
} kDepartures[] = {
    {"REG_DWORD_BIG_ENDIAN is stored big-endian",
     [](const Seen &s) { return s.step[0] == "add" && s.Has("REG_DWORD_BIG_ENDIAN"); }},
    {"a copy below the source copies the tree as it was, not its own copies again",
     [](const Seen &s) {
         // The trailing backslash makes this a test for a key below the source: from S0 to S0\Copy
         // matches, from S0 to S01 does not.
         return s.step[0] == "copy" &&
                s.step[2].compare(0, s.step[1].size() + 1, s.step[1] + "\\") == 0;
     }},
    {"add checks the whole command before it makes the key",
     [](const Seen &s) {
         // Both sides refuse the command, so the statuses agree, yet Wine may have made the key
         // before it refused. When the key existed already there is nothing to differ in, hence
         // the test of known.
         return s.step[0] == "add" && s.host.exit_code != 0 && s.wine.exit_code != 0 && !s.known;
     }},
    {"one rule for numbers, which refuses blanks, signs and empty numbers",
     [](const Seen &s) {
         std::string d = s.Data();
         bool number = s.Has("REG_DWORD") || s.Has("REG_QWORD") || s.Has("REG_DWORD_BIG_ENDIAN");
         // d.empty() has to be tested before d[0] is looked at. Data that fails for another
         // reason, such as a number that is too large, does not match and must fail on both sides
         // alike.
         return s.step[0] == "add" && s.HostOnlyFails() && number &&
                (d == "<none>" || d.empty() || d[0] == ' ' || d[0] == '+' || d[0] == '-');
     }},
    {"copy takes keys for one only when the registry's fold does (not the title-case digraphs)",
     [](const Seen &s) {
         return s.step[0] == "copy" && s.host.exit_code == 0 && s.wine.exit_code != 0 &&
                (s.wine.out + s.wine.err).find("cannot be the same") != std::string::npos;
     }},
    {"an import with an error changes nothing",
     [](const Seen &s) { return s.step[0] == "import" && s.HostOnlyFails(); }},
    {"a continuation line holding a backslash alone goes on to the next (Wine drops the value)",
     [](const Seen &s) {
         // Looks for the CRLF form that the file gets, not the bare line feeds of the table. This
         // works because input holds the text as it was before its conversion to UTF-16.
         return s.step[0] == "import" && s.input.find(",\\\r\n  \\\r\n") != std::string::npos;
     }},
    {"an 8-bit file that is valid UTF-8 is read as UTF-8 (Wine: the ANSI code page)",
     [](const Seen &s) {
         // The first eight bytes tell this kind of file from the other header, which begins with
         // "Windows".
         return s.step[0] == "import" && s.input.compare(0, 8, "REGEDIT4") == 0 &&
                s.input.find("\xc3") != std::string::npos;
     }},
    {"a doubled backslash in a key's name is refused in the 32-bit view too (Wine takes it there)",
     [](const Seen &s) {
         return s.step[0] == "add" && s.step[1].find("\\\\") != std::string::npos &&
                s.Has("/reg:32") && s.HostOnlyFails();
     }},
    {"a type the registry does not name is shown by number",
     [](const Seen &s) {
         return s.step[0] == "query" && s.host.out.find("REG_UNKNOWN") != std::string::npos &&
                s.wine.out.find("(null)") != std::string::npos;
     }},
};

// Why hostreg may differ from Wine on a step; null when it may not.
const char *Departure(const Args &step, const Outcome &host, const Outcome &wine, bool known,
                      bool same, const std::string &input)
{
    Seen seen = {step, host, wine, known, same, input};
    // The first entry that fits gives the reason, so where two could fit, their order in the table
    // decides which one is counted.
    for (const auto &departure : kDepartures)
        if (departure.shows(seen)) return departure.why;
    return nullptr;
}

// The first error line of each side without its prefix (hostreg's on stderr, reg.exe's on
// stdout), hostreg's name in its usage hints read as reg.exe's.
std::string ErrorLine(const std::string &text, const std::string &prefix)
{
    // Finds the prefix at the start of any line, so output before the error does not matter, and
    // returns the rest of that line: "hostreg: no such key" gives "no such key". Without such a
    // line the result is empty, and two empty results compare as equal.
    std::smatch m;
    if (!std::regex_search(text, m, std::regex("(^|\n)" + prefix + ": ([^\n]*)"))) return "";
    return std::regex_replace(std::string(m[2]), std::regex("\"HOSTREG "), "\"REG ");
}

// Why an error line may be worded otherwise than reg.exe's, as docs/hostreg.md lists it; null when
// it may not.
const char *MessageDeparture(const std::string &host, const std::string &wine)
{
    // True for wine "bad root" and host "bad root [HKXX]". The first comparison fails when host is
    // shorter than wine, which keeps the second from starting beyond the end of host, where
    // compare would throw.
    if (host.compare(0, wine.size(), wine) == 0 && host.compare(wine.size(), 2, " [") == 0)
        return "an unknown root is echoed back";
    if (host.find(" (error ") != std::string::npos)
        return "a failure of the store itself names the file and the reason";
    // Matches a beginning without blanks, then a line number between colons, as in "in.reg:4: ".
    if (std::regex_search(host, std::regex("^[^ ]*:[0-9]+: ")))
        return "an import's error names the file's line and the reason";
    return nullptr;
}

} // namespace random_sequences

TEST(Differential, RandomSequencesAgreeWithWine)
{
    using namespace random_sequences;
    const char *seed_text = getenv("DIFF_SEED"), *count_text = getenv("DIFF_SEQUENCES");
    // The default seed is fixed, so an ordinary run repeats the same sequences each time; the seed
    // is part of the trace, so a failing run with another one can be repeated.
    unsigned seed = seed_text ? (unsigned)atoi(seed_text) : 18;
    int sequences = count_text ? atoi(count_text) : 15;
    std::mt19937 random(seed);
    // The output of mt19937 for a seed is fixed by the C++ standard, while the library's
    // distributions may differ between implementations, so a plain remainder keeps the sequences
    // the same everywhere. n must not be 0. One more or one fewer call changes everything drawn
    // after it.
    auto pick = [&](size_t n) { return (size_t)(random() % n); };
    std::string folder = MakeTempFolder("differential");
    ASSERT_FALSE(folder.empty());
    MeasuredVolume measured(folder);
    Side host(false, folder, measured), wine(true, folder, measured);
    // Used only to turn file paths into the form Wine's reg takes; the steps themselves run
    // through the two sides.
    Programs wine_reg = WinePrograms(Env("E2E_WINE"), Env("E2E_REPORTER"), Env("E2E_WINEPREFIX"));
    int departures = 0, compared = 0;
    std::map<std::string, int> reasons;
    for (int n = 0; n < sequences; n++) {
        std::string base = "HKCU\\Software\\DiffRandom\\S" + std::to_string(n);
        // The two subkeys may coincide or differ only in case, such as v and V, which puts the
        // folding of key names to work. With so few keys, later steps often meet what earlier ones
        // did.
        std::vector<std::string> keys = {base, base + "\\" + kNames[pick(9)],
                                         base + "\\" +
                                             kNames[pick(sizeof kNames / sizeof *kNames)]};
        std::string trace = "seed " + std::to_string(seed) + ", sequence " + std::to_string(n);
        SCOPED_TRACE(trace);
        // Once set, it ends the sequence and also skips the comparison of the final exports, since
        // known differences would make that comparison fail.
        bool diverged = false;
        // Never has to shrink within a sequence: the delete steps below remove values, with /v or
        // /va, and leave the key itself.
        std::vector<std::string> made; // keys that exist on both sides
        std::string steps;             // what the sequence did, for a failure's message
        for (int s = 0; s < 6 && !diverged; s++) {
            const std::string &key = keys[pick(keys.size())];
            std::string name = kNames[pick(sizeof kNames / sizeof *kNames)];
            Args step;
            std::string input; // an import's file, as text: UTF-16 files before their encoding
            // The number of labels sets the weights: of eleven equal chances four add a value, two
            // import, and query, delete, copy, export and a bare add have one each.
            switch (pick(11)) {
            case 0:
            case 1:
            case 2:
            case 3: {
                const TypedData &d = kData[pick(sizeof kData / sizeof *kData)];
                step = {"add", key, "/v", name, "/t", d.type};
                if (d.data) step.insert(step.end(), {"/d", d.data});
                // The data here is the separator alone. pick(4) is called only for this type, so
                // how many random numbers a step uses depends on the data that was drawn.
                if (std::string(d.type) == "REG_MULTI_SZ" && pick(4) == 0)
                    step = {"add", key, "/v", name, "/t", d.type, "/s", "#", "/d", "#"};
                // Without /f, reg.exe asks before it overwrites a value that exists, and these
                // names are meant to repeat.
                step.push_back("/f");
                // Now and then a doubled backslash after the root, in the 32-bit view.
                if (pick(12) == 0) {
                    // substr(5) drops "HKCU" and its backslash, and two backslashes take their
                    // place; the rest of the path stays as it was.
                    step[1] = "HKCU\\\\" + key.substr(5);
                    step.push_back("/reg:32");
                }
                break;
            }
            case 4:
                step = pick(2) ? Args{"query", key, "/v", name} : Args{"query", key, "/s"};
                // Now and then a key ending in two backslashes, with a switch query does not take.
                if (pick(12) == 0) step = {"query", key + "\\\\", "/x"};
                break;
            case 5:
                step = pick(2) ? Args{"delete", key, "/v", name, "/f"}
                               : Args{"delete", key, "/va", "/f"};
                // Now and then a doubled backslash after the root.
                if (pick(12) == 0) step[1] = "HKCU\\\\" + key.substr(5);
                break;
            case 6: {
                const std::string &to = keys[pick(keys.size())];
                // The destination may be the source itself or the Copy key below it, so copying
                // onto itself and copying into its own tree both come up; the second is one of the
                // listed departures.
                step = {"copy", key, pick(2) ? to : to + "\\Copy", "/s", "/f"};
                // Now and then a doubled backslash after a root, a destination's name over the
                // limit, or a view switch between the keys.
                switch (pick(24)) {
                case 0:
                    step[1] = "HKCU\\\\" + key.substr(5);
                    break;
                case 1:
                    step[2] = "HKCU\\\\" + to.substr(5);
                    break;
                case 2:
                    step[2] = to + "\\" + std::string(300, 'k');
                    break;
                case 3:
                    // The switch now stands at index 2 and the destination at index 3, and /s is
                    // gone, so this copies a single key.
                    step = {"copy", key, "/reg:32", to, "/f"};
                    break;
                }
                break;
            }
            case 7:
            case 8: {
                // Now and then a header with a blank after it, or a key name past the limit.
                std::string header = pick(10) ? "Windows Registry Editor Version 5.00"
                                              : "Windows Registry Editor Version 5.00 ";
                // substr(4) drops "HKCU" but keeps the backslash after it, as a .reg file needs
                // the root's full name: [HKEY_CURRENT_USER\Software\...].
                std::string text = header + "\r\n\r\n[" + std::string("HKEY_CURRENT_USER") +
                                   key.substr(4) + (pick(10) ? "" : "\\" + std::string(257, 'k')) +
                                   "]\r\n";
                for (int l = 0; l < 3; l++) {
                    std::string line = pick(8)
                                           ? kRegLines[pick(sizeof kRegLines / sizeof *kRegLines)]
                                           : kFaultyRegLines[pick(sizeof kFaultyRegLines /
                                                                  sizeof *kFaultyRegLines)];
                    // The quoted r in the table lines stands for the drawn value name; lines
                    // without it stay as they are. The name serves as a regex replacement, in
                    // which a dollar sign is special, so a name added to kNames must not contain
                    // one.
                    line = std::regex_replace(line, std::regex("\"r\""), "\"" + name + "\"");
                    // Converts the line breaks inside a table line too, so that a value continued
                    // over several lines has CRLF throughout.
                    text += std::regex_replace(line, std::regex("\n"), "\r\n") + "\r\n";
                }
                std::u16string wide;
                // Decodes to whole code points first, so that one above U+FFFF can be split below.
                // from_bytes throws on malformed UTF-8, so names and table lines must be well
                // formed.
                for (char32_t c :
                     std::wstring_convert<std::codecvt_utf8<char32_t>, char32_t>().from_bytes(
                         text)) {
                    if (c >= 0x10000) {
                        // The reverse of the joining in Utf16AsUtf8: U+1F600 less 0x10000 is
                        // 0xF600, whose upper ten bits give D83D and lower ten bits DE00.
                        wide.push_back((char16_t)(0xD800 + ((c - 0x10000) >> 10)));
                        wide.push_back((char16_t)(0xDC00 + ((c - 0x10000) & 0x3FF)));
                    } else {
                        wide.push_back((char16_t)c);
                    }
                }
                // FF FE marks the file as little-endian UTF-16. The units are copied as they lie
                // in memory, so this relies on the test running on a little-endian machine.
                WriteFile(folder + "/in.reg",
                          std::string("\xff\xfe", 2) +
                              std::string((const char *)wide.data(), wide.size() * 2));
                input = text;
                // Now and then an 8-bit file of the ANSI code page instead, or one that is UTF-8.
                if (pick(6) == 0) {
                    // The literals are split before the e because a hex escape takes every hex
                    // digit that follows: unsplit, the e would become part of the number. Both
                    // file and input are replaced, so the departures see what was really read.
                    input = "REGEDIT4\r\n\r\n[HKEY_CURRENT_USER" + key.substr(4) + "]\r\n\"g\"=\"" +
                            (pick(2) ? "Gr\xf6\xdf"
                                       "e \x80"
                                     : "Gr\xc3\xbc\xc3\x9f"
                                       "e") +
                            "\"\r\n";
                    WriteFile(folder + "/in.reg", input);
                }
                // IN here, like OUT for an export, stands for a path that differs between the
                // sides; it is filled in after the switch, and the recorded step stays the same
                // for both.
                step = {"import", "IN"};
                break;
            }
            case 9:
                step = {"export", key, "OUT", "/y"};
                break;
            default:
                // Either sets the unnamed value without giving data, or makes the key alone.
                step = {"add", key, pick(2) ? "/ve" : "/f"};
                if (step[2] == "/ve") step.push_back("/f");
            }
            if (pick(6) == 0) step.push_back(pick(2) ? "/reg:32" : "/reg:64"); // taken by all
            Args host_step = step, wine_step = step;
            if (step[0] == "import") {
                host_step[1] = folder + "/in.reg";
                wine_step[1] = wine_reg.Path(folder + "/in.reg");
            }
            if (step[0] == "export") {
                // Two separate files, so that the second export does not overwrite the first
                // before they are compared.
                host_step[2] = folder + "/out-host.reg";
                wine_step[2] = wine_reg.Path(folder + "/out-wine.reg");
            }
            Outcome h = host.Do({"reg", host_step}), w = wine.Do({"reg", wine_step});
            std::string shown;
            for (const std::string &arg : step)
                shown += " " + arg;
            steps += shown + " -> " + std::to_string(h.exit_code) + "/" +
                     std::to_string(w.exit_code) + "\n";
            // Narrowed by the two tests below where there is output to compare. Query output that
            // is not ASCII is left out; a difference in what is stored still shows in the export
            // after the sequence.
            bool same = h.exit_code == w.exit_code;
            if (same && step[0] == "query" && w.exit_code == 0 && IsAscii(h.out) && IsAscii(w.out))
                same = h.out == w.out;
            if (same && step[0] == "export" && w.exit_code == 0)
                same = ReadFile(folder + "/out-host.reg") == ReadFile(folder + "/out-wine.reg");
            // Both sides failed, so their messages are compared, hostreg's from standard error and
            // reg.exe's from standard output. A difference in wording fails the test but does not
            // count as a divergence.
            if (same && w.exit_code != 0 && IsAscii(h.err) && IsAscii(w.out)) {
                std::string hl = ErrorLine(h.err, "hostreg"), wl = ErrorLine(w.out, "reg");
                EXPECT_TRUE(hl == wl || MessageDeparture(hl, wl))
                    << "step" << shown << ": hostreg says \"" << hl << "\", reg.exe \"" << wl
                    << "\"";
            }
            // Has to be worked out before the add below records its key, as it tells whether the
            // key existed before this step.
            bool known =
                std::find(made.begin(), made.end(), step.size() > 1 ? step[1] : "") != made.end();
            if (step[0] == "add" && h.exit_code == 0 && w.exit_code == 0) made.push_back(step[1]);
            // Asked even when the step ended alike, because some departures leave different
            // contents behind equal statuses; without stopping here, a later step or the final
            // export would fail for a known reason.
            const char *why = Departure(step, h, w, known, same, input);
            if (why) {
                departures++;
                reasons[why]++;
                diverged = true; // the registries may differ from here on
            } else {
                EXPECT_TRUE(same) << "step" << shown << "\nhost " << h.exit_code << ":\n"
                                  << h.out << h.err << "wine " << w.exit_code << ":\n"
                                  << w.out;
            }
        }
        if (!diverged) {
            // Each sequence adds one either here or to departures, so the two counts together give
            // the number of sequences and show how many were compared to the end.
            compared++;
            std::string h = host.Export(base, "host"), w = wine.Export(base, "wine");
            // On failure prints all the steps with both exit statuses and only the surroundings of
            // the first difference, since whole exports would be long.
            EXPECT_TRUE(h == w) << "the state differs after\n" << steps << FirstDifference(h, w);
        }
        // Done for diverged sequences as well, so that nothing of a sequence stays behind in the
        // Wine prefix, where a later run would reuse the same key names.
        for (const Side *side : {&host, &wine})
            side->Do({"reg", {"delete", base, "/f"}});
    }
    for (const auto &reason : reasons)
        printf("departure: %s (%d)\n", reason.first.c_str(), reason.second);
    RecordProperty("departures", departures);
    RecordProperty("compared", compared);
    measured.Unmount();
    RemoveFolder(folder);
}

} // namespace
