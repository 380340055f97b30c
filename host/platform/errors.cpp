// The calling thread's last error, the record of what failed behind it, and the translation of
// POSIX errors into Windows codes.
#include "errors.h"
#include "syscalls.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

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
    return Detail.empty() ? nullptr : Detail.c_str();
}

namespace host
{

void ClearErrorDetail()
{
    Detail.clear();
}

// Whether the character is one a terminal acts on or hides rather than shows: the C0 and C1
// controls, DEL, and the format characters and separators that reorder, hide or break a line.
static bool Unshown(uint32_t c)
{
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0xAD || c == 0x61C || c == 0x180E ||
           (c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) ||
           (c >= 0x2060 && c <= 0x206F) || c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB);
}

// The length of the UTF-8 sequence at text[at] and its character, or 0 when it is not one.
static size_t DecodeOne(const std::string &text, size_t at, uint32_t *c)
{
    unsigned char lead = (unsigned char)text[at];
    size_t length = lead < 0x80                    ? 1
                    : lead >= 0xC2 && lead <= 0xDF ? 2
                    : lead >= 0xE0 && lead <= 0xEF ? 3
                    : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                   : 0;
    if (!length || text.size() - at < length) return 0;
    *c = length == 1 ? lead : lead & (0x7F >> length);
    for (size_t i = 1; i < length; i++) {
        unsigned char next = (unsigned char)text[at + i];
        if ((next & 0xC0) != 0x80) return 0;
        *c = *c << 6 | (next & 0x3F);
    }
    static const uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    if (*c < kLeast[length] || *c > 0x10FFFF || (*c >= 0xD800 && *c <= 0xDFFF)) return 0;
    return length;
}

std::string Escaped(const std::string &text)
{
    std::string shown;
    for (size_t at = 0; at < text.size();) {
        uint32_t c = 0;
        size_t length = DecodeOne(text, at, &c);
        char escape[16];
        if (!length) {
            snprintf(escape, sizeof escape, "\\x%02X", (unsigned char)text[at]);
            shown += escape;
            at++;
            continue;
        }
        if (Unshown(c)) {
            snprintf(escape, sizeof escape, c < 0x80 ? "\\x%02X" : "\\u%04X", (unsigned)c);
            shown += escape;
        } else {
            shown.append(text, at, length);
        }
        at += length;
    }
    return shown;
}

DWORD RecordError(DWORD code, const std::string &path, const std::string &reason)
{
    Detail = Escaped(path + ": " + reason);
    return code;
}

// Whether stderr is the journal's stream (systemd's JOURNAL_STREAM names it, device:inode), where
// a line's priority is given by a prefix such as "<4>".
static bool StderrIsTheJournal()
{
    const char *stream = getenv("JOURNAL_STREAM");
    unsigned long long device, inode;
    struct stat st;
    return stream && sscanf(stream, "%llu:%llu", &device, &inode) == 2 &&
           system_calls.fstat(2, &st) == 0 && (unsigned long long)st.st_dev == device &&
           (unsigned long long)st.st_ino == inode;
}

void Warn(const std::string &message)
{
    fprintf(stderr, "%s%s: warning: %s\n", StderrIsTheJournal() ? "<4>" : "",
            program_invocation_short_name, message.c_str());
}

DWORD RecordErrno(const std::string &path, const char *operation, int error)
{
    Detail = Escaped(path + ": " + operation + ": " + strerror(error));
    return ErrorFromErrno(error);
}

DWORD RecordLockFailure(const std::string &path, int error)
{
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
        return ERROR_NOT_READY;
    }
}

} // namespace host
