// The host layer's own promises: strict UTF-8 start-up, the volume query's errors, and the
// registry's handle and access rules.
#include "harness.h"
#include "errors.h"
#include "unicode.h"
#include "layout.h"
#include "names.h"
#include "queue.h"
#include "store.h"
#include "syscalls.h"
#include "user_tree.h"
#include "users.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <errno.h>
#include <string.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/statvfs.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace
{

// Drives the host layer's Windows-style calls in-process and checks return codes, last errors,
// error details and the files left on disk, mostly from tables whose rows SCOPED_TRACE names.
// Failures are injected at two levels: a wrapping SQLite VFS steered by the global fault, and
// replaced entries of host::system_calls steered by the global call_fault. Both are read at call
// time, so a test installs the wrappers, sets the fault, acts, and clears it before checking
// recovery. An opened store stays open in the process, so host::CloseStores() has to come between
// changing HOSTREG_PATH and the next registry call.
TEST(Utf8, StrictDecoding)
{
    const struct {
        const char *what, *bytes;
        bool valid;
        std::u16string units;
    } cases[] = {
        {"ascii", "Software\\Acme", true, u"Software\\Acme"},
        {"two, three and four bytes", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", true, u"é€😀"},
        {"empty", "", true, u""},
        {"a lone continuation byte", "a\x80", false, u""},
        {"a truncated sequence", "\xe2\x82", false, u""},
        {"an overlong slash", "\xc0\xaf", false, u""},
        {"an encoded surrogate", "\xed\xa0\x80", false, u""},
        {"past U+10FFFF", "\xf4\x90\x80\x80", false, u""},
        {"an invalid lead byte", "\xff", false, u""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::u16string out;
        ASSERT_EQ(host::Utf8ToUtf16(c.bytes, &out), c.valid);
        // For a refused input only the return value is checked; the units in those rows are
        // filler.
        if (c.valid) {
            EXPECT_EQ(out, c.units);
            // The way back has to give the same bytes: the second row's 9 bytes (2 + 3 + 4) become
            // 4 units, the last character taking a surrogate pair, and then 9 bytes again.
            EXPECT_EQ(host::Utf16ToUtf8(out.data(), out.size()), c.bytes);
        }
    }
}

TEST(Utf8, UnpairedSurrogatesBecomeReplacementCharacters)
{
    // 0xD800 needs a low surrogate after it but meets 'b', and 0xDC00 has no high surrogate before
    // it, so each one alone becomes U+FFFD, the three bytes ef bf bd.
    const char16_t units[] = {u'a', 0xD800, u'b', 0xDC00};
    // The literal is in two pieces because a hex escape takes in each hex digit that follows:
    // written as one, \xbdb would be read as a single escape.
    EXPECT_EQ(host::Utf16ToUtf8(units, 4), "a\xef\xbf\xbd"
                                           "b\xef\xbf\xbd");
}

// The compiled-in fold against the Unicode data itself, character by character over the BMP: a
// character folds to its simple lower-case mapping when that maps back to it.
TEST(Names, FoldMatchesTheUnicodeDataOnEveryBmpCharacter)
{
    const char kData[] = "/usr/share/unicode/UnicodeData.txt";
    std::ifstream data(kData);
    ASSERT_TRUE(data) << kData << " is missing: install Debian's unicode-data";
    std::map<long, long> upper, lower;
    std::string line;
    // Each line is one character with its fields split by semicolons: field 0 is the code in hex,
    // field 12 the simple upper-case mapping and field 13 the simple lower-case one, both empty
    // when there is none.
    while (std::getline(data, line)) {
        std::vector<std::string> fields;
        std::stringstream split(line);
        for (std::string field; std::getline(split, field, ';');)
            fields.push_back(field);
        // getline yields no last field for a line that ends in a semicolon, so a line of 15 fields
        // may give 14. At least 14 are needed for fields[13] to be there.
        ASSERT_GE(fields.size(), 14u) << line;
        long code = std::stol(fields[0], nullptr, 16);
        if (!fields[12].empty()) upper[code] = std::stol(fields[12], nullptr, 16);
        if (!fields[13].empty()) lower[code] = std::stol(fields[13], nullptr, 16);
    }
    int folding = 0;
    for (long c = 0; c <= 0xFFFF; c++) {
        long expected = c;
        auto to = lower.find(c);
        // U+0041 has the lower case U+0061, whose upper case is U+0041 again, so it folds. U+0130
        // has the lower case U+0069, whose upper case is U+0049, so it stays as it is. Asking
        // count first keeps upper[] from adding empty entries for characters without a mapping.
        if (to != lower.end() && to->second <= 0xFFFF && upper.count(to->second) &&
            upper[to->second] == c)
            expected = to->second;
        // The comparison adds 1 for each character that changes, which gives the total checked
        // after the loop.
        folding += expected != c;
        ASSERT_EQ((long)host::FoldChar((char16_t)c), expected) << std::hex << "U+" << c;
    }
    EXPECT_GT(folding, 1000); // the data was read: over a thousand characters fold
}

// Takes the place of statvfs in the table and fails as a broken device would; the query is
// expected to turn EIO into ERROR_IO_DEVICE.
int FailingStatvfs(const char *, struct statvfs *)
{
    errno = EIO;
    return -1;
}

// The counts a file system reports, for the table below.
struct statvfs reported;

// Ignores the path and hands out whatever the test last put into reported.
int ReportedStatvfs(const char *, struct statvfs *vfs)
{
    *vfs = reported;
    return 0;
}

// Block counts times the block size, exactly, up to 2^64 - 1 bytes, and saturated there past it
// (a FUSE file system can report 2^63 blocks of 4 KiB), never wrapped to a small count; the
// caller's free space is the available blocks, without the reserve that the free blocks count.
TEST(DiskQuery, ByteCountsSaturateInsteadOfWrapping)
{
    const struct {
        unsigned long blocks, available, reserve, unit;
        ULONGLONG total, free;
    } cases[] = {
        {1000, 250, 0, 4096, 4096000, 1024000},
        {1000, 250, 50, 4096, 4096000, 1024000},            // 50 blocks kept for root
        {1ul << 52, 1ul << 51, 0, 4096, ~0ull, 1ull << 63}, // 2^64 exactly: one past the largest
        {1ul << 63, 1ul << 63, 0, 4096, ~0ull, ~0ull},
        {~0ul, 1, 0, 1, ~0ull, 1},
    };
    char folder[] = "/tmp/disk-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    std::u16string dir16;
    ASSERT_TRUE(host::Utf8ToUtf16(folder, &dir16));
    host::SystemCalls saved = host::system_calls;
    host::system_calls.statvfs = ReportedStatvfs;
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.blocks) + " blocks of " + std::to_string(c.unit));
        memset(&reported, 0, sizeof reported);
        reported.f_blocks = c.blocks;
        reported.f_bavail = c.available;
        reported.f_bfree = c.available + c.reserve;
        reported.f_frsize = c.unit;
        ULARGE_INTEGER available, total, free;
        ASSERT_TRUE(GetDiskFreeSpaceExW(dir16.c_str(), &available, &total, &free));
        EXPECT_EQ(total.QuadPart, c.total);
        EXPECT_EQ(available.QuadPart, c.free);
        EXPECT_EQ(free.QuadPart, c.free + c.reserve * c.unit);
    }
    host::system_calls = saved;
    rmdir(folder);
}

TEST(DiskQuery, FailuresSetTheLastError)
{
    char folder[] = "/tmp/disk-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    std::string file = std::string(folder) + "/file";
    close(open(file.c_str(), O_CREAT | O_WRONLY, 0600));
    std::u16string dir16, file16, missing16, below_file16;
    host::Utf8ToUtf16(folder, &dir16);
    host::Utf8ToUtf16(file.c_str(), &file16);
    host::Utf8ToUtf16((std::string(folder) + "/none").c_str(), &missing16);
    host::Utf8ToUtf16((file + "/below").c_str(), &below_file16);
    const struct {
        const char *what;
        const char16_t *path;
        DWORD error;
    } cases[] = {
        {"empty", u"", ERROR_PATH_NOT_FOUND},
        {"missing", missing16.c_str(), ERROR_PATH_NOT_FOUND},
        {"a file", file16.c_str(), ERROR_DIRECTORY},
        {"below a file", below_file16.c_str(), ERROR_PATH_NOT_FOUND},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        SetLastError(0);
        ULARGE_INTEGER a, b, t;
        EXPECT_FALSE(GetDiskFreeSpaceExW(c.path, &a, &b, &t));
        EXPECT_EQ(GetLastError(), c.error);
    }
    ULARGE_INTEGER a, b, t;
    EXPECT_TRUE(GetDiskFreeSpaceExW(dir16.c_str(), &a, &b, &t));
    EXPECT_GE(b.QuadPart, t.QuadPart);
    EXPECT_GE(t.QuadPart, a.QuadPart);

    host::SystemCalls saved = host::system_calls;
    host::system_calls.statvfs = FailingStatvfs;
    EXPECT_FALSE(GetDiskFreeSpaceExW(dir16.c_str(), &a, &b, &t));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_IO_DEVICE);
    // 1,000 blocks of no size (a FUSE file system may say so): a size unknown, not zero.
    host::system_calls.statvfs = ReportedStatvfs;
    memset(&reported, 0, sizeof reported);
    reported.f_blocks = reported.f_bfree = reported.f_bavail = 1000;
    EXPECT_FALSE(GetDiskFreeSpaceExW(dir16.c_str(), &a, &b, &t));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_NOT_READY);
    ASSERT_NE(GetLastErrorDetail(), nullptr);
    EXPECT_NE(std::string(GetLastErrorDetail()).find("without their size"), std::string::npos);
    // An empty volume of no block size is empty.
    reported.f_blocks = reported.f_bfree = reported.f_bavail = 0;
    EXPECT_TRUE(GetDiskFreeSpaceExW(dir16.c_str(), &a, &b, &t));
    EXPECT_EQ(b.QuadPart, 0u);
    host::system_calls = saved;
    unlink(file.c_str());
    rmdir(folder);
}

// One store for the registry cases; the store is opened once per process, as in the programs.
class Registry : public ::testing::Test
{
  protected:
    // The store's path lies in a folder "sub" that does not exist yet, so the first registry call
    // has to make the folder as well as the store. The variable is set for the whole suite: a test
    // that points it elsewhere has to put it back, or later tests lose their store.
    static void SetUpTestSuite()
    {
        static char made[] = "/tmp/registry-XXXXXX";
        ASSERT_NE(mkdtemp(made), nullptr);
        suite_folder = made;
        setenv("HOSTREG_PATH", (suite_folder + "/sub/registry.db").c_str(), 1);
    }

    static void TearDownTestSuite()
    {
        // The stores are closed before their files are removed, so that no open connection is left
        // on deleted files.
        host::CloseStores();
        int removed = system(("rm -rf '" + suite_folder + "'").c_str());
        (void)removed;
    }

    static std::string suite_folder;
};

std::string Registry::suite_folder;

