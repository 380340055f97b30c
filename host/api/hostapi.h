// The platform interface the programs use, provided on Linux by the host layer under the
// names and with the behaviour of the Windows API. Only what the programs call is here.
#ifndef HOSTAPI_H
#define HOSTAPI_H

#include "registry_limits.h"

#include <stddef.h>
#include <stdint.h>

typedef char16_t WCHAR;
typedef WCHAR *LPWSTR;
typedef const WCHAR *LPCWSTR;
typedef uint8_t BYTE;
typedef uint32_t DWORD;
typedef uint32_t UINT;
typedef int32_t LONG;
typedef int BOOL;
typedef uint64_t ULONGLONG;
typedef DWORD REGSAM;
typedef struct HKEY__ *HKEY;
typedef HKEY *PHKEY;

typedef union ULARGE_INTEGER {
    struct {
        DWORD LowPart;
        DWORD HighPart;
    } u;
    ULONGLONG QuadPart;
} ULARGE_INTEGER;

#define TRUE 1
#define FALSE 0
#define TEXT(s) u##s

#define HKEY_CURRENT_USER ((HKEY)(uintptr_t)0x80000001u)
#define HKEY_LOCAL_MACHINE ((HKEY)(uintptr_t)0x80000002u)
// Below it, each user's own tree by user name, read-only: root reads anyone's, others their own.
#define HKEY_USERS ((HKEY)(uintptr_t)0x80000003u)

#define REG_NONE 0
#define REG_SZ 1
#define REG_EXPAND_SZ 2
#define REG_BINARY 3
#define REG_DWORD 4
#define REG_DWORD_LITTLE_ENDIAN 4
#define REG_DWORD_BIG_ENDIAN 5
#define REG_MULTI_SZ 7
#define REG_QWORD 11

#define KEY_QUERY_VALUE 0x0001
#define KEY_SET_VALUE 0x0002
#define KEY_CREATE_SUB_KEY 0x0004
#define KEY_ENUMERATE_SUB_KEYS 0x0008
#define KEY_READ 0x20019
#define KEY_WRITE 0x20006
#define KEY_ALL_ACCESS 0xF003F
#define DELETE 0x10000
#define WRITE_DAC 0x40000
#define WRITE_OWNER 0x80000

#define REG_OPTION_NON_VOLATILE 0
#define REG_CREATED_NEW_KEY 1
#define REG_OPENED_EXISTING_KEY 2

#define ERROR_SUCCESS 0L
#define ERROR_FILE_NOT_FOUND 2L
#define ERROR_PATH_NOT_FOUND 3L
#define ERROR_TOO_MANY_OPEN_FILES 4L
#define ERROR_ACCESS_DENIED 5L
#define ERROR_INVALID_HANDLE 6L
#define ERROR_NOT_ENOUGH_MEMORY 8L
#define ERROR_WRITE_PROTECT 19L
#define ERROR_NOT_READY 21L
#define ERROR_HANDLE_DISK_FULL 39L
#define ERROR_INVALID_PARAMETER 87L
#define ERROR_DISK_FULL 112L
#define ERROR_INSUFFICIENT_BUFFER 122L
#define ERROR_INVALID_NAME 123L
#define ERROR_BAD_PATHNAME 161L
#define ERROR_LOCK_FAILED 167L
#define ERROR_BUSY 170L
#define ERROR_FILENAME_EXCED_RANGE 206L
#define ERROR_MORE_DATA 234L
#define ERROR_NO_MORE_ITEMS 259L
#define ERROR_DIRECTORY 267L
#define ERROR_BADDB 1009L
#define ERROR_CANTOPEN 1011L
#define ERROR_CANTREAD 1012L
#define ERROR_CANTWRITE 1013L
#define ERROR_REGISTRY_CORRUPT 1015L
#define ERROR_REGISTRY_IO_FAILED 1016L
#define ERROR_KEY_DELETED 1018L
#define ERROR_NO_UNICODE_TRANSLATION 1113L
#define ERROR_IO_DEVICE 1117L

#define CP_UTF8 65001

// The calling thread's last error code, as the failing call left it.
DWORD GetLastError(void);
// Sets the calling thread's last error code.
void SetLastError(DWORD Error);
// Not a Windows function (platform.h makes it null there): one line naming the file or path and
// the system's reason behind the error the last failing registry or volume call returned; null
// when that call had nothing to add to its code.
const char *GetLastErrorDetail(void);

// Byte counts of the volume holding the directory Path; FALSE with the last error set when Path
// is empty, missing or not a directory, or the volume cannot be queried. Any output may be null.
BOOL GetDiskFreeSpaceExW(LPCWSTR Path, ULARGE_INTEGER *FreeBytesAvailableToCaller,
                         ULARGE_INTEGER *TotalNumberOfBytes,
                         ULARGE_INTEGER *TotalNumberOfFreeBytes);

