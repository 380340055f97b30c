// The writers' queue: every writer waits its turn and writes, in the order of its ticket; one
// that holds the queue without moving, or a lock that fails, is given up on with a clear error.
#include "store_fixture.h"

namespace
{

using namespace reliability;

// Writers queue: many writers, each setting its own value again and again for 20 seconds, are
// never refused as busy, however long the queue, and each one's last value is there.
TEST_F(Store, QueuedWritersAreNeverRefusedWhileTheQueueMoves)
{
    MakeKey("HKCU\\Software\\Queue");
    for (int writers : {64, 512}) {
        SCOPED_TRACE(std::to_string(writers) + " writers");
        std::vector<int> last(writers, -1), failures(writers, 0);
        std::vector<std::string> errors(writers);
        std::vector<std::thread> threads;
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (int w = 0; w < writers; w++) {
            threads.emplace_back([&, w] {
                std::string mine = folder + "/w" + std::to_string(w);
                mkdir(mine.c_str(), 0700);
                for (int n = 0; std::chrono::steady_clock::now() < end; n++) {
                    Outcome o =
                        RunAtOnce({{::Env("RELIABILITY_REG"), "add", "HKCU\\Software\\Queue", "/v",
                                    "W" + std::to_string(w), "/d", std::to_string(n), "/f"}},
                                  Env(), mine, 60)[0];
                    if (o.exit_code == 0) {
                        last[w] = n;
                    } else {
                        failures[w]++;
                        errors[w] = o.err;
                    }
                }
            });
        }
        for (std::thread &thread : threads)
            thread.join();
        int runs = 0;
        for (int w = 0; w < writers; w++) {
            EXPECT_EQ(failures[w], 0) << "writer " << w << ": " << errors[w];
            ASSERT_GE(last[w], 0) << "writer " << w << " never wrote";
            EXPECT_EQ(Data("HKCU\\Software\\Queue", "W" + std::to_string(w)),
                      std::to_string(last[w]));
            runs += last[w] + 1;
        }
        std::cout << writers << " writers for 20 s: " << runs << " writing runs" << std::endl;
    }
    EXPECT_EQ(Integrity(), "ok");
}

// 2,000 runs of the reporter started at once, each to a value of its own: every one waits its
// turn and writes.
TEST_F(Store, TwoThousandQueuedWritersStartedAtOnceAllWrite)
{
    MakeKey("HKCU\\Software\\Burst");
    std::vector<std::vector<std::string>> commands;
    for (int i = 0; i < 2000; i++)
        commands.push_back({::Env("RELIABILITY_REPORTER"), folder, "HKCU", "Software\\Burst",
                            "V" + std::to_string(i)});
    std::vector<Outcome> outcomes = RunAtOnce(commands, Env(), folder, 600);
    int failed = 0;
    for (size_t i = 0; i < outcomes.size(); i++) {
        if (outcomes[i].exit_code == 0) continue;
        if (failed++ < 5) ADD_FAILURE() << "run " << i << ": " << outcomes[i].err;
    }
    EXPECT_EQ(failed, 0);
    Outcome listing = Reg({"query", "HKCU\\Software\\Burst"});
    ASSERT_EQ(listing.exit_code, 0) << listing.err;
    const std::regex value("\n    V[0-9]+    REG_SZ    (-?[0-9]+\\.[0-9]{3};){3}");
    EXPECT_EQ(std::distance(std::sregex_iterator(listing.out.begin(), listing.out.end(), value),
                            std::sregex_iterator()),
              2000);
    EXPECT_EQ(Integrity(), "ok");
}

TEST_F(Store, AStoreLockedPastTheBusyTimeoutGivesAClearError)
{
    MakeKey("HKCU\\Software\\Locked");
    sqlite3 *holder = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &holder), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);

    Outcome report = Reporter({folder, "HKCU", "Software\\Locked", "V"});
    Outcome add = Reg({"add", "HKCU\\Software\\Locked", "/v", "W", "/d", "x", "/f"});
    EXPECT_EQ(report.exit_code, 4); // -1 would be a hang, killed by Run
    EXPECT_NE(report.err.find("registry busy"), std::string::npos) << report.err;
    EXPECT_EQ(add.exit_code, 1);
    EXPECT_NE(add.err.find("locked"), std::string::npos) << add.err;
    // A writer waits for the lock rather than give up at once: one released while it waits
    // (a second after it starts, well within its 5) lets it write.
    Outcome waited;
    std::thread writer([&] { waited = Reporter({folder, "HKCU", "Software\\Locked", "V"}); });
    std::this_thread::sleep_for(std::chrono::seconds(1));
    sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
    writer.join();
    sqlite3_close(holder);
    EXPECT_EQ(waited.exit_code, 0) << waited.err;
}