TEST_F(Registry, ANewStoreIsOwnerOnlyAndHoldsSoftware)
{
    // The test creates no key, so finding Software under both roots shows that a new store brings
    // it along. The two spellings also show that the lookup ignores case.
    HKEY key;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"software", 0, KEY_READ, &key), ERROR_SUCCESS);
    RegCloseKey(key);
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"SOFTWARE", 0, KEY_READ, &key), ERROR_SUCCESS);
    RegCloseKey(key);
    std::string path = getenv("HOSTREG_PATH");
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat(path.substr(0, path.rfind('/')).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(Registry, AccessAndHandleRules)
{
    // Three handles on one key that differ only in the access asked for when they were opened. The
    // key being the same, differing results below can only come from the handle.
    HKEY created, read_only, no_access;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Rules", 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &created, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Rules", 0, KEY_READ, &read_only),
              ERROR_SUCCESS);
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Rules", 0, 0, &no_access),
              ERROR_SUCCESS);
    // One UTF-16 unit in little-endian order, the letter x without a terminator, hence the size of
    // 2.
    const BYTE data[] = {'x', 0};
    // What each handle may do, as Windows checks its access: an access mask of 0 (which
    // Windows CE ignores) grants nothing here, as on desktop Windows.
    HKEY sub;
    const struct {
        const char *what;
        HKEY handle;
        LONG set, create, delete_tree;
    } cases[] = {
        {"KEY_READ", read_only, ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED},
        {"no access", no_access, ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED},
        {"KEY_ALL_ACCESS", created, ERROR_SUCCESS, ERROR_SUCCESS, ERROR_SUCCESS},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(RegSetValueExW(c.handle, u"v", 0, REG_SZ, data, 2), c.set);
        // sub holds a handle only after success, so it is closed only then, and before the delete
        // below takes its key away.
        LONG made =
            RegCreateKeyExW(c.handle, u"Sub", 0, nullptr, 0, KEY_READ, nullptr, &sub, nullptr);
        EXPECT_EQ(made, c.create);
        if (made == ERROR_SUCCESS) RegCloseKey(sub);
        // For the first two handles Sub was never made, yet the expected answer is access denied
        // and not "not found": the access is judged before the key is looked for.
        EXPECT_EQ(RegDeleteTreeW(c.handle, u"Sub"), c.delete_tree);
        // A null name empties the key but keeps the key itself, as the successful write through
        // the same handle after the loop shows.
        EXPECT_EQ(RegDeleteTreeW(c.handle, nullptr), c.delete_tree);
    }
    EXPECT_EQ(RegSetValueExW(created, u"v", 0, REG_SZ, data, 2), ERROR_SUCCESS);

    // A handle outlives the key it names, and then says the key is gone.
    EXPECT_EQ(RegDeleteTreeW(HKEY_CURRENT_USER, u"Software\\Rules"), ERROR_SUCCESS);
    EXPECT_EQ(RegSetValueExW(created, u"v", 0, REG_SZ, data, 2), ERROR_KEY_DELETED);
    EXPECT_EQ(RegCloseKey(created), ERROR_SUCCESS);
    // Closing worked although the key was gone, and it ends the handle: the same handle value now
    // gives ERROR_INVALID_HANDLE, where it gave ERROR_KEY_DELETED while it was open.
    EXPECT_EQ(RegCloseKey(created), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegSetValueExW(created, u"v", 0, REG_SZ, data, 2), ERROR_INVALID_HANDLE);
    RegCloseKey(read_only);
    RegCloseKey(no_access);
}

TEST_F(Registry, ValuesKeepTheirBytesAndFirstSpelling)
{
    HKEY key;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Bytes", 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const BYTE odd[] = {1, 0, 2}; // not even whole UTF-16 units
    ASSERT_EQ(RegSetValueExW(key, u"Mixed", 0, REG_SZ, odd, 3), ERROR_SUCCESS);
    const BYTE dword[] = {7, 0, 0, 0};
    // The name differs only in case, so this replaces the value made above. Type and data change
    // while the name keeps the spelling it was first given.
    ASSERT_EQ(RegSetValueExW(key, u"MIXED", 0, REG_DWORD, dword, 4), ERROR_SUCCESS);
    WCHAR name[32];
    // chars counts characters and size counts bytes. Both go in as the room in the buffers and
    // come out as what was used, so they have to be set again before a call that needs the full
    // room.
    DWORD chars = 32, type = 0, size = 8;
    BYTE data[8];
    ASSERT_EQ(RegEnumValueW(key, 0, name, &chars, nullptr, &type, data, &size), ERROR_SUCCESS);
    EXPECT_EQ(std::u16string(name, chars), u"Mixed");
    EXPECT_EQ(type, (DWORD)REG_DWORD);
    EXPECT_EQ(size, 4u);
    // No value at index 1: the second write did not add a value beside the first.
    EXPECT_EQ(RegEnumValueW(key, 1, name, &chars, nullptr, &type, data, &size),
              ERROR_NO_MORE_ITEMS);
    // Two bytes of room for a value of four: the call reports ERROR_MORE_DATA and puts the needed
    // 4 into size, so that a caller can retry with a larger buffer.
    size = 2;
    EXPECT_EQ(RegQueryValueExW(key, u"mixed", nullptr, &type, data, &size), ERROR_MORE_DATA);
    EXPECT_EQ(size, 4u);
    RegCloseKey(key);
}

TEST_F(Registry, AHandleOnADeletedKeyNeverReachesANewerOne)
{
    HKEY victim, other;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Victim", 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &victim, nullptr),
              ERROR_SUCCESS);
    // The key goes while victim is still open, which leaves a handle naming a key that no longer
    // exists.
    ASSERT_EQ(RegDeleteTreeW(HKEY_CURRENT_USER, u"Software\\Victim"), ERROR_SUCCESS);
    // The newest key's id, freed above, must not go to the next key made, under either root.
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Other", 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &other, nullptr),
              ERROR_SUCCESS);
    const BYTE data[] = {'s', 0, 0, 0};
    EXPECT_EQ(RegSetValueExW(victim, u"Secret", 0, REG_SZ, data, 4), ERROR_KEY_DELETED);
    DWORD size = 0;
    // Asks for the size alone, which is enough to tell whether the value exists. Had the new key
    // taken over the deleted one's id, the write through victim would have landed here.
    EXPECT_EQ(RegQueryValueExW(other, u"Secret", nullptr, nullptr, nullptr, &size),
              ERROR_FILE_NOT_FOUND);
    RegCloseKey(victim);
    RegCloseKey(other);
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"Software\\Other");
}

TEST_F(Registry, EnumerationInAnyOrderGivesTheRegistrysOrder)
{
    HKEY key;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Listing", 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    // Stored in an order that is neither the sorted one nor its reverse, so that listing in order
    // of insertion would fail.
    const char16_t *names[] = {u"b", u"A", u"_x", u"1", u"ab"};
    const BYTE data[] = {0, 0};
    for (const char16_t *name : names)
        ASSERT_EQ(RegSetValueExW(key, name, 0, REG_SZ, data, 2), ERROR_SUCCESS);
    // Names compare by their lower-case folding: "1" is 0x31, "_" is 0x5F and "a" is 0x61. Folding
    // to upper case would put "_x" last, since "A" is 0x41 and "B" is 0x42.
    const std::u16string sorted[] = {u"1", u"_x", u"A", u"ab", u"b"}; // folded: "_" < "a"
    // In order (each call goes on from the last), backwards, and jumping about.
    const DWORD orders[][7] = {{0, 1, 2, 3, 4, 5, 5}, {4, 3, 2, 1, 0, 4, 5}, {2, 0, 1, 3, 1, 2, 4}};
    // All three orders run on the same handle, so whatever position it remembers carries over: the
    // second order begins right after the end was reached. Index 5, asked for twice in the first
    // order, has to report the end both times.
    for (const auto &order : orders) {
        for (DWORD index : order) {
            SCOPED_TRACE(index);
            WCHAR name[16];
            DWORD chars = 16;
            LONG error =
                RegEnumValueW(key, index, name, &chars, nullptr, nullptr, nullptr, nullptr);
            if (index >= 5) {
                EXPECT_EQ(error, ERROR_NO_MORE_ITEMS);
            } else {
                ASSERT_EQ(error, ERROR_SUCCESS);
                EXPECT_EQ(std::u16string(name, chars), sorted[index]);
            }
        }
    }
    RegCloseKey(key);
    RegDeleteTreeW(HKEY_CURRENT_USER, u"Software\\Listing");
}

// A VFS over SQLite's own that fails a chosen call on files whose name contains a chosen text,
// as a full disk or a failing device would.
struct Fault {
    // Borrowed, not copied: the text has to outlive the fault, as the tests' literals do. It is
    // looked for anywhere in the path, so ".new-" picks the temporary store and "-wal" the log.
    const char *file_part = nullptr; // no fault while null
    bool on_write = false, on_sync = false;
} fault;

// Null until InstallFaultyVfs has run, which is also how that function knows it has nothing left
// to do. SQLite keeps the pointer to the registered faulty_vfs, and open files point to
// faulty_methods, so both have to live as long as the process.
sqlite3_vfs *real_vfs;
sqlite3_vfs faulty_vfs;
const sqlite3_io_methods *real_methods;
sqlite3_io_methods faulty_methods;

// The layout of the memory SQLite sets aside for one open file: this struct, then the real VFS's
// own file object. SQLite sees only a sqlite3_file pointer to the start, so base has to stay the
// first member for the casts to hold.
struct FaultyFile {
    sqlite3_file base;
    std::string name;
    sqlite3_file *real; // follows this struct
};

// Tells whether an open file is the chosen one. Which of its calls then fails is for the caller to
// check through on_write or on_sync.
bool Faults(sqlite3_file *file)
{
    FaultyFile *f = (FaultyFile *)file;
    return fault.file_part && f->name.find(fault.file_part) != std::string::npos;
}

sqlite3_file *Real(sqlite3_file *file)
{
    return ((FaultyFile *)file)->real;
}

// Every method passes the call on to SQLite's own; writes and flushes fail when told to.
void WrapMethods(const sqlite3_io_methods *methods)
{
    real_methods = methods;
    // The copy brings along iVersion, which tells SQLite how many of the later slots it may use.
    // The slots are then replaced, because the real methods expect their own file object and not
    // the FaultyFile that SQLite passes in.
    faulty_methods = *real_methods;
    // SQLite frees the memory without knowing of the C++ string inside, so the destructor is
    // called by hand. This is the counterpart of the placement new in FaultyOpen.
    faulty_methods.xClose = [](sqlite3_file *file) {
        int closed = Real(file)->pMethods->xClose(Real(file));
        ((FaultyFile *)file)->name.~basic_string();
        return closed;
    };
    // A chosen write fails before it reaches the real file, so none of its bytes get there.
    faulty_methods.xWrite = [](sqlite3_file *file, const void *data, int amount, sqlite3_int64 at) {
        if (fault.on_write && Faults(file)) return SQLITE_IOERR_WRITE;
        return Real(file)->pMethods->xWrite(Real(file), data, amount, at);
    };
    // Here the bytes written earlier are already in the file and only the flush is refused, so
    // what was written may still be found later.
    faulty_methods.xSync = [](sqlite3_file *file, int flags) {
        if (fault.on_sync && Faults(file)) return SQLITE_IOERR_FSYNC;
        return Real(file)->pMethods->xSync(Real(file), flags);
    };
    faulty_methods.xRead = [](sqlite3_file *file, void *data, int amount, sqlite3_int64 at) {
        return Real(file)->pMethods->xRead(Real(file), data, amount, at);
    };
    faulty_methods.xTruncate = [](sqlite3_file *file, sqlite3_int64 size) {
        return Real(file)->pMethods->xTruncate(Real(file), size);
    };
    faulty_methods.xFileSize = [](sqlite3_file *file, sqlite3_int64 *size) {
        return Real(file)->pMethods->xFileSize(Real(file), size);
    };
    faulty_methods.xLock = [](sqlite3_file *file, int lock) {
        return Real(file)->pMethods->xLock(Real(file), lock);
    };
    faulty_methods.xUnlock = [](sqlite3_file *file, int lock) {
        return Real(file)->pMethods->xUnlock(Real(file), lock);
    };
    faulty_methods.xCheckReservedLock = [](sqlite3_file *file, int *out) {
        return Real(file)->pMethods->xCheckReservedLock(Real(file), out);
    };
    faulty_methods.xFileControl = [](sqlite3_file *file, int op, void *arg) {
        return Real(file)->pMethods->xFileControl(Real(file), op, arg);
    };
    faulty_methods.xSectorSize = [](sqlite3_file *file) {
        return Real(file)->pMethods->xSectorSize(Real(file));
    };
    faulty_methods.xDeviceCharacteristics = [](sqlite3_file *file) {
        return Real(file)->pMethods->xDeviceCharacteristics(Real(file));
    };
    faulty_methods.xShmMap = [](sqlite3_file *file, int page, int size, int extend,
                                void volatile **out) {
        return Real(file)->pMethods->xShmMap(Real(file), page, size, extend, out);
    };
    faulty_methods.xShmLock = [](sqlite3_file *file, int offset, int n, int flags) {
        return Real(file)->pMethods->xShmLock(Real(file), offset, n, flags);
    };
    faulty_methods.xShmBarrier = [](sqlite3_file *file) {
        Real(file)->pMethods->xShmBarrier(Real(file));
    };
    faulty_methods.xShmUnmap = [](sqlite3_file *file, int remove) {
        return Real(file)->pMethods->xShmUnmap(Real(file), remove);
    };
    faulty_methods.xFetch = [](sqlite3_file *file, sqlite3_int64 at, int amount, void **out) {
        return Real(file)->pMethods->xFetch(Real(file), at, amount, out);
    };
    faulty_methods.xUnfetch = [](sqlite3_file *file, sqlite3_int64 at, void *page) {
        return Real(file)->pMethods->xUnfetch(Real(file), at, page);
    };
}

