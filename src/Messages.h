// One-line messages on the standard streams, the same text on every build.
#ifndef MESSAGES_H
#define MESSAGES_H

#include "platform.h"

#include <stdio.h>

// A short reason for a platform error code: the same words on every build.
const char *ErrorReason(LONG Error);

// Ends a failure's line: ": reason (error N)", then what the platform recorded of the failure
// (the file and the system's reason), where it records one.
void PutReason(FILE *Stream, LONG Error);

// Writes Text to Stream as UTF-8, unpaired surrogates as U+FFFD, cut after 1,024 UTF-16 units with
// "...".
void PutWide(FILE *Stream, LPCWSTR Text);

#endif
