// The store under load, crashes and full or read-only volumes, and hostile input: nothing lost,
// nothing torn, and a clear error instead of a hang.
#include "store_fixture.h"

namespace
{

using namespace reliability;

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

} // namespace