int FaultyOpen(sqlite3_vfs *, sqlite3_filename name, sqlite3_file *file, int flags, int *out)
{
    FaultyFile *f = (FaultyFile *)file;
    // The memory comes raw from SQLite, so the string has to be constructed in place before it can
    // be used. SQLite passes a null name for a temporary file of its own; that becomes an empty
    // name, which no fault text in use here matches.
    new (&f->name) std::string(name ? name : "");
    // The real file object starts right behind this struct; szOsFile is enlarged to leave room for
    // it.
    f->real = (sqlite3_file *)(f + 1);
    // The real VFS gets its own pointer and its own file object, as if the wrapper were not there.
    int rc = real_vfs->xOpen(real_vfs, name, f->real, flags, out);
    // SQLite calls xClose on a file only if pMethods is set, even after a failed open. So pMethods
    // is set to null here, and the name is destroyed at once because no xClose will come to do it.
    if (rc != SQLITE_OK || !f->real->pMethods) {
        f->name.~basic_string();
        file->pMethods = nullptr;
        return rc;
    }
    // The table is built from the first file opened and then shared. The wrappers call through
    // each real file's own pMethods, so the first file's functions are not forced on later files.
    if (!real_methods) WrapMethods(f->real->pMethods);
    file->pMethods = &faulty_methods;
    return rc;
}

// Installs the wrapper for the rest of the process. With no fault set it just passes calls on, so
// it needs no removal after a test.
void InstallFaultyVfs()
{
    if (real_vfs) return;
    // SQLite takes the process's settings only before its first use, which this is.
    ASSERT_EQ(host::ConfigureSqlite(), SQLITE_OK);
    real_vfs = sqlite3_vfs_find(nullptr);
    faulty_vfs = *real_vfs;
    faulty_vfs.zName = "faulty";
    // SQLite sets aside this many bytes for each file, so it has to cover both the wrapper's
    // struct and the real VFS's object behind it.
    faulty_vfs.szOsFile = (int)sizeof(FaultyFile) + real_vfs->szOsFile;
    faulty_vfs.xOpen = FaultyOpen;
    // The 1 makes this the default VFS, so connections opened without naming one go through it.
    sqlite3_vfs_register(&faulty_vfs, 1);
}

// A file that cannot be read gives an empty string, the same as an empty file.
std::string ReadBytes(const std::string &path)
{
    std::ifstream file(path, std::ios::binary);
    std::stringstream bytes;
    bytes << file.rdbuf();
    return bytes.str();
}

// A warning on stderr has the journal's warning priority ("<4>", systemd's prefix) when stderr is
// the journal's stream, as JOURNAL_STREAM names it, and is plain text anywhere else.
TEST(Warnings, HaveTheirPriorityInTheJournalAlone)
{
    char path[] = "/tmp/warn-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    const std::string journal =
        std::to_string((unsigned long long)st.st_dev) + ":" + std::to_string(st.st_ino);
    const struct {
        const char *stream; // JOURNAL_STREAM, or null
        bool journal;
    } cases[] = {{nullptr, false}, {"1:2", false}, {journal.c_str(), true}};
    fflush(stderr);
    int saved = dup(2);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.stream ? c.stream : "no JOURNAL_STREAM");
        ASSERT_EQ(ftruncate(fd, 0), 0);
        ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
        dup2(fd, 2);
        if (c.stream)
            setenv("JOURNAL_STREAM", c.stream, 1);
        else
            unsetenv("JOURNAL_STREAM");
        host::Warn("the copy is behind");
        fflush(stderr);
        dup2(saved, 2);
        std::string line = std::string(c.journal ? "<4>" : "") + program_invocation_short_name +
                           ": warning: the copy is behind\n";
        EXPECT_EQ(ReadBytes(path), line);
    }
    unsetenv("JOURNAL_STREAM");
    close(saved);
    close(fd);
    unlink(path);
}

// Names that begin with a dot are left out, "." and ".." among them, and a folder that cannot be
// opened gives an empty list. A check for no entries therefore also holds when the folder was
// never made.
std::vector<std::string> Entries(const std::string &folder)
{
    std::vector<std::string> names;
    if (DIR *dir = opendir(folder.c_str())) {
        while (struct dirent *entry = readdir(dir))
            if (entry->d_name[0] != '.') names.push_back(entry->d_name);
        closedir(dir);
    }
    return names;
}

// A failure while the store is made, at a write or a flush of the new file, leaves no store and
// no temporary file, and the next run makes a working store.
TEST_F(Registry, AFailedCreationLeavesNothingBehind)
{
    InstallFaultyVfs();
    std::string saved = getenv("HOSTREG_PATH");
    char folder[] = "/tmp/creation-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    std::string path = std::string(folder) + "/reg.db";
    setenv("HOSTREG_PATH", path.c_str(), 1);
    const struct {
        const char *what;
        bool on_write, on_sync;
    } cases[] = {{"a write fails", true, false}, {"a flush fails", false, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Without this, a store opened earlier would go on being used and the new path would never
        // be looked at.
        host::CloseStores();
        fault = {".new-", c.on_write, c.on_sync};
        HKEY key;
        EXPECT_NE(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software", 0, KEY_READ, &key), ERROR_SUCCESS);
        ASSERT_NE(GetLastErrorDetail(), nullptr);
        EXPECT_NE(std::string(GetLastErrorDetail()).find(path), std::string::npos)
            << GetLastErrorDetail();
        EXPECT_EQ(Entries(folder), std::vector<std::string>{});
        fault = {};
        // The same call as the failed one, now without the fault: it has to succeed with no
        // cleaning up in between.
        ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software", 0, KEY_READ, &key), ERROR_SUCCESS);
        RegCloseKey(key);
        host::CloseStores();
        // Removes the store just made together with its side files, so that the next case starts
        // again from a folder without a store.
        for (const std::string &name : Entries(folder))
            unlink((std::string(folder) + "/" + name).c_str());
    }
    rmdir(folder);
    setenv("HOSTREG_PATH", saved.c_str(), 1);
}

// A batch over both stores commits them one after the other: when a commit's write fails, the
// caller learns which root's changes were kept, and the failed store keeps nothing of the batch.
TEST_F(Registry, ABatchSaysWhichStoreCommittedBeforeAFailure)
{
    if (geteuid() != 0) GTEST_SKIP() << "only root makes the machine store";
    InstallFaultyVfs();
    host::CloseStores();
    std::string saved = getenv("HOSTREG_PATH");
    // With this variable unset the two roots lie in separate files, placed by the two variables
    // set below, which is what lets one commit fail without the other.
    unsetenv("HOSTREG_PATH");
    setenv("HOSTREG_MACHINE_PATH", (suite_folder + "/machine/machine.db").c_str(), 1);
    setenv("XDG_STATE_HOME", (suite_folder + "/user").c_str(), 1);
    // The machine store commits first. If the user's store then fails, the machine's changes are
    // already kept and its root is reported; if the machine store fails, nothing has been kept and
    // the answer is null. It is null after full success too, so the error code has to be read
    // first.
    const struct {
        const char *what, *failing;
        LONG error;
        HKEY committed;
    } cases[] = {
        {"both commit", nullptr, ERROR_SUCCESS, nullptr},
        {"the user's store fails", "/user/", ERROR_REGISTRY_IO_FAILED, HKEY_LOCAL_MACHINE},
        {"the machine store fails first", "/machine/", ERROR_REGISTRY_IO_FAILED, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(HostBeginChanges(), ERROR_SUCCESS);
        HKEY machine, user;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Batch", 0, nullptr, 0,
                                  KEY_ALL_ACCESS, nullptr, &machine, nullptr),
                  ERROR_SUCCESS);
        ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Batch", 0, nullptr, 0,
                                  KEY_ALL_ACCESS, nullptr, &user, nullptr),
                  ERROR_SUCCESS);
        RegCloseKey(machine);
        RegCloseKey(user);
        // Set only after both keys have been written into the open batch, so that the write that
        // fails belongs to the commit and not to opening a store or making a key.
        fault = {c.failing, c.failing != nullptr, false};
        HKEY committed = HKEY_CURRENT_USER; // anything but the answer
        EXPECT_EQ(HostCommitChanges(&committed), c.error);
        fault = {};
        EXPECT_EQ(committed, c.committed);
        // A failed commit does not end the batch by itself as far as the caller is concerned; the
        // rollback drops what is left before the stores are opened again.
        if (c.error != ERROR_SUCCESS) HostRollbackChanges();
        // A fresh look at both stores, as the next run would have.
        host::CloseStores();
        HKEY key;
        // The machine's key is there in two cases: when its root was reported as committed, and
        // when nothing failed. In the second the reported root is null, hence the separate test of
        // failing.
        EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Batch", 0, KEY_READ, &key),
                  c.committed == HKEY_LOCAL_MACHINE || !c.failing ? ERROR_SUCCESS
                                                                  : ERROR_FILE_NOT_FOUND);
        EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Batch", 0, KEY_READ, &key),
                  c.failing ? ERROR_FILE_NOT_FOUND : ERROR_SUCCESS);
        // Takes the key away so that the next row begins without it. The results are not checked,
        // because the key may not be there.
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"Software\\Batch");
        RegDeleteTreeW(HKEY_CURRENT_USER, u"Software\\Batch");
        host::CloseStores();
    }
    unsetenv("HOSTREG_MACHINE_PATH");
    unsetenv("XDG_STATE_HOME");
    setenv("HOSTREG_PATH", saved.c_str(), 1);
}

// The log may replay a commit whose flush failed: the error must not claim nothing was written.
TEST_F(Registry, ACommitWhoseFlushFailsSaysTheOutcomeIsUnknown)
{
    InstallFaultyVfs();
    host::CloseStores();
    HKEY key;
    // The key is made before the fault is set, so that the store and its log are already in use
    // and the write below fails at its own commit.
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Flush", 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const BYTE data[] = {'x', 0};
    // Writes to the log still pass and only its flush fails: the commit's bytes are in the file,
    // but nothing vouches that they will last.
    fault = {"-wal", false, true};
    EXPECT_EQ(RegSetValueExW(key, u"v", 0, REG_SZ, data, 2), ERROR_REGISTRY_IO_FAILED);
    fault = {};
    ASSERT_NE(GetLastErrorDetail(), nullptr);
    EXPECT_NE(std::string(GetLastErrorDetail()).find("may or may not"), std::string::npos)
        << GetLastErrorDetail();
    // The fault gives no errno: no "(Success)" after the reason.
    EXPECT_EQ(std::string(GetLastErrorDetail()).find("Success"), std::string::npos)
        << GetLastErrorDetail();
    // The same handle works again once flushes do, without the store being reopened.
    EXPECT_EQ(RegSetValueExW(key, u"v", 0, REG_SZ, data, 2), ERROR_SUCCESS);
    RegCloseKey(key);
    host::CloseStores();
}

// The host layer's own system calls, faulted in-process through its table: one chosen call on
// a path that contains a chosen text fails with an errno, or shows the file with another owner,
// mode or type, as another user or a failing disk would. The `skip` first such calls pass.
struct CallFault {
    // With call empty, as in a default CallFault, no wrapper's name matches, so assigning
    // CallFault() turns all faults off. path_part is looked for anywhere in the path.
    std::string call, path_part;
    int skip = 0;
    int error = 0;            // the call fails with this errno
    bool other_owner = false; // or the file is seen owned by user 12345
    mode_t add_mode = 0;      // or with these mode bits as well
    mode_t type = 0;          // or as this type of file (made up if there is none)
} call_fault;

host::SystemCalls real_calls = host::system_calls;

// A clock that runs a second ahead at each look (clock_looks counts them), for what the host
// layer times: the queue's waits, the reader's deadline.
uint64_t clock_looks;
int RunningClock(clockid_t clock, timespec *now)
{
    int rc = real_calls.clock_gettime(clock, now);
    now->tv_sec += (time_t)++clock_looks;
    return rc;
}
std::map<int, std::string> fd_paths;

