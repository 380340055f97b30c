// UTF-8 and UTF-16, as the host layer converts between them (unicode.cpp).
#ifndef HOST_UNICODE_H
#define HOST_UNICODE_H

#include <string>

namespace host
{

// Decodes strict UTF-8 (no overlong forms, no encoded surrogates, nothing past U+10FFFF).
bool Utf8ToUtf16(const char *text, std::u16string *out);

// Encodes UTF-16 as UTF-8; an unpaired surrogate becomes U+FFFD.
std::string Utf16ToUtf8(const char16_t *text, size_t units);

// Length of a null-terminated UTF-16 string; 0 for null.
size_t Length16(const char16_t *text);

} // namespace host

#endif
