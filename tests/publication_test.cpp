// The machine store's copy for other users: it follows every change root makes, whole, and
// whatever a run owed, root's next run settles.
#include "store_fixture.h"

namespace
{

using namespace reliability;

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