// Asking uses up one skip when call and path both match, so a wrapper asks exactly once for each
// call.
bool Hits(const char *call, const std::string &path)
{
    if (call_fault.call != call || path.find(call_fault.path_part) == std::string::npos)
        return false;
    // With skip 1 the first match compares 1 <= 0 and passes, leaving 0; the second compares 0 <=
    // 0 and is hit. The count then goes below zero, so later matches are hit too, until the fault
    // is cleared.
    return call_fault.skip-- <= 0;
}

// What a faulted stat-like call returns, from the real call's result rc.
int Altered(int rc, struct stat *st)
{
    // An errno wins over the other changes: the result is a plain failure, whatever the real call
    // returned.
    if (call_fault.error) {
        errno = call_fault.error;
        return -1;
    }
    if (call_fault.type) {
        // If the file does not exist, a record is made up that belongs to the caller with mode
        // 0600, so that its type is what gets it refused and not its owner or mode.
        if (rc != 0) {
            memset(st, 0, sizeof *st);
            st->st_uid = real_calls.geteuid();
            st->st_mode = 0600;
        }
        // Only the bits of the file type are exchanged: a regular file with mode 0600 becomes,
        // say, a FIFO with mode 0600.
        st->st_mode = (st->st_mode & ~S_IFMT) | call_fault.type;
        rc = 0;
    }
    st->st_mode |= call_fault.add_mode;
    if (call_fault.other_owner) st->st_uid = 12345;
    return rc;
}

// The real call is made first, so that a fault changes one property of the true record and leaves
// the rest as it is.
int FaultyStat(const char *path, struct stat *st)
{
    int rc = real_calls.stat(path, st);
    return Hits("stat", path) ? Altered(rc, st) : rc;
}

int FaultyLstat(const char *path, struct stat *st)
{
    int rc = real_calls.lstat(path, st);
    return Hits("lstat", path) ? Altered(rc, st) : rc;
}

int FaultyFstat(int fd, struct stat *st)
{
    int rc = real_calls.fstat(fd, st);
    return Hits("fstat", fd_paths[fd]) ? Altered(rc, st) : rc;
}

int Failed()
{
    errno = call_fault.error;
    return -1;
}

// An overload of the VFS function of the same name; assigning it to a table entry picks the one of
// matching type. A hit returns before the real open, so no file is created or truncated.
int FaultyOpen(const char *path, int flags, mode_t mode)
{
    if (Hits("open", path)) return Failed();
    int fd = real_calls.open(path, flags, mode);
    if (fd >= 0) fd_paths[fd] = path;
    return fd;
}

int FaultyMkstemp(char *name)
{
    if (Hits("mkstemp", name)) return Failed();
    int fd = real_calls.mkstemp(name);
    // Noted after the real call, which has by then replaced the template's X characters with the
    // name the file really has.
    if (fd >= 0) fd_paths[fd] = name;
    return fd;
}

void InstallFaultyCalls()
{
    host::system_calls.stat = FaultyStat;
    host::system_calls.lstat = FaultyLstat;
    host::system_calls.fstat = FaultyFstat;
    host::system_calls.open = FaultyOpen;
    host::system_calls.mkstemp = FaultyMkstemp;
    // The path goes before the descriptor is closed: its number may be given to another file next,
    // which must not be judged by the old path.
    host::system_calls.close = [](int fd) {
        fd_paths.erase(fd);
        return real_calls.close(fd);
    };
    host::system_calls.pread = [](int fd, void *buffer, size_t size, off_t at) -> ssize_t {
        return Hits("pread", fd_paths[fd]) ? Failed() : real_calls.pread(fd, buffer, size, at);
    };
    host::system_calls.fsync = [](int fd) {
        return Hits("fsync", fd_paths[fd]) ? Failed() : real_calls.fsync(fd);
    };
    host::system_calls.fdatasync = [](int fd) {
        return Hits("fdatasync", fd_paths[fd]) ? Failed() : real_calls.fdatasync(fd);
    };
    host::system_calls.fchmod = [](int fd, mode_t mode) {
        return Hits("fchmod", fd_paths[fd]) ? Failed() : real_calls.fchmod(fd, mode);
    };
    host::system_calls.mkdir = [](const char *path, mode_t mode) {
        return Hits("mkdir", path) ? Failed() : real_calls.mkdir(path, mode);
    };
    host::system_calls.chmod = [](const char *path, mode_t mode) {
        return Hits("chmod", path) ? Failed() : real_calls.chmod(path, mode);
    };
    // Matched against the new name, not the temporary one, since the new name is the one the store
    // is to get.
    host::system_calls.link = [](const char *from, const char *to) {
        return Hits("link", to) ? Failed() : real_calls.link(from, to);
    };
    host::system_calls.lock = [](int fd, int command, struct flock *lock) {
        return Hits("lock", fd_paths[fd]) ? Failed() : real_calls.lock(fd, command, lock);
    };
    host::system_calls.unlink = [](const char *path) {
        return Hits("unlink", path) ? Failed() : real_calls.unlink(path);
    };
    // This call has no path, so it is matched by name alone and skip does not count. While chosen,
    // it reports user 1000 each time.
    host::system_calls.geteuid = []() -> uid_t {
        return call_fault.call == "geteuid" ? 1000 : real_calls.geteuid();
    };
}

// Each test starts from a folder of its own and the system's calls, and leaves them so.
class HostCalls : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        char made[] = "/tmp/calls-XXXXXX";
        ASSERT_NE(mkdtemp(made), nullptr);
        folder = made;
        // In a folder that does not exist yet, so that making the store includes making its
        // folder.
        store = folder + "/sub/reg.db";
        saved = getenv("HOSTREG_PATH") ? getenv("HOSTREG_PATH") : "";
        setenv("HOSTREG_PATH", store.c_str(), 1);
        // A store left open by an earlier test is closed through the system's calls, before the
        // wrappers take over.
        host::CloseStores();
        InstallFaultyCalls();
    }

    void TearDown() override
    {
        host::system_calls = real_calls;
        call_fault = CallFault();
        host::CloseStores();
        host::ForgetUserTrees();
        setenv("HOSTREG_PATH", saved.c_str(), 1);
        int removed = system(("rm -rf '" + folder + "'").c_str());
        (void)removed;
    }

    // Opens HKCU\Software afresh, as a new run would; its error, with the detail recorded.
    LONG OpenSoftware(std::string *detail)
    {
        host::CloseStores();
        HKEY key;
        // Although it asks only for reading, this makes the store when there is none, which is how
        // the tests below bring about a creation.
        LONG error = RegOpenKeyExW(HKEY_CURRENT_USER, u"Software", 0, KEY_READ, &key);
        if (error == ERROR_SUCCESS) RegCloseKey(key);
        *detail = GetLastErrorDetail() ? GetLastErrorDetail() : "";
        return error;
    }

    std::string folder, store, saved;
};

// A creation that fails at any step names the file and the call, and leaves no temporary file;
// before the link it leaves no store either, and the next run makes a working one.
TEST_F(HostCalls, ACreationThatFailsAtAnyCallLeavesNothingBroken)
{
    // store_left marks the steps after the link, where the store already has its final name. The
    // last row skips one match because "/sub" is also part of the temporary store's path: that
    // file's flush comes first and passes, and the folder's own flush is the one that fails.
    const struct {
        const char *call, *part;
        int skip, error;
        LONG code;
        const char *detail;
        bool store_left;
    } cases[] = {
        {"mkdir", "/sub", 0, EACCES, ERROR_ACCESS_DENIED, "/sub: mkdir: Permission denied", false},
        {"chmod", "/sub", 0, EPERM, ERROR_ACCESS_DENIED, "/sub: chmod: Operation not permitted",
         false},
        // The new folder's name flushed into its parent, the first flush of all.
        {"fsync", "/calls-", 0, EIO, ERROR_IO_DEVICE, ": fsync: Input/output error", false},
        {"mkstemp", ".new-", 0, ENOSPC, ERROR_DISK_FULL, ": create: No space left on device",
         false},
        {"lock", ".new-", 0, ENOLCK, ERROR_LOCK_FAILED, ": lock: No locks available", false},
        {"fchmod", ".new-", 0, EIO, ERROR_IO_DEVICE, ": chmod: Input/output error", false},
        {"fsync", ".new-", 0, EIO, ERROR_IO_DEVICE, ": fsync: Input/output error", false},
        {"link", "reg.db", 0, EXDEV, ERROR_NOT_READY, "reg.db: link: Invalid cross-device link",
         false},
        // After the link: the whole store is in place, and its temporary name is removed by
        // the next run.
        {"unlink", ".new-", 0, EIO, ERROR_IO_DEVICE, ".new-", true},
        {"fsync", "/sub", 1, EIO, ERROR_IO_DEVICE, "/sub: fsync: Input/output error", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.call) + " " + c.detail);
        call_fault = CallFault();
        call_fault.call = c.call;
        call_fault.path_part = c.part;
        call_fault.skip = c.skip;
        call_fault.error = c.error;
        std::string detail;
        EXPECT_EQ(OpenSoftware(&detail), c.code);
        EXPECT_NE(detail.find(folder), std::string::npos) << detail;
        EXPECT_NE(detail.find(c.detail), std::string::npos) << detail;
        // Where the folder itself could not be made, the list is empty as well, so the check holds
        // for that row too.
        if (!c.store_left) {
            EXPECT_EQ(Entries(folder + "/sub"), std::vector<std::string>{});
        }
        call_fault = CallFault();
        // The same open without a fault. After the failed unlink this run also has to clear away
        // the temporary name that was left, which the loop below checks.
        EXPECT_EQ(OpenSoftware(&detail), ERROR_SUCCESS) << detail;
        for (const std::string &name : Entries(folder + "/sub"))
            EXPECT_EQ(name.find(".new-"), std::string::npos)
                << "the next run did not remove " << name;
        // Closed and removed with its folder, because a store already in place would leave the
        // next row no creation to fail.
        host::CloseStores();
        int removed = system(("rm -rf '" + folder + "/sub'").c_str());
        (void)removed;
    }
}

// A new store whose file, read back, says it is not in WAL mode (its header's two mode bytes,
// here read as a rollback journal's) is not linked into place: nothing is left.
TEST_F(HostCalls, ACreationWhoseFileIsNotInWalModeLeavesNothing)
{
    host::system_calls.pread = [](int fd, void *buffer, size_t size, off_t at) -> ssize_t {
        if (fd_paths[fd].find(".new-") == std::string::npos || at != 18 || size != 2)
            return real_calls.pread(fd, buffer, size, at);
        memset(buffer, 1, 2); // the modes of a rollback journal
        return 2;
    };
    std::string detail;
    EXPECT_EQ(OpenSoftware(&detail), ERROR_CANTWRITE);
    EXPECT_NE(detail.find("its switch to WAL did not happen"), std::string::npos) << detail;
    EXPECT_EQ(Entries(folder + "/sub"), std::vector<std::string>{});
}