// The writers' queue gives up on a writer that holds it without moving, naming the store, but
// waits past the timeout for as long as others take their turns; behind a writer stopped in its
// turn, every waiter gives up, saying so, and none is let through by another's giving up. The
// test plays the writer that does not move, through the lock file's layout (queue.cpp): it
// draws ticket t (counted at offset 0, under the lock on byte 0), holds its slot, byte 1 + t,
// and, in its turn, writes t at offset 24 and the time at offset 32, and holds SQLite's lock.
TEST_F(Store, AQueueLockedByAWriterThatDoesNotMoveIsGivenUpOn)
{
    MakeKey("HKCU\\Software\\Queue");
    int fd = open((path + "-lock").c_str(), O_RDWR);
    ASSERT_GE(fd, 0) << "a write makes the queue's lock file";
    auto lock_byte = [fd](long at, short type) { return LockByte(fd, at, type); };
    uint64_t ticket = 0;
    ASSERT_EQ(lock_byte(0, F_WRLCK), 0);
    ASSERT_EQ(pread(fd, &ticket, sizeof ticket, 0), (ssize_t)sizeof ticket);
    uint64_t next = ticket + 1, moved = BootNanoseconds();
    ASSERT_EQ(pwrite(fd, &next, sizeof next, 0), (ssize_t)sizeof next);
    long slot = (long)(1 + ticket % 65536);
    ASSERT_EQ(lock_byte(slot, F_WRLCK), 0);
    ASSERT_EQ(lock_byte(0, F_UNLCK), 0);
    ASSERT_EQ(pwrite(fd, &ticket, sizeof ticket, 24), (ssize_t)sizeof ticket);
    ASSERT_EQ(pwrite(fd, &moved, sizeof moved, 32), (ssize_t)sizeof moved);
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);

    std::vector<std::vector<std::string>> writers;
    for (int w = 0; w < 30; w++)
        writers.push_back({::Env("RELIABILITY_REPORTER"), folder, "HKCU", "Software\\Queue",
                           "W" + std::to_string(w)});
    auto start = std::chrono::steady_clock::now();
    std::vector<Outcome> behind = RunAtOnce(writers, Env(), folder, 120);
    std::cout << "30 writers behind a stopped one gave up within "
              << std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()
              << " s" << std::endl;
    for (const Outcome &o : behind) {
        EXPECT_EQ(o.exit_code, 4) << o.err;
        EXPECT_NE(o.err.find("registry busy"), std::string::npos) << o.err;
        EXPECT_NE(o.err.find(path + ": another writer has held it for 5 seconds"),
                  std::string::npos)
            << o.err;
    }
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db);

    // Stopped as it draws its ticket.
    ASSERT_EQ(lock_byte(slot, F_UNLCK), 0);
    ASSERT_EQ(lock_byte(0, F_WRLCK), 0);
    Outcome stuck = Reporter({folder, "HKCU", "Software\\Queue", "V"});
    EXPECT_EQ(stuck.exit_code, 4) << stuck.err;
    EXPECT_NE(stuck.err.find(path + ": another writer has held it for 5 seconds"),
              std::string::npos)
        << stuck.err;

    // Still held, but the queue moves: a turn begins every second for 7 seconds, as when other
    // writers take theirs.
    std::atomic<bool> released(false);
    std::thread turns([fd, &released] {
        for (int turn = 0; turn < 7; turn++) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            uint64_t now = BootNanoseconds();
            EXPECT_EQ(pwrite(fd, &now, sizeof now, 32), (ssize_t)sizeof now);
        }
        released = true;
        LockByte(fd, 0, F_UNLCK);
    });
    Outcome waited = Reporter({folder, "HKCU", "Software\\Queue", "V"});
    bool after_release = released;
    turns.join();
    close(fd);
    EXPECT_EQ(waited.exit_code, 0) << waited.err;
    EXPECT_TRUE(after_release) << "it wrote before the lock was let go";
    EXPECT_TRUE(std::regex_match(Data("HKCU\\Software\\Queue", "V"), kReportText));
}

