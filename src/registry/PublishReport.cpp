/*
 * Opens an existing registry key, stores the text as one REG_SZ value and closes the key,
 * reporting the step that failed with its error code.
 */
#include "PublishReport.h"

// Windows CE ignores the access mask; desktop Windows refuses a write through a key opened
// without KEY_SET_VALUE.
#ifdef _WIN32_WCE
#define PUBLISH_ACCESS 0
#else
#define PUBLISH_ACCESS KEY_SET_VALUE
#endif

static DWORD TextBytes(LPCWSTR Text)
{
    DWORD Chars = 0;
    while (Text[Chars] != 0)
        Chars++;
    // The size is in bytes and counts the terminating null: with 2-byte characters, "1;" gives (2
    // + 1) * 2 = 6.
    return (Chars + 1) * (DWORD)sizeof(WCHAR);
}

PublishResult PublishReport(const RegistryTarget *Target, LPCWSTR Text)
{
    PublishResult Result = {PUBLISH_DONE, ERROR_SUCCESS};
    HKEY Key;
    LONG Error =
        RegOpenKeyExW(ChooseRoot(Target->RootName), Target->KeyPath, 0, PUBLISH_ACCESS, &Key);
    if (Error != ERROR_SUCCESS) {
        Result.Step = PUBLISH_OPEN_FAILED;
        Result.Error = Error;
        return Result;
    }
    Error = RegSetValueExW(Key, Target->ValueName, 0, REG_SZ, (const BYTE *)Text, TextBytes(Text));
    // Closed before Error is tested, so a failed write releases the key too.
    RegCloseKey(Key);
    if (Error != ERROR_SUCCESS) {
        Result.Step = PUBLISH_WRITE_FAILED;
        Result.Error = Error;
    }
    return Result;
}