// A writer behind one that holds the queue without moving waits on the lock, and gives up, naming
// the store, once its timeout has gone by on the queue's clock and not before: here the clock
// runs a second at each look, and each wait ends at once as the queue's alarm would end it.
TEST_F(HostCalls, AWriterWaitsItsTimeOnTheQueueThenGivesUp)
{
    std::string detail;
    ASSERT_EQ(OpenSoftware(&detail), ERROR_SUCCESS) << detail; // the store, to queue for
    host::CloseStores();
    int holder = open((store + "-lock").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(holder, 0);
    struct flock first = host::OneByte(F_WRLCK, 0); // as a writer drawing its ticket
    ASSERT_EQ(fcntl(holder, F_OFD_SETLK, &first), 0);
    static int waits;
    waits = 0;
    clock_looks = 0;
    host::system_calls.clock_gettime = RunningClock;
    host::system_calls.setitimer = [](int, const itimerval *, itimerval *) { return 0; };
    host::system_calls.lock = [](int fd, int command, struct flock *lock) {
        if (command != F_OFD_SETLKW) return real_calls.lock(fd, command, lock);
        waits++;
        errno = EINTR; // the alarm rang
        return -1;
    };
    host::WritersQueue queue;
    EXPECT_EQ(host::JoinWritersQueue(store, &queue, 5000), ERROR_BUSY);
    ASSERT_NE(GetLastErrorDetail(), nullptr);
    EXPECT_NE(std::string(GetLastErrorDetail())
                  .find(store + ": another writer has held it for 5 seconds"),
              std::string::npos)
        << GetLastErrorDetail();
    EXPECT_GE(clock_looks, 5u) << "gave up before its time";
    EXPECT_GE(waits, 4) << "gave up without waiting on the lock";
    host::system_calls = real_calls;
    if (queue.fd >= 0) close(queue.fd);
    close(holder);
}

// A writer that gives up waiting frees its place: the writer behind it gets its turn as soon as
// the one before them both ends, as if the one that gave up had never come. Three writers of the
// store's queue: another process in its turn until told to end it, and two of this process.
TEST_F(HostCalls, AWriterThatGivesUpLeavesNoPlaceBehind)
{
    std::string detail;
    ASSERT_EQ(OpenSoftware(&detail), ERROR_SUCCESS) << detail; // the store, to queue for
    host::CloseStores();
    int held[2], go[2];
    ASSERT_EQ(pipe(held), 0);
    ASSERT_EQ(pipe(go), 0);
    pid_t first = fork();
    if (first == 0) {
        host::WritersQueue queue;
        char byte = host::JoinWritersQueue(store, &queue, 5000) == ERROR_SUCCESS ? 'y' : 'n';
        if (write(held[1], &byte, 1) != 1 || read(go[0], &byte, 1) != 1) _exit(1);
        host::LeaveWritersQueue(&queue);
        _exit(0);
    }
    char byte = 0;
    ASSERT_EQ(read(held[0], &byte, 1), 1);
    ASSERT_EQ(byte, 'y');
    host::WritersQueue gives_up, behind;
    EXPECT_EQ(host::JoinWritersQueue(store, &gives_up, 100), ERROR_BUSY);
    EXPECT_EQ(write(go[1], "g", 1), 1);
    EXPECT_EQ(host::JoinWritersQueue(store, &behind, 30000), ERROR_SUCCESS)
        << (GetLastErrorDetail() ? GetLastErrorDetail() : "");
    host::LeaveWritersQueue(&behind);
    close(gives_up.fd);
    close(behind.fd);
    int status = 0;
    waitpid(first, &status, 0);
    EXPECT_EQ(status, 0);
}

// A reader pins the machine store's current copy, then SQLite opens it by its name: when root
// switches the copies between the two, the reader sees it and opens again, so that the copy it
// reads is the one it pinned, which root never changes under it.
TEST_F(HostCalls, AReaderReadsTheCopyItPinnedWhateverSwitchComesBetween)
{
    if (geteuid() != 0) GTEST_SKIP() << "only root makes the machine store";
    unsetenv("HOSTREG_PATH");
    static std::string machine;
    machine = folder + "/lib/machine.db";
    setenv("HOSTREG_MACHINE_PATH", machine.c_str(), 1);
    setenv("XDG_STATE_HOME", (folder + "/state").c_str(), 1);
    HKEY key;
    for (const char16_t *data : {u"1", u"2"}) { // both copies made, at two commits
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Pin", 0, nullptr, 0,
                                  KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        ASSERT_EQ(RegSetValueExW(key, u"V", 0, REG_SZ, (const BYTE *)data, 4), ERROR_SUCCESS);
        RegCloseKey(key);
    }
    host::CloseStores();
    // As a user, whose reads go to the copy; root switches the copies right after the reader's
    // pin has been checked, before SQLite opens the copy by its name.
    static bool armed, switched;
    armed = switched = false;
    host::system_calls.geteuid = [] { return (uid_t)1000; };
    host::system_calls.lock = [](int fd, int command, struct flock *lock) {
        if (!switched && lock->l_type == F_RDLCK && fd_paths[fd] == machine + "-published")
            armed = true;
        return real_calls.lock(fd, command, lock);
    };
    host::system_calls.lstat = [](const char *path, struct stat *st) {
        int rc = real_calls.lstat(path, st);
        if (armed && path == machine + "-published") {
            armed = false;
            switched = true;
            struct stat one;
            std::string other = machine + "-published-" +
                                (real_calls.stat((machine + "-published-1").c_str(), &one) == 0 &&
                                         one.st_ino == st->st_ino
                                     ? "2"
                                     : "1");
            real_calls.link(other.c_str(), (machine + ".switch").c_str());
            real_calls.rename((machine + ".switch").c_str(), path);
        }
        return rc;
    };
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Pin", 0, KEY_READ, &key), ERROR_SUCCESS)
        << (GetLastErrorDetail() ? GetLastErrorDetail() : "");
    EXPECT_TRUE(switched);
    // The pin, a read lock of this process's, is on the copy that the name now gives.
    int fd = open((machine + "-published").c_str(), O_RDONLY);
    struct flock probe = host::OneByte(F_WRLCK, 0);
    ASSERT_EQ(fcntl(fd, F_OFD_GETLK, &probe), 0);
    EXPECT_EQ(probe.l_type, F_RDLCK) << "the copy read is not the one pinned";
    close(fd);
    RegCloseKey(key);
    host::CloseStores();
    unsetenv("HOSTREG_MACHINE_PATH");
    unsetenv("XDG_STATE_HOME");
}

// A folder above the store that becomes a symbolic link after the store's path was resolved
// (between the resolution and the walk that checks each folder) is refused, not followed, even
// to a place that would pass.
TEST_F(HostCalls, AFolderThatBecomesALinkDuringTheWalkIsRefused)
{
    static std::string above;
    above = folder + "/above";
    setenv("HOSTREG_PATH", (above + "/sub/reg.db").c_str(), 1);
    std::string detail;
    ASSERT_EQ(OpenSoftware(&detail), ERROR_SUCCESS) << detail;
    host::system_calls.openat = [](int at, const char *name, int flags, mode_t mode) {
        // Once: the folder renamed, and a link to it made where it was.
        if (strcmp(name, "above") == 0 &&
            real_calls.rename(above.c_str(), (above + ".real").c_str()) == 0 &&
            symlink((above + ".real").c_str(), above.c_str()) != 0)
            return -1;
        return real_calls.openat(at, name, flags, mode);
    };
    EXPECT_EQ(OpenSoftware(&detail), ERROR_ACCESS_DENIED);
    EXPECT_NE(detail.find(above + ": a folder above the store is a symbolic link"),
              std::string::npos)
        << detail;
}

// A downgrade's step back to layout 2: the table publication goes and the version says 2, every
// key and value stays, in one transaction; a store already at 2 is left as it is, and one of a
// later layout than this release's is refused unchanged. This release reads the result, and its
// first write upgrades it again.
TEST_F(HostCalls, AStoreGoesBackToLayoutTwoWholeForADowngrade)
{
    HKEY key;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\D", 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(key, u"V", 0, REG_SZ, (const BYTE *)u"kept", 10), ERROR_SUCCESS);
    RegCloseKey(key);
    host::CloseStores();
    auto query = [&](const char *sql) {
        sqlite3 *db = nullptr;
        std::string got = "cannot open";
        if (sqlite3_open_v2(store.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
            sqlite3_stmt *read = nullptr;
            got = sqlite3_prepare_v2(db, sql, -1, &read, nullptr) == SQLITE_OK &&
                          sqlite3_step(read) == SQLITE_ROW
                      ? std::to_string(sqlite3_column_int64(read, 0))
                      : sqlite3_errmsg(db);
            sqlite3_finalize(read);
        }
        sqlite3_close(db);
        return got;
    };
    auto downgrade = [&] {
        sqlite3 *db = nullptr;
        int rc = sqlite3_open(store.c_str(), &db);
        int version;
        if (rc == SQLITE_OK) rc = host::DowngradeLayout(db, &version);
        sqlite3_close(db);
        return rc;
    };
    const char *tables = "SELECT count(*) FROM sqlite_schema WHERE name = 'publication'";
    ASSERT_EQ(query("PRAGMA user_version"), "3");
    {
        // A damaged copy of it (a page of the tables overwritten) is left as it is.
        sqlite3 *db = nullptr;
        ASSERT_EQ(sqlite3_open(store.c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(db);
        std::string damaged = folder + "/damaged.db", bytes = ReadBytes(store);
        ASSERT_GT(bytes.size(), 3000u);
        bytes.replace(2048, 512, std::string(512, '\x5a'));
        std::ofstream(damaged, std::ios::binary) << bytes;
        ASSERT_EQ(sqlite3_open(damaged.c_str(), &db), SQLITE_OK);
        int version;
        EXPECT_NE(host::DowngradeLayout(db, &version), SQLITE_OK);
        sqlite3_close(db);
        EXPECT_EQ(ReadBytes(damaged), bytes);
    }
    for (int pass = 0; pass < 2; pass++) { // the second finds nothing to do
        SCOPED_TRACE(pass);
        EXPECT_EQ(downgrade(), SQLITE_OK);
        EXPECT_EQ(query("PRAGMA user_version"), "2");
        EXPECT_EQ(query(tables), "0");
        EXPECT_EQ(query("SELECT count(*) FROM value WHERE name = x'5600' AND "
                        "data = x'6b006500700074000000'"),
                  "1");
    }
    char16_t data[16] = {};
    DWORD size = sizeof data;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\D", 0, KEY_ALL_ACCESS, &key),
              ERROR_SUCCESS);
    EXPECT_EQ(RegQueryValueExW(key, u"V", nullptr, nullptr, (BYTE *)data, &size), ERROR_SUCCESS);
    EXPECT_EQ(std::u16string(data), u"kept");
    EXPECT_EQ(RegSetValueExW(key, u"W", 0, REG_SZ, (const BYTE *)u"x", 4), ERROR_SUCCESS);
    RegCloseKey(key);
    host::CloseStores();
    EXPECT_EQ(query("PRAGMA user_version"), "3") << "the first write upgrades it again";
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(store.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "PRAGMA user_version=9", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    EXPECT_NE(downgrade(), SQLITE_OK);
    EXPECT_EQ(query("PRAGMA user_version"), "9");
    EXPECT_EQ(query(tables), "1");
}

// A store whose switch to WAL SQLite answers with another mode (a file system without shared
// memory, here a VFS whose files have none) is not made, even when its file were to read back
// as in WAL mode.
TEST_F(HostCalls, ACreationWhoseSwitchToWalIsAnsweredOtherwiseLeavesNothing)
{
    ASSERT_EQ(host::ConfigureSqlite(), SQLITE_OK); // before the VFS below, which starts SQLite
    static sqlite3_vfs *base;
    static sqlite3_vfs without_shm;
    static sqlite3_io_methods version_1;
    base = sqlite3_vfs_find(nullptr);
    without_shm = *base;
    without_shm.zName = "without-shm";
    without_shm.xOpen = [](sqlite3_vfs *, sqlite3_filename name, sqlite3_file *file, int flags,
                           int *out) {
        int rc = base->xOpen(base, name, file, flags, out);
        if (rc == SQLITE_OK && file->pMethods) {
            version_1 = *file->pMethods;
            version_1.iVersion = 1; // no xShmMap: no WAL
            file->pMethods = &version_1;
        }
        return rc;
    };
    ASSERT_EQ(sqlite3_vfs_register(&without_shm, 1), SQLITE_OK);
    host::system_calls.pread = [](int fd, void *buffer, size_t size, off_t at) -> ssize_t {
        if (fd_paths[fd].find(".new-") == std::string::npos || at != 18 || size != 2)
            return real_calls.pread(fd, buffer, size, at);
        memset(buffer, 2, 2); // the modes of WAL, as if the switch had been made
        return 2;
    };
    std::string detail;
    LONG error = OpenSoftware(&detail);
    sqlite3_vfs_register(base, 1);
    sqlite3_vfs_unregister(&without_shm);
    EXPECT_NE(error, ERROR_SUCCESS);
    EXPECT_NE(detail.find("cannot create the store"), std::string::npos) << detail;
    EXPECT_EQ(Entries(folder + "/sub"), std::vector<std::string>{});
}

// What another user could have made or changed, and what is not a store, is refused with the
// file and the reason, and the store is left as it was.
TEST_F(HostCalls, FilesAnotherUserCouldControlAreRefusedInProcess)
{
    std::string detail;
    ASSERT_EQ(OpenSoftware(&detail), ERROR_SUCCESS) << detail;
    std::string before = ReadBytes(store);
    const struct {
        const char *what, *call, *part;
        int error;
        bool other_owner;
        mode_t add_mode, type;
        LONG code;
        const char *detail;
    } cases[] = {
        {"a folder others can write", "stat", "/sub", 0, false, S_IWOTH | S_ISVTX, 0,
         ERROR_ACCESS_DENIED, "/sub: the store's folder is writable by group or others (mode 1"},
        {"a folder of another user", "stat", "/sub", 0, true, 0, 0, ERROR_ACCESS_DENIED,
         "/sub: the store's folder is owned by user 12345, neither you nor root"},
        {"a store of another user", "fstat", "reg.db", 0, true, 0, 0, ERROR_ACCESS_DENIED,
         "reg.db: the store is owned by user 12345"},
        {"a store the group can write", "fstat", "reg.db", 0, false, S_IWGRP, 0,
         ERROR_ACCESS_DENIED, "reg.db: the store is writable by group or others (mode 0"},
        {"a store that is a FIFO", "fstat", "reg.db", 0, false, 0, S_IFIFO, ERROR_CANTOPEN,
         "reg.db: a FIFO, not a regular file"},
        {"a log that is a symbolic link", "lstat", "reg.db-wal", 0, false, 0, S_IFLNK,
         ERROR_ACCESS_DENIED, "reg.db-wal: a symbolic link, not a regular file"},
        {"an index of another user", "lstat", "reg.db-shm", 0, true, 0, S_IFREG,
         ERROR_ACCESS_DENIED, "reg.db-shm: the file is owned by user 12345"},
        {"no descriptors left", "open", "reg.db", EMFILE, false, 0, 0, ERROR_TOO_MANY_OPEN_FILES,
         "reg.db: cannot open: Too many open files"},
        {"a store that cannot be read", "pread", "reg.db", EIO, false, 0, 0, ERROR_IO_DEVICE,
         "reg.db: cannot read: Input/output error"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        call_fault = CallFault();
        call_fault.call = c.call;
        call_fault.path_part = c.part;
        call_fault.error = c.error;
        call_fault.other_owner = c.other_owner;
        call_fault.add_mode = c.add_mode;
        call_fault.type = c.type;
        EXPECT_EQ(OpenSoftware(&detail), c.code);
        EXPECT_NE(detail.find(folder), std::string::npos) << detail;
        EXPECT_NE(detail.find(c.detail), std::string::npos) << detail;
        call_fault = CallFault();
        EXPECT_EQ(ReadBytes(store), before);
    }
    // The owner is named as well as numbered, where the passwd database knows the number.
    static passwd mallory;
    mallory = passwd();
    mallory.pw_name = const_cast<char *>("mallory");
    host::system_calls.getpwuid = [](uid_t uid) { return uid == 12345 ? &mallory : nullptr; };
    call_fault.call = "fstat";
    call_fault.path_part = "reg.db";
    call_fault.other_owner = true;
    EXPECT_EQ(OpenSoftware(&detail), ERROR_ACCESS_DENIED);
    EXPECT_NE(
        detail.find("reg.db: the store is owned by user 12345 (mallory), neither you nor root"),
        std::string::npos)
        << detail;
    call_fault = CallFault();
    host::system_calls.getpwuid = real_calls.getpwuid;
    EXPECT_EQ(OpenSoftware(&detail), ERROR_SUCCESS) << detail;
}

// A creation removes the temporary stores that killed creations left, however recent, but not
// one that a live creation holds (by a lock on its first byte) or that is only just made.
TEST_F(HostCalls, LeftoversOfKilledCreationsAreRemovedByTheNext)
{
    // Made by hand with mode 0700 because the leftovers have to lie there before the first open,
    // and a folder that others can write would be refused.
    ASSERT_EQ(mkdir((folder + "/sub").c_str(), 0700), 0);
    std::string dead = store + ".new-dead01", live = store + ".new-live01",
                young = store + ".new-young1";
    for (const std::string &file : {dead, dead + "-journal", live, young}) {
        int fd = open(file.c_str(), O_CREAT | O_WRONLY, 0600);
        ASSERT_GE(fd, 0) << file;
        close(fd);
        // All but the young one look 10 seconds old, which is enough for an unlocked leftover to
        // be taken for dead. The young one has no lock either and is spared for its age alone.
        if (file != young) {
            ASSERT_TRUE(MakeOlder(file, 10));
        }
    }
    int held = open(live.c_str(), O_RDWR);
    // A lock of this kind belongs to the open file and not to the process, so the creation run in
    // this same process meets it as it would another program's. It lasts until held is closed,
    // which is why that waits until after the open.
    ASSERT_EQ(LockByte(held, 0, F_WRLCK), 0);
    std::string detail;
    EXPECT_EQ(OpenSoftware(&detail), ERROR_SUCCESS) << detail;
    close(held);
    EXPECT_NE(access(dead.c_str(), F_OK), 0) << "a killed creation's store stays";
    EXPECT_NE(access((dead + "-journal").c_str(), F_OK), 0) << "its journal stays";
    EXPECT_EQ(access(live.c_str(), F_OK), 0) << "a live creation's store is gone";
    EXPECT_EQ(access(young.c_str(), F_OK), 0) << "a store just made is gone";
}

// A log made by the first opener, a reader too, is flushed into its folder before anything is
// read or written through it: a failed flush of the folder fails the open, naming the store.
TEST_F(HostCalls, ALogMadeByAReaderIsFlushedIntoItsFolder)
{
    std::string detail;
    ASSERT_EQ(OpenSoftware(&detail), ERROR_SUCCESS) << detail;
    host::CloseStores();
    // As after a restore: the store alone, without its log and index.
    ASSERT_EQ(unlink((store + "-wal").c_str()), 0);
    ASSERT_EQ(unlink((store + "-shm").c_str()), 0);
    // The store is already in place, so the flush that fails here is not part of making it but the
    // one that follows the making of its log.
    call_fault.call = "fsync";
    call_fault.path_part = "/sub";
    call_fault.error = EIO;
    EXPECT_EQ(OpenSoftware(&detail), ERROR_IO_DEVICE);
    EXPECT_NE(detail.find(store), std::string::npos) << detail;
    call_fault = CallFault();
    EXPECT_EQ(OpenSoftware(&detail), ERROR_SUCCESS) << detail;
}

// New stores and their folders have their modes whatever the caller's umask: the machine's
// folders readable by everyone (0755), its store root's alone (0600) and the copy everyone reads
// 0644, the user's by the user alone (0700, 0600).
TEST_F(HostCalls, NewStoresHaveTheirModesWhateverTheUmask)
{
    if (geteuid() != 0) GTEST_SKIP() << "only root makes the machine store";
    unsetenv("HOSTREG_PATH");
    // 077 would strip a folder's 0755 down to 0700, and 000 would leave bits that should not be
    // there; each mode below has to come out the same under both.
    const mode_t masks[] = {077, 000};
    for (mode_t mask : masks) {
        SCOPED_TRACE("umask " + std::to_string(mask));
        // The number is written in decimal, so 077 gives the folders m63 and u63, and 000 gives m0
        // and u0. Each mask thus starts without folders or stores.
        std::string machine = folder + "/m" + std::to_string(mask),
                    user = folder + "/u" + std::to_string(mask);
        setenv("HOSTREG_MACHINE_PATH", (machine + "/lib/hostreg/machine.db").c_str(), 1);
        setenv("XDG_STATE_HOME", (user + "/state").c_str(), 1);
        mode_t saved_mask = umask(mask);
        host::CloseStores();
        HKEY key;
        LONG made = RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Modes", 0, nullptr, 0,
                                    KEY_ALL_ACCESS, nullptr, &key, nullptr);
        if (made == ERROR_SUCCESS) RegCloseKey(key);
        LONG opened = RegOpenKeyExW(HKEY_CURRENT_USER, u"Software", 0, KEY_READ, &key);
        // The umask belongs to the whole process. It is put back before the results are asserted,
        // so that a failed assertion cannot leave it changed for later tests.
        umask(saved_mask);
        ASSERT_EQ(made, ERROR_SUCCESS);
        ASSERT_EQ(opened, ERROR_SUCCESS);
        const struct {
            std::string path;
            mode_t mode;
        } files[] = {
            {machine + "/lib", 0755},
            {machine + "/lib/hostreg", 0755},
            {machine + "/lib/hostreg/machine.db", 0600},
            {machine + "/lib/hostreg/machine.db-wal", 0600},
            {machine + "/lib/hostreg/machine.db-shm", 0600},
            {machine + "/lib/hostreg/machine.db-published", 0644},
            {user + "/state/hostreg", 0700},
            {user + "/state/hostreg/registry.db", 0600},
        };
        for (const auto &file : files) {
            struct stat st;
            ASSERT_EQ(stat(file.path.c_str(), &st), 0) << file.path;
            // The mask takes in the setuid, setgid and sticky bits too, so an extra one of those
            // would also fail.
            EXPECT_EQ(st.st_mode & 07777, file.mode) << file.path;
        }
    }
    host::CloseStores();
    unsetenv("HOSTREG_MACHINE_PATH");
    unsetenv("XDG_STATE_HOME");
}

// A writer checks the writers' lock file as it opens it: one another user could have planted is
// refused, naming it, and nothing is written.
TEST_F(HostCalls, AWritersLockFileOfAnotherUserIsRefused)
{
    std::string detail;
    ASSERT_EQ(OpenSoftware(&detail), ERROR_SUCCESS) << detail;
    host::CloseStores();
    call_fault.call = "fstat";
    // The longer name keeps the fault off the store itself, whose own owner check has to pass for
    // the writer to get as far as the lock file.
    call_fault.path_part = "reg.db-lock";
    call_fault.other_owner = true;
    HKEY key;
    EXPECT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Planted", 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_ACCESS_DENIED);
    ASSERT_NE(GetLastErrorDetail(), nullptr);
    EXPECT_NE(
        std::string(GetLastErrorDetail()).find(store + "-lock: the file is owned by user 12345"),
        std::string::npos)
        << GetLastErrorDetail();
    // With the fault gone the key is looked for and not found, which shows that the refusal came
    // before anything was written.
    call_fault = CallFault();
    EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Planted", 0, KEY_READ, &key),
              ERROR_FILE_NOT_FOUND);
}

// Only root makes the machine store: anyone else is told so, and nothing is made.
TEST_F(HostCalls, OnlyRootMakesTheMachineStore)
{
    unsetenv("HOSTREG_PATH");
    std::string machine = folder + "/lib/machine.db";
    setenv("HOSTREG_MACHINE_PATH", machine.c_str(), 1);
    // The caller appears as user 1000, so the test gives the same result when root runs it.
    call_fault.call = "geteuid";
    HKEY key;
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software", 0, KEY_READ, &key),
              ERROR_FILE_NOT_FOUND);
    ASSERT_NE(GetLastErrorDetail(), nullptr);
    EXPECT_EQ(std::string(GetLastErrorDetail()),
              machine + "-published: no copy of the machine store for users yet: root's next run "
                        "that uses HKEY_LOCAL_MACHINE publishes it");
    // Not even the folder "lib" was made on the way to the refusal.
    EXPECT_EQ(Entries(folder), std::vector<std::string>{});
    unsetenv("HOSTREG_MACHINE_PATH");
}

// HKEY_USERS in-process, through the passwd lookups of the system call table: alice is the
// caller, with a home in the test's folder, so that her tree is read by the reader in this
// process, with the defences and the strict parse that root's child and root use.
class UserTrees : public HostCalls
{
  protected:
    void SetUp() override
    {
        // The base goes first: it makes the folder that home lies in and installs the call table
        // that is changed below.
        HostCalls::SetUp();
        home = folder + "/home";
        alice_store = home + "/.local/state/hostreg/registry.db";
        entry = passwd();
        entry.pw_name = const_cast<char *>("alice");
        entry.pw_uid = geteuid();
        entry.pw_gid = getegid();
        // Points into the fixture's own string, so home must not change after this and the entry
        // is good only while the fixture lives.
        entry.pw_dir = const_cast<char *>(home.c_str());
        // Any name but alice gets a null entry, the answer for a user who does not exist; the
        // lookup of bob below relies on it.
        host::system_calls.getpwnam = [](const char *name) {
            return strcmp(name, "alice") == 0 ? &entry : (passwd *)nullptr;
        };
        // Alice's own run makes her store and value.
        setenv("HOSTREG_PATH", alice_store.c_str(), 1);
        HKEY key;
        ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\R", 0, nullptr, 0, KEY_ALL_ACCESS,
                                  nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        // Seven characters and the terminator are 8 units, so 16 bytes.
        ASSERT_EQ(RegSetValueExW(key, u"V", 0, REG_SZ, (const BYTE *)u"alice's", 16),
                  ERROR_SUCCESS);
        RegCloseKey(key);
        host::CloseStores();
        // The caller's own store is now a different file, so a value read as alice's can only come
        // from the store below her home.
        setenv("HOSTREG_PATH", store.c_str(), 1);
    }

    // Reads HKU\alice\Software\R's value V afresh: the error, and the data or the detail.
    LONG ReadAlice(std::string *got)
    {
        host::CloseStores();
        host::ForgetUserTrees();
        HKEY key;
        LONG error = RegOpenKeyExW(HKEY_USERS, u"alice\\Software\\R", 0, KEY_READ, &key);
        char16_t data[64] = {};
        DWORD size = sizeof data;
        if (error == ERROR_SUCCESS) {
            error = RegQueryValueExW(key, u"V", nullptr, nullptr, (BYTE *)data, &size);
            RegCloseKey(key);
        }
        *got = error == ERROR_SUCCESS ? host::Utf16ToUtf8(data, host::Length16(data))
                                      : (GetLastErrorDetail() ? GetLastErrorDetail() : "");
        return error;
    }

    // Reads alice's whole tree afresh, as a walk does: the error, and the detail.
    LONG ReadAliceTree(std::string *got)
    {
        host::CloseStores();
        host::ForgetUserTrees();
        HKEY key;
        LONG error = RegOpenKeyExW(HKEY_USERS, u"alice", 0, KEY_READ, &key);
        if (error == ERROR_SUCCESS) {
            error = HostReadTree(key);
            RegCloseKey(key);
        }
        *got = GetLastErrorDetail() ? GetLastErrorDetail() : "";
        return error;
    }

    // Alice's store as her own run left it (pristine, its bytes), then changed by her sql.
    void CraftAliceStore(const std::string &pristine, const char *sql)
    {
        std::ofstream(alice_store, std::ios::binary) << pristine;
        unlink((alice_store + "-wal").c_str());
        unlink((alice_store + "-shm").c_str());
        sqlite3 *db = nullptr;
        ASSERT_EQ(sqlite3_open(alice_store.c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK)
            << sqlite3_errmsg(db);
        sqlite3_close(db);
    }

    // Static so that the getpwnam lambda, which captures nothing, can reach it; SetUp fills it in
    // anew for each test.
    static passwd entry;
    std::string home, alice_store;
};

passwd UserTrees::entry;

TEST_F(UserTrees, AUsersTreeIsReadAndNothingOfItCanBeWritten)
{
    std::string got;
    ASSERT_EQ(ReadAlice(&got), ERROR_SUCCESS) << got;
    EXPECT_EQ(got, "alice's");
    HKEY key;
    // Write access is refused when the key is opened, so no handle that could change her tree ever
    // comes about.
    EXPECT_EQ(RegOpenKeyExW(HKEY_USERS, u"alice\\Software\\R", 0, KEY_SET_VALUE, &key),
              ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegOpenKeyExW(HKEY_USERS, u"bob\\Software", 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
}

// HKEY_USERS is enumerated from whichever index comes first, as any key is: alice and carol, each
// with a store, listed in order.
TEST_F(UserTrees, TheUsersAreEnumeratedFromAnyIndex)
{
    // Static for the lambdas below, which capture nothing. It is assigned separately because a
    // static's initializer runs only once, while the folder changes with each fixture.
    static std::string carol_home;
    carol_home = folder + "/carol";
    setenv("HOSTREG_PATH", (carol_home + "/.local/state/hostreg/registry.db").c_str(), 1);
    HKEY key;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\C", 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(key);
    host::CloseStores();
    setenv("HOSTREG_PATH", store.c_str(), 1);
    static passwd carol;
    // Starts as a copy of alice's entry, so user and group stay the caller's; only the name and
    // the home differ.
    carol = entry;
    carol.pw_name = const_cast<char *>("carol");
    carol.pw_dir = const_cast<char *>(carol_home.c_str());
    static int next;
    host::system_calls.setpwent = [] { next = 0; };
    host::system_calls.getpwent = []() -> passwd * {
        // Carol comes before alice, so the order expected below cannot be just the order of the
        // entries.
        passwd *entries[] = {&carol, &entry, nullptr};
        // next goes 0, 1, 2 and then stays, so after carol and alice each further call gives null
        // until setpwent rewinds it.
        return entries[next < 2 ? next++ : 2];
    };
    host::system_calls.endpwent = [] {};
    const struct {
        DWORD index;
        LONG error;
        const char16_t *name;
    } cases[] = {
        {1, ERROR_SUCCESS, u"carol"}, // before index 0
        {0, ERROR_SUCCESS, u"alice"},
        {1, ERROR_SUCCESS, u"carol"},
        {2, ERROR_NO_MORE_ITEMS, u""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.index);
        char16_t name[32] = {};
        DWORD chars = 32;
        EXPECT_EQ(
            RegEnumKeyExW(HKEY_USERS, c.index, name, &chars, nullptr, nullptr, nullptr, nullptr),
            c.error);
        // name is zeroed for each row, so when there is no such index it has to be still empty.
        EXPECT_EQ(std::u16string(name), std::u16string(c.name));
    }
}

// A listing of the users that does not end in its time (a name service that never answers) is
// given up on, saying so, and the next one is made afresh.
TEST_F(UserTrees, AListingOfTheUsersThatHangsIsGivenUpOn)
{
    host::system_calls.setpwent = [] {};
    host::system_calls.getpwent = []() -> passwd * {
        sleep(30); // as long as the test takes to fail, should root wait for it
        return nullptr;
    };
    host::system_calls.poll = [](pollfd *, nfds_t, int) { return 0; }; // its time is up
    char16_t name[32];
    DWORD chars = 32;
    EXPECT_EQ(RegEnumKeyExW(HKEY_USERS, 0, name, &chars, nullptr, nullptr, nullptr, nullptr),
              ERROR_BUSY);
    ASSERT_NE(GetLastErrorDetail(), nullptr);
    EXPECT_STREQ(GetLastErrorDetail(), "the list of HKEY_USERS: did not answer within 10 seconds");
}

// A store its user crafted is refused with the reason, whatever it would make its reader run.
TEST_F(UserTrees, ACraftedStoreIsRefusedWithTheReason)
{
    const struct {
        const char *sql, *said;
    } cases[] = {
        {"DROP TABLE value; CREATE VIEW value(key, fold, name, type, data) AS WITH RECURSIVE "
         "c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT 5, x'', x'5600', 1, x'' FROM c",
         "its schema holds the view \"value\""},
        {"DROP TABLE value; CREATE TABLE value(key, fold, name, type, data AS (zeroblob(1000)))",
         "with generated columns"},
        {"CREATE TRIGGER t AFTER INSERT ON key BEGIN SELECT 1; END",
         "its schema holds the trigger \"t\""},
        {"UPDATE key SET parent = 4 WHERE id = 2", "a key lies below itself"},
        {"DROP TABLE key", "its tables are missing"},
        {"DROP TABLE value; CREATE VIRTUAL TABLE value USING fts4(key, fold, name, type, data)",
         "its schema holds the virtual table \"value\""},
    };
    std::string pristine = ReadBytes(alice_store);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.sql);
        ASSERT_NO_FATAL_FAILURE(CraftAliceStore(pristine, c.sql));
        std::string got;
        EXPECT_EQ(ReadAliceTree(&got), ERROR_BADDB) << got;
        EXPECT_NE(got.find(alice_store + ": not a registry store: "), std::string::npos) << got;
        EXPECT_NE(got.find(c.said), std::string::npos) << got;
    }
}

// A reader that never answers and cannot be ended (one held in the kernel by its user's own
// file system) is given its time, killed, and left behind: root never waits on it without a
// limit, and every later question to that user's store in the run is told at once.
TEST_F(UserTrees, AReaderThatNeverAnswersIsLeftBehindAndNotAskedAgain)
{
    entry.pw_uid = geteuid() + 1000; // someone else: read by a child that becomes them
    static std::vector<pid_t> stuck;
    static bool waited_without_limit;
    stuck.clear();
    waited_without_limit = false;
    host::system_calls.fork = [] {
        pid_t child = real_calls.fork();
        if (child == 0)
            for (;;)
                pause(); // neither answers nor ends
        stuck.push_back(child);
        return child;
    };
    host::system_calls.poll = [](pollfd *, nfds_t, int) { return 0; }; // its time is up
    host::system_calls.kill = [](pid_t, int) { return 0; };            // and it outlives a kill
    host::system_calls.waitpid = [](pid_t child, int *status, int options) {
        if (!(options & WNOHANG)) {
            waited_without_limit = true;
            errno = ECHILD;
            return (pid_t)-1;
        }
        return real_calls.waitpid(child, status, options);
    };
    std::string got;
    EXPECT_EQ(ReadAlice(&got), ERROR_BUSY);
    EXPECT_NE(got.find(alice_store + ": the user's store: did not answer within 10 seconds"),
              std::string::npos)
        << got;
    EXPECT_FALSE(waited_without_limit);
    HKEY key;
    EXPECT_EQ(RegOpenKeyExW(HKEY_USERS, u"alice\\Software", 0, KEY_READ, &key), ERROR_BUSY);
    EXPECT_EQ(stuck.size(), 1u) << "a store that held its reader was asked again";
    for (pid_t child : stuck) {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
    }
}

// Each step of the reader that becomes a user, made to fail in turn, fails the read with the
// step named; the same calls unfaulted become the user and go on to the store.
TEST_F(UserTrees, EachStepOfTheReaderThatFailsFailsTheReadSayingWhich)
{
    if (geteuid() != 0) GTEST_SKIP() << "only root becomes another user";
    entry.pw_uid = entry.pw_gid = 4242;
    const struct {
        const char *step;
        void (*fault)();
        const char *said;
    } cases[] = {
        {"nothing", [] {}, ": stat: Permission denied"}, // as the user, in root's folder
        {"pipe2", [] { host::system_calls.pipe2 = [](int *, int) { return errno = EMFILE, -1; }; },
         ": pipe: Too many open files"},
        {"fork", [] { host::system_calls.fork = [] { return errno = EAGAIN, (pid_t)-1; }; },
         ": fork: Resource temporarily unavailable"},
        {"read",
         [] {
             host::system_calls.read = [](int, void *, size_t) { return errno = EIO, (ssize_t)-1; };
         },
         ": read: Input/output error"},
        {"initgroups and setgroups",
         [] {
             host::system_calls.initgroups = [](const char *, gid_t) { return errno = EPERM, -1; };
             host::system_calls.setgroups = [](size_t, const gid_t *) { return errno = EPERM, -1; };
         },
         "become the user"},
        {"setresgid",
         [] {
             host::system_calls.setresgid = [](gid_t, gid_t, gid_t) { return errno = EPERM, -1; };
         },
         "become the user"},
        {"setresuid",
         [] {
             host::system_calls.setresuid = [](uid_t, uid_t, uid_t) { return errno = EPERM, -1; };
         },
         "become the user"},
        {"getresuid showing root's saved id",
         [] {
             host::system_calls.getresuid = [](uid_t *real, uid_t *effective, uid_t *kept) {
                 *real = *effective = 4242;
                 *kept = 0;
                 return 0;
             };
         },
         "become the user"},
        {"setuid(0) taking root back", [] { host::system_calls.setuid = [](uid_t) { return 0; }; },
         "become the user"},
        {"prctl",
         [] { host::system_calls.prctl = [](int, unsigned long) { return errno = EINVAL, -1; }; },
         "become the user"},
        {"setrlimit",
         [] {
             host::system_calls.setrlimit = [](int, const rlimit *) { return errno = EPERM, -1; };
         },
         "become the user"},
        {"setrlimit of the address space",
         [] {
             host::system_calls.setrlimit = [](int resource, const rlimit *limit) {
                 return resource == RLIMIT_AS ? (errno = EPERM, -1)
                                              : real_calls.setrlimit(resource, limit);
             };
         },
         "become the user"},
    };
    const host::SystemCalls installed = host::system_calls;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.step);
        host::system_calls = installed;
        c.fault();
        std::string got;
        EXPECT_NE(ReadAlice(&got), ERROR_SUCCESS);
        EXPECT_NE(got.find(c.said), std::string::npos) << got;
        if (strcmp(c.step, "nothing") == 0) {
            EXPECT_EQ(got.find("become the user"), std::string::npos) << got;
        }
    }
}

// SQLite's defences on the reader's connection, reached with the schema check that stands before
// them skipped: a view of the file's own (here one that makes up a value) never runs.
TEST_F(UserTrees, SqlitesDefencesHoldBehindTheSchemaCheck)
{
    const struct {
        const char *sql, *said;
    } cases[] = {
        {"DROP TABLE value; CREATE VIEW value(key, fold, name, type, data) AS SELECT 5, x'', "
         "x'5600', 1, x'7800'",
         "access to view \"value\" prohibited"},
    };
    host::reader_schema_check = [](sqlite3 *, std::string *) { return SQLITE_OK; };
    std::string pristine = ReadBytes(alice_store);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.sql);
        ASSERT_NO_FATAL_FAILURE(CraftAliceStore(pristine, c.sql));
        std::string got;
        EXPECT_NE(ReadAliceTree(&got), ERROR_SUCCESS) << got;
        EXPECT_NE(got.find(c.said), std::string::npos) << got;
    }
    host::reader_schema_check = host::CheckLayout;
}

