// The volume query: statvfs on the directory, with the fields df uses.
#include "errors.h"
#include "unicode.h"
#include "syscalls.h"

#include <errno.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

static BOOL Failed(DWORD error)
{
    SetLastError(error);
    return FALSE;
}

// blocks of unit bytes, saturated at the largest count the interface holds (2^64 - 1): a file
// system may report more blocks than that many bytes, which must never wrap to a small count.
static ULONGLONG Bytes(ULONGLONG blocks, ULONGLONG unit)
{
    ULONGLONG bytes;
    return __builtin_mul_overflow(blocks, unit, &bytes) ? ~(ULONGLONG)0 : bytes;
}

BOOL GetDiskFreeSpaceExW(LPCWSTR Path, ULARGE_INTEGER *FreeBytesAvailableToCaller,
                         ULARGE_INTEGER *TotalNumberOfBytes, ULARGE_INTEGER *TotalNumberOfFreeBytes)
{
    host::ClearErrorDetail();
    size_t units = host::Length16(Path);
    if (units == 0) return Failed(ERROR_PATH_NOT_FOUND);
    std::string path = host::Utf16ToUtf8(Path, units);

    // statvfs accepts a file as well; Windows wants the directory.
    struct stat st;
    if (host::system_calls.stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return Failed(ERROR_PATH_NOT_FOUND);
        return Failed(host::RecordErrno(path, "stat", errno));
    }
    if (!S_ISDIR(st.st_mode)) return Failed(ERROR_DIRECTORY);

    struct statvfs vfs;
    if (host::system_calls.statvfs(path.c_str(), &vfs) != 0)
        return Failed(host::RecordErrno(path, "statvfs", errno));
    // f_frsize is the unit of the block counts; f_bsize is only the preferred I/O size. A volume
    // that counts blocks of no size has a size no one knows, which is not a size of zero.
    ULONGLONG unit = vfs.f_frsize;
    if (unit == 0 && (vfs.f_blocks || vfs.f_bfree || vfs.f_bavail))
        return Failed(host::RecordError(
            ERROR_NOT_READY, path, "statvfs: the volume counts its blocks without their size"));
    if (FreeBytesAvailableToCaller)
        FreeBytesAvailableToCaller->QuadPart = Bytes(vfs.f_bavail, unit);
    if (TotalNumberOfBytes) TotalNumberOfBytes->QuadPart = Bytes(vfs.f_blocks, unit);
    if (TotalNumberOfFreeBytes) TotalNumberOfFreeBytes->QuadPart = Bytes(vfs.f_bfree, unit);
    return TRUE;
}
