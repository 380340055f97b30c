// MeasureStorage and PublishReport over a fake platform that records what they ask of it.
#include "registry/PublishReport.h"
#include "report/StorageReport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

// Holds both what the fake functions are to answer, set by a test beforehand, and what they were
// asked, read by it afterwards. Assigning a new Fake restores the defaults, under which every call
// succeeds.
struct Fake {
    // Volume query
    BOOL disk_result = TRUE;
    DWORD disk_error = ERROR_SUCCESS;
    ULONGLONG free_to_caller = 0, total = 0, total_free = 0;
    std::u16string queried_path;
    // Registry
    LONG open_result = ERROR_SUCCESS, set_result = ERROR_SUCCESS;
    std::vector<std::string> calls;
    HKEY opened_root = nullptr;
    std::u16string key_path, value_name;
    // 99 is neither KEY_SET_VALUE nor REG_SZ, so a call that was never made cannot satisfy the
    // checks on access and type.
    DWORD options = 99, access = 99, reserved = 99, type = 99;
    std::vector<BYTE> data;
    DWORD size = 0;
} fake;

// Kept outside fake, so resetting fake does not touch it.
DWORD last_error;
// Not a real object and never dereferenced. The functions below only compare against it, to see
// that the handle from the open is the one used later.
const HKEY kHandle = (HKEY)(uintptr_t)0x1234;

} // namespace

// These functions stand outside the unnamed namespace because the code under test has to link to
// them in place of the platform's own.
DWORD GetLastError(void)
{
    return last_error;
}
void SetLastError(DWORD error)
{
    last_error = error;
}

// On failure the error is set and the three results are left alone, so a caller that reads them
// anyway gets nothing from here.
BOOL GetDiskFreeSpaceExW(LPCWSTR path, ULARGE_INTEGER *free_to_caller, ULARGE_INTEGER *total,
                         ULARGE_INTEGER *total_free)
{
    fake.queried_path = path;
    if (!fake.disk_result) {
        SetLastError(fake.disk_error);
        return FALSE;
    }
    free_to_caller->QuadPart = fake.free_to_caller;
    total->QuadPart = fake.total;
    total_free->QuadPart = fake.total_free;
    return TRUE;
}

LONG RegOpenKeyExW(HKEY root, LPCWSTR sub_key, DWORD options, REGSAM access, PHKEY result)
{
    fake.calls.push_back("open");
    fake.opened_root = root;
    fake.key_path = sub_key;
    fake.options = options;
    fake.access = access;
    // The handle is handed out only on success; after a failed open the caller's variable keeps
    // what it held.
    if (fake.open_result == ERROR_SUCCESS) *result = kHandle;
    return fake.open_result;
}

LONG RegSetValueExW(HKEY key, LPCWSTR name, DWORD reserved, DWORD type, const BYTE *data,
                    DWORD size)
{
    // A wrong handle goes into the list as another text, so the comparison of calls fails without
    // a check of its own.
    fake.calls.push_back(key == kHandle ? "set" : "set on a wrong handle");
    fake.value_name = name;
    fake.reserved = reserved;
    fake.type = type;
    // Copied, since the caller's buffer need not outlive the call.
    fake.data.assign(data, data + size);
    fake.size = size;
    return fake.set_result;
}

LONG RegCloseKey(HKEY key)
{
    fake.calls.push_back(key == kHandle ? "close" : "close on a wrong handle");
    return ERROR_SUCCESS;
}