// Each of SQLite's defences on the reader's connection, tried there with the schema check
// skipped: what the defence is for is refused, and no statement outlives the reader's time.
TEST_F(UserTrees, EachOfSqlitesDefencesRefusesWhatItIsFor)
{
    static std::string probe;
    clock_looks = 0;
    const std::string too_long = "SELECT 1" + std::string(5000, ' ');
    const struct {
        std::string sql, said;
    } cases[] = {
        {"CREATE TABLE t(x)", "attempt to write a readonly database"}, // query_only
        {"PRAGMA query_only=0; PRAGMA writable_schema=ON; UPDATE sqlite_schema SET sql = ''",
         "table sqlite_master may not be modified"}, // DEFENSIVE
        {"PRAGMA trusted_schema", "0"},              // trusted_schema
        {"SELECT length(zeroblob(" + std::to_string(host::kMaxTreeAnswerBytes + 1) + "))",
         "string or blob too big"},                                            // LIMIT_LENGTH
        {too_long, "string or blob too big"},                                  // SQL_LENGTH
        {"ATTACH ':memory:' AS other", "too many attached databases - max 0"}, // ATTACHED
        {"WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c LIMIT 5000000) "
         "SELECT count(*) FROM c",
         "interrupted"}, // the progress handler, with the reader's clock running fast
    };
    host::reader_schema_check = [](sqlite3 *db, std::string *why) {
        std::string seen;
        char *error = nullptr;
        auto row = [](void *last, int, char **values, char **) {
            *(std::string *)last = values[0] ? values[0] : "NULL";
            return 0;
        };
        int rc = sqlite3_exec(db, probe.c_str(), row, &seen, &error);
        *why = "probed: " + (rc == SQLITE_OK ? seen : std::string(error ? error : "?"));
        sqlite3_free(error);
        return SQLITE_CORRUPT;
    };
    // A second of the reader's time passes at each look at its clock (alice's own tree is read
    // in-process).
    host::system_calls.clock_gettime = RunningClock;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.sql.substr(0, 60));
        probe = c.sql;
        std::string got;
        EXPECT_EQ(ReadAliceTree(&got), ERROR_BADDB) << got;
        EXPECT_NE(got.find(alice_store + ": probed: " + c.said), std::string::npos) << got;
    }
    host::reader_schema_check = host::CheckLayout;
}