// Writers are served in the order they drew their tickets: eight writers queued behind one the
// test plays (holding its turn, as above), each started once the one before has drawn its
// ticket, all wait for its turn to end, then write in turn, the last drawn last. Their turns
// each last a second (every flush delayed by strace, where it is): the last waits some eight
// seconds after the test's turn ends, past the timeout, and still writes, since each turn that
// begins moves the queue.
TEST_F(Store, QueuedWritersAreServedInTheOrderOfTheirTickets)
{
    MakeKey("HKCU\\Software\\Order");
    bool slow = system("strace -V >/dev/null 2>&1") == 0;
    int fd = open((path + "-lock").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    auto tickets = [fd] {
        uint64_t count = 0;
        return pread(fd, &count, sizeof count, 0) == (ssize_t)sizeof count ? count : 0;
    };
    uint64_t ticket = tickets(), next = ticket + 1;
    long slot = (long)(1 + ticket % 65536);
    ASSERT_EQ(LockByte(fd, 0, F_WRLCK), 0);
    ASSERT_EQ(pwrite(fd, &next, sizeof next, 0), (ssize_t)sizeof next);
    ASSERT_EQ(LockByte(fd, slot, F_WRLCK), 0);
    ASSERT_EQ(LockByte(fd, 0, F_UNLCK), 0);
    ASSERT_EQ(pwrite(fd, &ticket, sizeof ticket, 24), (ssize_t)sizeof ticket);
    // The turn is held, but the queue is seen to move, so that nobody gives up meanwhile.
    std::atomic<bool> held(true);
    std::thread moving([&] {
        while (held) {
            uint64_t now = BootNanoseconds();
            EXPECT_EQ(pwrite(fd, &now, sizeof now, 32), (ssize_t)sizeof now);
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
    });
    Args environment = Env(); // LeakSanitizer cannot run under strace
    environment.push_back("ASAN_OPTIONS=detect_leaks=0");
    const int count = 8;
    std::vector<std::thread> writers;
    std::vector<Outcome> outcomes(count);
    bool drawn = true;
    for (int w = 0; w < count && drawn; w++) {
        Args argv = slow ? Args{"strace",
                                "-o",
                                "/dev/null",
                                "-e",
                                "trace=fdatasync",
                                "-e",
                                "inject=fdatasync:delay_enter=1000000"}
                         : Args{};
        for (std::string arg :
             {::Env("RELIABILITY_REG"), std::string("add"), std::string("HKCU\\Software\\Order"),
              std::string("/v"), std::string("Last"), std::string("/d"), std::to_string(w),
              std::string("/f")})
            argv.push_back(arg);
        writers.emplace_back([&, argv, w] { outcomes[w] = ::Run(argv, environment, 120); });
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (tickets() < next + 1 + (uint64_t)w && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        drawn = tickets() >= next + 1 + (uint64_t)w;
    }
    EXPECT_TRUE(drawn) << "each writer draws the next ticket";
    EXPECT_EQ(Data("HKCU\\Software\\Order", "Last"), "<missing>") << "a writer did not wait";
    held = false;
    moving.join();
    auto released = std::chrono::steady_clock::now();
    ASSERT_EQ(LockByte(fd, slot, F_UNLCK), 0);
    for (std::thread &writer : writers)
        writer.join();
    close(fd);
    std::cout << count << " writers served in turn in "
              << std::chrono::duration<double>(std::chrono::steady_clock::now() - released).count()
              << " s" << (slow ? ", each flush delayed a second" : "") << std::endl;
    for (const Outcome &o : outcomes)
        EXPECT_EQ(o.exit_code, 0) << o.err;
    EXPECT_EQ(Data("HKCU\\Software\\Order", "Last"), std::to_string(count - 1))
        << "the last drawn wrote last";
}

// Each of a root write's lock calls made to fail in turn (strace's EIO on the nth fcntl, alone and
// with the next): no run waits on a lock it holds itself (SQLite's "locking protocol", some 10
// seconds at each read, in the writers' turn); a failed unlock of the log's index is tried again
// and the write is made, and one that fails twice fails the run at once; after every fault,
// root's next run reads the store, and users read what root reads.
TEST_F(Store, AFailedLockCallEndsTheRunAtOnce)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root, who alone writes the machine store";
    if (system("strace -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace is missing";
    std::string machine = Machine(), trace = folder + "/trace";
    const Args env = MachineEnv();
    const Args add = {::Env("RELIABILITY_REG"), "add", "HKLM\\Software\\P", "/v", "A", "/d"};
    Args first = add;
    first.insert(first.end(), {"0", "/f"});
    ASSERT_EQ(::Run(first, env, 60).exit_code, 0);
    int unlocks = 0;
    for (int run = 0; run < 80; run++) {
        // Each call alone, then each with the next (an unlock and its second try).
        int n = run / 2 + 1;
        std::string calls = std::to_string(n) + (run % 2 ? ".." + std::to_string(n + 1) : "");
        SCOPED_TRACE("EIO on fcntl " + calls);
        std::string data = std::to_string(run + 1);
        Args argv = {"strace", "-f",          "-o", trace,
                     "-e",     "trace=fcntl", "-e", "inject=fcntl:error=EIO:when=" + calls};
        argv.insert(argv.end(), add.begin(), add.end());
        argv.insert(argv.end(), {data, "/f"});
        Outcome o = ::Run(argv, env, 120);
        EXPECT_EQ(o.err.find("locking protocol"), std::string::npos) << o.err;
        std::string injected;
        std::istringstream lines(ReadFile(trace));
        for (std::string line; std::getline(lines, line);)
            if (line.find("(INJECTED)") != std::string::npos) injected = line;
        // SQLite's own locks of the log's index, bytes 120 to 127 (the store's are past 1 GiB).
        bool index_unlock = injected.find("F_SETLK, {l_type=F_UNLCK") != std::string::npos &&
                            injected.find("l_start=12") != std::string::npos;
        if (index_unlock && run % 2 == 0) {
            unlocks++;
            EXPECT_EQ(o.exit_code, 0) << injected << "\n" << o.err;
        }
        Outcome read =
            ::Run({::Env("RELIABILITY_REG"), "query", "HKLM\\Software\\P", "/v", "A"}, env, 60);
        EXPECT_EQ(read.exit_code, 0) << read.err;
        if (o.exit_code == 0) {
            EXPECT_NE(read.out.find("A    REG_SZ    " + data), std::string::npos) << read.out;
        }
        EXPECT_NE(read.out.find("A    REG_SZ    " + PublishedData(machine, "A") + "\n"),
                  std::string::npos)
            << "users read another value than root: " << read.out;
    }
    EXPECT_GT(unlocks, 0) << "no fault fell on an unlock of the log's index";
}

} // namespace
