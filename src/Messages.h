// One-line messages on the standard streams, the same text on every build.
#ifndef MESSAGES_H
#define MESSAGES_H

#include "platform.h"

#include <stdio.h>

// A short reason for a platform error code: the same words on every build.
const char *ErrorReason(LONG Error);

// Writes Text to Stream as UTF-8, unpaired surrogates as U+FFFD, truncated past 4 KB.
void PutWide(FILE *Stream, LPCWSTR Text);

#endif
