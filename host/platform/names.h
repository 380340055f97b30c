// Names in the host registry: how they fold and order, how long they may be, and the roots.
// The store keeps each name's fold beside its spelling, so these rules are part of its layout.
#ifndef HOST_NAMES_H
#define HOST_NAMES_H

#include "registry_limits.h"

#include <stddef.h>
#include <stdint.h>

#include <string>

namespace host
{

// The ids of the two roots' rows in the store.
const int64_t kLocalMachineId = 1;
const int64_t kCurrentUserId = 2;

// The longest key name and value name, in UTF-16 units.
const size_t kMaxKeyNameChars = HOST_MAX_KEY_NAME_CHARS;
const size_t kMaxValueNameChars = HOST_MAX_VALUE_NAME_CHARS;
const size_t kMaxKeyDepth = HOST_MAX_KEY_DEPTH;

// The character c folds to, as Wine's registry folds it: the simple lower-case mapping of the
// Unicode data when that maps back to c, else c; the same on every machine and locale.
char16_t FoldChar(char16_t c);

// A name's fold as big-endian UTF-16 bytes, whose byte order is the registry's order of names.
std::string Fold(const char16_t *name, size_t units);

// The same with each character folded by fold_char (a layout's own fold, host/layout.h).
std::string FoldBy(char16_t (*fold_char)(char16_t), const char16_t *name, size_t units);

} // namespace host

#endif
