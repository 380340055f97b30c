// The host layer's own promises: strict UTF-8 start-up, the volume query's errors, and the
// registry's handle and access rules.
#include "hostlayer.h"
#include "syscalls.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace
{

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
        if (c.valid) {
            EXPECT_EQ(out, c.units);
            EXPECT_EQ(host::Utf16ToUtf8(out.data(), out.size()), c.bytes);
        }
    }
}

TEST(Utf8, UnpairedSurrogatesBecomeReplacementCharacters)
{
    const char16_t units[] = {u'a', 0xD800, u'b', 0xDC00};
    EXPECT_EQ(host::Utf16ToUtf8(units, 4), "a\xef\xbf\xbd"
                                           "b\xef\xbf\xbd");
}

int FailingStatvfs(const char *, struct statvfs *)
{
    errno = EIO;
    return -1;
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
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_NOT_READY);
    host::system_calls = saved;
    unlink(file.c_str());
    rmdir(folder);
}

// One store for the registry cases; the store is opened once per process, as in the programs.
class Registry : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        static char folder[] = "/tmp/registry-XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        setenv("HOSTREG_PATH", (std::string(folder) + "/sub/registry.db").c_str(), 1);
    }
};

TEST_F(Registry, ANewStoreIsOwnerOnlyAndHoldsSoftware)
{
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
    HKEY created, read_only, no_access;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Rules", 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &created, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Rules", 0, KEY_READ, &read_only),
              ERROR_SUCCESS);
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Rules", 0, 0, &no_access),
              ERROR_SUCCESS);
    const BYTE data[] = {'x', 0};
    EXPECT_EQ(RegSetValueExW(read_only, u"v", 0, REG_SZ, data, 2), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegSetValueExW(no_access, u"v", 0, REG_SZ, data, 2), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegSetValueExW(created, u"v", 0, REG_SZ, data, 2), ERROR_SUCCESS);

    // A handle outlives the key it names, and then says the key is gone.
    EXPECT_EQ(RegDeleteTreeW(HKEY_CURRENT_USER, u"Software\\Rules"), ERROR_SUCCESS);
    EXPECT_EQ(RegSetValueExW(created, u"v", 0, REG_SZ, data, 2), ERROR_KEY_DELETED);
    EXPECT_EQ(RegCloseKey(created), ERROR_SUCCESS);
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
    ASSERT_EQ(RegSetValueExW(key, u"MIXED", 0, REG_DWORD, dword, 4), ERROR_SUCCESS);
    WCHAR name[32];
    DWORD chars = 32, type = 0, size = 8;
    BYTE data[8];
    ASSERT_EQ(RegEnumValueW(key, 0, name, &chars, nullptr, &type, data, &size), ERROR_SUCCESS);
    EXPECT_EQ(std::u16string(name, chars), u"Mixed");
    EXPECT_EQ(type, (DWORD)REG_DWORD);
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(RegEnumValueW(key, 1, name, &chars, nullptr, &type, data, &size),
              ERROR_NO_MORE_ITEMS);
    size = 2;
    EXPECT_EQ(RegQueryValueExW(key, u"mixed", nullptr, &type, data, &size), ERROR_MORE_DATA);
    EXPECT_EQ(size, 4u);
    RegCloseKey(key);
}

} // namespace