// The reader's check of a store and its answer come from one read of it: a change its user
// commits after the check is not in the answer (here, to the value that a second question asks).
TEST_F(UserTrees, TheCheckAndTheAnswerAreOneReadOfTheStore)
{
    static int questions;
    static std::string changed_store;
    questions = 0;
    changed_store = alice_store;
    host::reader_schema_check = [](sqlite3 *db, std::string *why) {
        int rc = host::CheckLayout(db, why);
        if (rc != SQLITE_OK || ++questions != 2) return rc;
        sqlite3 *user = nullptr;
        rc = sqlite3_open(changed_store.c_str(), &user);
        if (rc == SQLITE_OK)
            rc = sqlite3_exec(user, "UPDATE value SET data = x'7400000000'", nullptr, nullptr,
                              nullptr);
        sqlite3_close(user);
        return rc;
    };
    std::string got;
    EXPECT_EQ(ReadAlice(&got), ERROR_SUCCESS) << got;
    EXPECT_EQ(got, "alice's");
    EXPECT_EQ(questions, 2) << "the path, then the value";
    host::reader_schema_check = host::CheckLayout;
}

// Root's parse of a reader's answer takes nothing out of form or bounds, nor anything that was
// not asked: each answer below is refused whole, naming the store, and leaves the copy as it was;
// the well-formed ones are read into it.
TEST(TreeAnswers, AnythingOutOfFormOrBoundsOrNotAskedIsRefusedWhole)
{
    ASSERT_EQ(host::ConfigureSqlite(), SQLITE_OK);
    auto number = [](uint32_t n) {
        return std::string{(char)n, (char)(n >> 8), (char)(n >> 16), (char)(n >> 24)};
    };
    auto bytes = [&](const std::string &b) { return number((uint32_t)b.size()) + b; };
    auto key = [&](uint32_t parent, const std::string &name) {
        return "K" + number(parent) + bytes(name);
    };
    auto value = [&](uint32_t owner, const std::string &name) {
        return "V" + number(owner) + bytes(name) + number(1) + bytes(std::string("x\0\0\0", 4));
    };
    const std::string head = "HKUT" + number(2), S = std::string("S\0w\0", 4),
                      v = std::string("v\0", 2), w = std::string("w\0", 2);
    // A chain of keys n deep below the root, each named S.
    auto chain = [&](size_t n) {
        std::string keys;
        for (uint32_t i = 0; i < n; i++)
            keys += key(i, S);
        return keys;
    };
    const host::TreeQuestion tree = {{}, host::kTreeSubtree, u""},
                             sw = {{u"Sw"}, host::kTreeKey, u""},
                             sw_v = {{u"Sw"}, host::kTreeValue, u"v"},
                             path = {{u"Sw", u"Sw"}, host::kTreePath, u""};
    const struct {
        const char *what;
        host::TreeQuestion question;
        std::string answer;
        LONG error;
        const char *said; // for a refusal
        int values;       // below the root's Sw, after a read
    } cases[] = {
        {"a tree", tree, head + key(0, S) + value(1, v) + "Z", ERROR_SUCCESS, nullptr, 1},
        {"a key's values", sw, head + key(0, S) + value(1, v) + value(1, w) + "Z", ERROR_SUCCESS,
         nullptr, 2},
        {"one value", sw_v, head + key(0, S) + value(1, v) + "Z", ERROR_SUCCESS, nullptr, 1},
        {"a path that ends early", path, head + key(0, S) + "Z", ERROR_FILE_NOT_FOUND, nullptr, 0},
        {"a tree 512 deep", tree, head + chain(512) + "Z", ERROR_SUCCESS, nullptr, 0},
        {"nothing", tree, "", ERROR_BADDB, "nothing of its form", 0},
        {"another header", tree, "HKUX" + number(2) + "Z", ERROR_BADDB, "nothing of its form", 0},
        {"an unknown layout", tree, "HKUT" + number(9) + "Z", ERROR_BADDB, "a layout version", 0},
        {"no end", tree, head + key(0, S) + value(1, v), ERROR_BADDB, "an answer without its end",
         0},
        {"more after the end", tree, head + key(0, S) + "Zx", ERROR_BADDB,
         "more after the answer's end", 0},
        {"a key below a key not yet given", tree, head + key(1, S) + "Z", ERROR_BADDB,
         "a key out of form", 0},
        {"a key with half a character", tree, head + key(0, "Sx1") + "Z", ERROR_BADDB,
         "a key out of form", 0},
        {"a key without a name", tree, head + key(0, "") + "Z", ERROR_BADDB, "a key out of form",
         0},
        {"a key named with a backslash", tree, head + key(0, std::string("a\0\\\0b\0", 6)) + "Z",
         ERROR_BADDB, "a key out of form", 0},
        {"a key name over the limit", tree, head + key(0, std::string(514, 'k')) + "Z", ERROR_BADDB,
         "a key out of form", 0},
        {"a count past the answer", tree, head + "K" + number(0) + number(1000) + "S" + "Z",
         ERROR_BADDB, "a key out of form", 0},
        {"a tree 513 deep", tree, head + chain(513) + "Z", ERROR_BADDB,
         "a key deeper than the registry's 512 levels", 0},
        {"a value of a key not yet given", tree, head + value(1, "") + "Z", ERROR_BADDB,
         "a value out of form", 0},
        {"a value name of half a character", tree, head + key(0, S) + value(1, "v") + "Z",
         ERROR_BADDB, "a value out of form", 0},
        {"two keys of one name", tree, head + key(0, S) + key(0, S) + "Z", ERROR_BADDB,
         "two keys of one name", 0},
        {"two values of one name", sw, head + key(0, S) + value(1, v) + value(1, v) + "Z",
         ERROR_BADDB, "two values of one name", 0},
        {"another key than the path's", path, head + key(0, std::string("T\0", 2)) + "Z",
         ERROR_BADDB, "a key that was not asked for", 0},
        {"a key below a key's subkeys", sw, head + key(0, S) + key(1, S) + key(2, S) + "Z",
         ERROR_BADDB, "a key that was not asked for", 0},
        {"a value besides the one asked", sw_v, head + key(0, S) + value(1, w) + "Z", ERROR_BADDB,
         "a value that was not asked for", 0},
        {"a value on the way", path, head + key(0, S) + value(1, v) + key(1, S) + "Z", ERROR_BADDB,
         "a value that was not asked for", 0},
        {"an unknown record", tree, head + "Q" + "Z", ERROR_BADDB, "a record of no known kind", 0},
        {"a failure with no code", tree, head + "E" + number(0) + bytes("why"), ERROR_BADDB,
         "a failure out of form", 0},
        {"a failure after keys", tree, head + key(0, S) + "E" + number(5) + bytes("/s: denied"),
         ERROR_ACCESS_DENIED, "/s: denied", 0},
        {"a failure to show", tree,
         head + "E" + number(5) + bytes("/s: denied\n\x1b[2J\xc2\x9b\xe2\x80\xae"),
         ERROR_ACCESS_DENIED, "/s: denied\\x0A\\x1B[2J\\u009B\\u202E", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        sqlite3 *copy = nullptr;
        ASSERT_EQ(host::NewTreeCopy("/s", &copy), ERROR_SUCCESS);
        int version = 0;
        host::ClearErrorDetail();
        LONG error = host::MergeTreeAnswer(c.answer, "/s", c.question, copy, &version);
        EXPECT_EQ(error, c.error) << (GetLastErrorDetail() ? GetLastErrorDetail() : "");
        sqlite3_stmt *read = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(copy,
                                     "SELECT (SELECT count(*) FROM key), (SELECT count(*) FROM "
                                     "value JOIN key ON value.key = key.id WHERE key.parent = 2)",
                                     -1, &read, nullptr),
                  SQLITE_OK);
        ASSERT_EQ(sqlite3_step(read), SQLITE_ROW);
        if (c.said) {
            EXPECT_EQ(sqlite3_column_int(read, 0), 2) << "the copy holds only its two roots";
            ASSERT_NE(GetLastErrorDetail(), nullptr);
            EXPECT_NE(std::string(GetLastErrorDetail()).find(c.said), std::string::npos)
                << GetLastErrorDetail();
            EXPECT_EQ(std::string(GetLastErrorDetail()).find('\n'), std::string::npos);
        } else {
            EXPECT_EQ(version, 2);
            EXPECT_EQ(sqlite3_column_int(read, 1), c.values);
        }
        sqlite3_finalize(read);
        sqlite3_close(copy);
    }
}

} // namespace