// Opens the existing key SubKey below Key (Key itself for a null or empty SubKey); never creates.
LONG RegOpenKeyExW(HKEY Key, LPCWSTR SubKey, DWORD Options, REGSAM Access, PHKEY Result);
// Opens SubKey below Key, creating it and any missing parent; Disposition says which happened.
LONG RegCreateKeyExW(HKEY Key, LPCWSTR SubKey, DWORD Reserved, LPWSTR Class, DWORD Options,
                     REGSAM Access, void *SecurityAttributes, PHKEY Result, DWORD *Disposition);
// Creates or replaces the value Name (the unnamed value for null or empty) with Size bytes of Data.
LONG RegSetValueExW(HKEY Key, LPCWSTR Name, DWORD Reserved, DWORD Type, const BYTE *Data,
                    DWORD Size);
// Reads the value Name: its type, and its bytes when Data is given (ERROR_MORE_DATA if *Size is
// too small); *Size is the value's size in bytes afterwards.
LONG RegQueryValueExW(HKEY Key, LPCWSTR Name, DWORD *Reserved, DWORD *Type, BYTE *Data,
                      DWORD *Size);
// The Index-th subkey's name, in the registry's order; ERROR_NO_MORE_ITEMS past the last.
LONG RegEnumKeyExW(HKEY Key, DWORD Index, LPWSTR Name, DWORD *NameChars, DWORD *Reserved,
                   LPWSTR Class, DWORD *ClassChars, void *LastWriteTime);
// The Index-th value's name, type and bytes, in the registry's order; ERROR_NO_MORE_ITEMS past it.
LONG RegEnumValueW(HKEY Key, DWORD Index, LPWSTR Name, DWORD *NameChars, DWORD *Reserved,
                   DWORD *Type, BYTE *Data, DWORD *Size);
// Removes the value Name from Key.
LONG RegDeleteValueW(HKEY Key, LPCWSTR Name);
// Removes SubKey with all its subkeys and values; with a null SubKey, everything below Key.
LONG RegDeleteTreeW(HKEY Key, LPCWSTR SubKey);
// Releases a handle from RegOpenKeyExW or RegCreateKeyExW.
LONG RegCloseKey(HKEY Key);

// Converts UTF-16 to UTF-8 (CodePage CP_UTF8 only); Source of length -1 is null-terminated and the
// count includes the null. Unpaired surrogates become U+FFFD. Returns the bytes written or needed.
int WideCharToMultiByte(UINT CodePage, DWORD Flags, LPCWSTR Source, int SourceChars, char *Target,
                        int TargetBytes, const char *DefaultChar, BOOL *UsedDefaultChar);

// Converts UTF-8 to UTF-16 (CodePage CP_UTF8 only, strictly: invalid bytes or a null fail with
// ERROR_NO_UNICODE_TRANSLATION); SourceBytes counts the bytes. Returns the units written or needed.
int MultiByteToWideChar(UINT CodePage, DWORD Flags, const char *Source, int SourceBytes,
                        LPWSTR Target, int TargetChars);

#define CSTR_LESS_THAN 1
#define CSTR_EQUAL 2
#define CSTR_GREATER_THAN 3
// Compares two UTF-16 strings unit by unit, or with IgnoreCase as the registry compares names
// (each character folded as its lookups fold it); a count of -1 is up to the null.
// CSTR_LESS_THAN, CSTR_EQUAL or CSTR_GREATER_THAN.
int CompareStringOrdinal(LPCWSTR String1, int Count1, LPCWSTR String2, int Count2, BOOL IgnoreCase);

// Not a Windows function: reads the whole tree below Key at once where each read would otherwise
// be asked of its store on its own (a user's tree below HKEY_USERS), for a walk of the tree;
// ERROR_SUCCESS at once for any other key. A tree larger than one read may take is refused
// (ERROR_NOT_ENOUGH_MEMORY, the bound in GetLastErrorDetail); smaller reads below it still work.
LONG HostReadTree(HKEY Key);
// Not a Windows function: replaces the file at Path (UTF-8) with Size bytes, whole or not at all,
// by the steps a new store is made by: a temporary file beside it (0666 less the umask), locked,
// written, flushed, renamed over Path, then the folder flushed; the caller's temporary files that
// killed writers left beside Path are removed first. ERROR_SUCCESS, or a Windows error code with
// the file and the reason in GetLastErrorDetail; *Replaced says whether Path was replaced (a
// failure after the rename is one of the folder's flush).
LONG HostReplaceFile(const char *Path, const void *Bytes, size_t Size, BOOL *Replaced);

// Not Windows functions: from HostBeginChanges on, the changes the registry functions make are
// one transaction on each store they touch, until HostCommitChanges commits them or
// HostRollbackChanges undoes them. The stores commit one after the other: when one commit fails
// after the other store's succeeded, *CommittedRoot (if given) names the root whose changes were
// kept; otherwise it is null.
// From HostBeginSnapshot on, the registry functions read each store in one read transaction,
// begun by its first read, so that all they return until HostEndSnapshot is one committed state
// of it; no change can be made meanwhile (ERROR_INVALID_PARAMETER).
void HostBeginSnapshot(void);
void HostEndSnapshot(void);

LONG HostBeginChanges(void);
LONG HostCommitChanges(HKEY *CommittedRoot);
void HostRollbackChanges(void);

#endif
