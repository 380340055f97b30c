/*
 * Turns platform error codes into fixed English words and writes failure lines and UTF-16 text to
 * a C stream. PutReason closes a line that its caller has begun, taking its words from
 * ErrorReason, while PutWide adds text in the middle of a line and leaves the line open.
 */
#include "Messages.h"

const char *ErrorReason(LONG Error)
{
    switch (Error) {
    case ERROR_FILE_NOT_FOUND:
        return "not found";
    case ERROR_PATH_NOT_FOUND:
        return "path not found";
    case ERROR_TOO_MANY_OPEN_FILES:
        return "too many open files";
    case ERROR_ACCESS_DENIED:
        return "access denied";
    case ERROR_INVALID_HANDLE:
        return "invalid handle";
    case ERROR_NOT_ENOUGH_MEMORY:
        return "not enough memory";
    case ERROR_WRITE_PROTECT:
        return "read-only storage";
    case ERROR_NOT_READY:
        return "device not ready";
    case ERROR_IO_DEVICE:
        return "I/O device error";
    // Both codes share one text; the number PutReason prints still tells them apart.
    case ERROR_HANDLE_DISK_FULL:
    case ERROR_DISK_FULL:
        return "disk full";
    case ERROR_INVALID_PARAMETER:
        return "invalid parameter";
    case ERROR_INVALID_NAME:
        return "invalid name";
    case ERROR_BAD_PATHNAME:
        return "bad path name";
    case ERROR_LOCK_FAILED:
        return "registry store cannot be locked";
    case ERROR_BUSY:
        return "registry busy";
    case ERROR_FILENAME_EXCED_RANGE:
        return "name too long";
    case ERROR_DIRECTORY:
        return "not a directory";
    case ERROR_BADDB:
    case ERROR_REGISTRY_CORRUPT:
        return "registry store is corrupt";
    case ERROR_CANTOPEN:
        return "registry store cannot be opened";
    case ERROR_CANTWRITE:
        return "registry store cannot be written";
    case ERROR_CANTREAD:
    case ERROR_REGISTRY_IO_FAILED:
        return "registry I/O failed";
    case ERROR_KEY_DELETED:
        return "key deleted";
    default:
        return "system error";
    }
}

void PutReason(FILE *Stream, LONG Error)
{
    fprintf(Stream, ": %s (error %ld)", ErrorReason(Error), (long)Error);
    // Null means that no detail is recorded, as on Windows, where this is a constant null.
    const char *Detail = GetLastErrorDetail();
    if (Detail) fprintf(Stream, ": %s", Detail);
    fputs("\n", Stream);
}

void PutWide(FILE *Stream, LPCWSTR Text)
{
    char Bytes[4096];
    int Length = 0;
    // The null test comes first, so nothing past the terminator is read.
    while (Text[Length] != 0 && Length < 1024)
        Length++;
    // 1024 UTF-16 units need at most 3072 bytes.
    int Written = WideCharToMultiByte(CP_UTF8, 0, Text, Length, Bytes, sizeof Bytes, NULL, NULL);
    // The length was given explicitly, so Bytes has no terminator and the count decides what is
    // written.
    fwrite(Bytes, 1, (size_t)Written, Stream);
    // A text of exactly 1,024 units stops on its null and gets no dots; one of 1,025 does.
    if (Text[Length] != 0) fputs("...", Stream);
}
