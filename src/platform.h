// The one place that decides where the platform's names come from: the Windows API itself, or
// the host layer that provides the same names and behaviour on Linux.
#ifndef PLATFORM_H
#define PLATFORM_H

#ifdef _WIN32
#ifndef UNICODE
#define UNICODE
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// Windows says what failed through the error code alone.
#define GetLastErrorDetail() ((const char *)0)
#else
#include "hostapi.h"
#endif

#endif
