// The calling thread's last error, and the translation of POSIX errors into Windows codes.
#include "hostlayer.h"

#include <errno.h>

static thread_local DWORD LastError;

DWORD GetLastError(void)
{
    return LastError;
}

void SetLastError(DWORD Error)
{
    LastError = Error;
}

namespace host
{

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
    default:
        return ERROR_NOT_READY;
    }
}

} // namespace host
