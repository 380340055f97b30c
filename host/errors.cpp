// The calling thread's last error, the record of what failed behind it, and the translation of
// POSIX errors into Windows codes.
#include "hostlayer.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

// Keeps two pieces of state per thread, a numeric code and a text, so a failure on one thread
// leaves another's untouched. The recording functions replace the text and return a Windows code
// without storing it; the caller returns that code or passes it to SetLastError. Clearing the text
// leaves the code as it was.
static thread_local DWORD LastError;
static thread_local std::string Detail;

DWORD GetLastError(void)
{
    return LastError;
}

void SetLastError(DWORD Error)
{
    LastError = Error;
}

const char *GetLastErrorDetail(void)
{
    // The pointer is into this thread's Detail, so it holds only until the next record or clear
    // here.
    return Detail.empty() ? nullptr : Detail.c_str();
}

namespace host
{

void ClearErrorDetail()
{
    Detail.clear();
}

DWORD RecordError(DWORD code, const std::string &path, const std::string &reason)
{
    Detail = path + ": " + reason;
    return code;
}

void Warn(const std::string &message)
{
    fprintf(stderr, "%s: warning: %s\n", program_invocation_short_name, message.c_str());
}

DWORD RecordErrno(const std::string &path, const char *operation, int error)
{
    Detail = path + ": " + operation + ": " + strerror(error);
    return ErrorFromErrno(error);
}

DWORD RecordLockFailure(const std::string &path, int error)
{
    // Called for its text alone: EACCES would map to ERROR_ACCESS_DENIED, but callers get
    // ERROR_LOCK_FAILED.
    RecordErrno(path, "lock", error);
    return ERROR_LOCK_FAILED;
}

DWORD ErrorFromErrno(int error)
{
    switch (error) {
    case ENOENT:
        return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
        return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
        return ERROR_ACCESS_DENIED;
    case EROFS:
        return ERROR_WRITE_PROTECT;
    case ENOSPC:
    case EDQUOT:
        return ERROR_DISK_FULL;
    case ENAMETOOLONG:
        return ERROR_FILENAME_EXCED_RANGE;
    case ENOMEM:
        return ERROR_NOT_ENOUGH_MEMORY;
    case EINVAL:
        return ERROR_INVALID_PARAMETER;
    case ELOOP:
        return ERROR_BAD_PATHNAME;
    case EIO:
        return ERROR_IO_DEVICE;
    case EMFILE:
    case ENFILE:
        return ERROR_TOO_MANY_OPEN_FILES;
    default:
        // Even 0 lands here, so the result is never ERROR_SUCCESS.
        return ERROR_NOT_READY;
    }
}

} // namespace host
