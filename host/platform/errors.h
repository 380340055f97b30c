// The record of what failed, as the host layer keeps it for GetLastErrorDetail, and its warnings
// (errors.cpp).
#ifndef HOST_ERRORS_H
#define HOST_ERRORS_H

#include "hostapi.h"

#include <string>

namespace host
{
// The Windows error code closest to a POSIX errno value.
DWORD ErrorFromErrno(int error);

// Forgets the detail of an earlier failure; each registry and volume call starts with it.
void ClearErrorDetail();

// text as one line to show: control and format characters, and bytes that are not UTF-8, as
// \xNN or \uNNNN escapes, since names from a user's files reach root's terminal.
std::string Escaped(const std::string &text);

// Records "path: reason" (Escaped) as the detail of the failure being returned, and returns code.
DWORD RecordError(DWORD code, const std::string &path, const std::string &reason);

// Records "path: operation: the system's text for error", and returns the error's Windows code.
DWORD RecordErrno(const std::string &path, const char *operation, int error);

// Records "path: lock: the system's text for error" for a lock that could not be taken or
// waited for, and returns ERROR_LOCK_FAILED.
DWORD RecordLockFailure(const std::string &path, int error);

// Says on stderr, as "PROGRAM: warning: message", what did not stop the call from succeeding.
void Warn(const std::string &message);

} // namespace host

#endif