namespace
{

class FakePlatform : public ::testing::Test
{
  protected:
    void SetUp() override { fake = Fake(); }
};

TEST_F(FakePlatform, MeasureUsesTotalAndFreeForTheCaller)
{
    // 1024 MiB in all, 256 free to the caller and 512 free altogether. Used must be 1024 - 256 =
    // 768; working from total_free would give 512.
    fake.total = 1ull << 30;
    fake.free_to_caller = 1ull << 28;
    fake.total_free = 1ull << 29; // space the caller may not use counts as used
    StorageFigures figures;
    ASSERT_TRUE(MeasureStorage(u"/mnt/card/", &figures));
    EXPECT_EQ(fake.queried_path, u"/mnt/card/");
    EXPECT_EQ(figures.TotalMegabytes, 1024.0f);
    EXPECT_EQ(figures.UsedMegabytes, 768.0f);
    EXPECT_EQ(figures.FreeMegabytes, 256.0f);
}

TEST_F(FakePlatform, MeasureFailureLeavesTheErrorAndTheFigures)
{
    fake.disk_result = FALSE;
    fake.disk_error = ERROR_PATH_NOT_FOUND;
    // Filled beforehand with values that can be told apart, so a write to the figures checked
    // below would show.
    StorageFigures figures = {1, 2, 3};
    EXPECT_FALSE(MeasureStorage(u"/nowhere", &figures));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_PATH_NOT_FOUND);
    EXPECT_EQ(figures.TotalMegabytes, 1.0f);
    EXPECT_EQ(figures.FreeMegabytes, 3.0f);
}

// What a publication asks of the platform, in order, and how far it gets when a step fails.
TEST_F(FakePlatform, PublishOpensWritesAndClosesOnlyWhatItOpened)
{
    // After a failed open there is no handle, so neither set nor close may follow. After a failed
    // write the key is still closed, and the error reported is the write's, not the success of the
    // close. The root "hklm" has to open HKCU, as only the exact HKLM means the local machine.
    const struct {
        const char *what;
        LONG open_result, set_result;
        RegistryTarget target;
        PublishStep step;
        LONG error;
        std::vector<std::string> calls;
        HKEY root;
    } cases[] = {
        {"all goes well",
         ERROR_SUCCESS,
         ERROR_SUCCESS,
         {u"HKLM", u"Software\\Acme", u"Storage"},
         PUBLISH_DONE,
         ERROR_SUCCESS,
         {"open", "set", "close"},
         HKEY_LOCAL_MACHINE},
        {"the key cannot be opened",
         ERROR_FILE_NOT_FOUND,
         ERROR_SUCCESS,
         {u"hklm", u"Software\\Missing", u""},
         PUBLISH_OPEN_FAILED,
         ERROR_FILE_NOT_FOUND,
         {"open"},
         HKEY_CURRENT_USER},
        {"the value cannot be written",
         ERROR_SUCCESS,
         ERROR_ACCESS_DENIED,
         {u"HKCU", u"Software", u""},
         PUBLISH_WRITE_FAILED,
         ERROR_ACCESS_DENIED,
         {"open", "set", "close"},
         HKEY_CURRENT_USER},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // SetUp runs once for the whole test, so each case needs its own reset or the calls would
        // pile up.
        fake = Fake();
        fake.open_result = c.open_result;
        fake.set_result = c.set_result;
        PublishResult result = PublishReport(&c.target, u"1.000;0.500;0.500;");
        EXPECT_EQ(result.Step, c.step);
        EXPECT_EQ(result.Error, c.error);
        EXPECT_EQ(fake.calls, c.calls);
        EXPECT_EQ(fake.opened_root, c.root);
        EXPECT_EQ(fake.key_path, c.target.KeyPath);
        // Nothing was written, so the fields below still hold their initial values.
        if (c.step == PUBLISH_OPEN_FAILED) continue;
        EXPECT_EQ(fake.access, (DWORD)KEY_SET_VALUE);
        EXPECT_EQ(fake.value_name, c.target.ValueName);
        EXPECT_EQ(fake.type, (DWORD)REG_SZ);
        // The text and one null, as UTF-16LE.
        ASSERT_EQ(fake.size, 19u * 2);
        // The 18 characters and their null make 19 units, or 38 bytes. The size is asserted first,
        // so this reads no further than the bytes recorded. The null is part of the comparison,
        // because a REG_SZ is stored with it.
        std::u16string stored((const char16_t *)fake.data.data(), fake.size / 2);
        EXPECT_EQ(stored, std::u16string(u"1.000;0.500;0.500;") + u'\0');
    }
}

} // namespace
