// UTF-8 and UTF-16 conversion: the host's arguments and file names are UTF-8, the programs' text
// is UTF-16 as on Windows; and their comparison, ordinal or as the registry folds names.
#include "unicode.h"
#include "hostapi.h"
#include "names.h"

#include <string.h>

namespace host
{

// Counts units, not characters: a surrogate pair counts as two.
size_t Length16(const char16_t *text)
{
    size_t n = 0;
    if (text)
        while (text[n])
            n++;
    return n;
}

// On false, out keeps what was decoded before the bad sequence, so callers must not use it as a
// result.
bool Utf8ToUtf16(const char *text, std::u16string *out)
{
    const unsigned char *s = (const unsigned char *)text;
    out->clear();
    while (*s) {
        uint32_t c = *s++;
        int more;
        // The smallest code point that needs this many bytes. The bytes C0 80 decode to 0, below
        // the 0x80 of a two-byte form, and are refused as overlong.
        uint32_t min;
        if (c < 0x80) {
            out->push_back((char16_t)c);
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            more = 1, min = 0x80, c &= 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            more = 2, min = 0x800, c &= 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            more = 3, min = 0x10000, c &= 0x07;
        } else {
            // A continuation byte without a lead, or a lead byte of F8 or above.
            return false;
        }
        for (int i = 0; i < more; i++, s++) {
            if ((*s & 0xC0) != 0x80) return false; // also stops at the terminating null
            // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
            c = (c << 6) | (*s & 0x3F);
        }
        if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
        if (c >= 0x10000) {
            // The 20 bits left are split into two halves of ten: U+1F600 leaves 0xF600, which
            // gives D83D and DE00.
            c -= 0x10000;
            out->push_back((char16_t)(0xD800 + (c >> 10)));
            out->push_back((char16_t)(0xDC00 + (c & 0x3FF)));
        } else {
            out->push_back((char16_t)c);
        }
    }
    return true;
}

std::string Utf16ToUtf8(const char16_t *text, size_t units)
{
    std::string out;
    // Only a lower bound, since each unit yields at least one byte; the string grows for text
    // beyond ASCII.
    out.reserve(units);
    for (size_t i = 0; i < units; i++) {
        uint32_t c = text[i];
        // The bound on i + 1 comes first, so a high surrogate in the last place is treated as
        // unpaired and nothing past units is read.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            i++;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            // The conversion therefore cannot fail, but it loses information: names that differ
            // only in unpaired surrogates give the same bytes.
            c = 0xFFFD;
        }
        if (c < 0x80) {
            out.push_back((char)c);
        } else if (c < 0x800) {
            out.push_back((char)(0xC0 | (c >> 6)));
            out.push_back((char)(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back((char)(0xE0 | (c >> 12)));
            out.push_back((char)(0x80 | ((c >> 6) & 0x3F)));
            out.push_back((char)(0x80 | (c & 0x3F)));
        } else {
            out.push_back((char)(0xF0 | (c >> 18)));
            out.push_back((char)(0x80 | ((c >> 12) & 0x3F)));
            out.push_back((char)(0x80 | ((c >> 6) & 0x3F)));
            out.push_back((char)(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

} // namespace host

int WideCharToMultiByte(UINT CodePage, DWORD, LPCWSTR Source, int SourceChars, char *Target,
                        int TargetBytes, const char *, BOOL *UsedDefaultChar)
{
    if (CodePage != CP_UTF8 || !Source || SourceChars < -1 || TargetBytes < 0 ||
        (TargetBytes > 0 && !Target) || UsedDefaultChar) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // A count of -1 includes the terminating null, in the output too: "ab" gives 3 bytes with -1
    // but 2 bytes, unterminated, with a count of 2.
    size_t units = SourceChars < 0 ? host::Length16(Source) + 1 : (size_t)SourceChars;
    std::string bytes = host::Utf16ToUtf8(Source, units);
    if (TargetBytes == 0) return (int)bytes.size();
    // The whole text is converted before its size is checked, so a target that is too small is
    // left untouched rather than partly filled.
    if (bytes.size() > (size_t)TargetBytes) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    memcpy(Target, bytes.data(), bytes.size());
    return (int)bytes.size();
}

int MultiByteToWideChar(UINT CodePage, DWORD, const char *Source, int SourceBytes, LPWSTR Target,
                        int TargetChars)
{
    // Unlike the opposite conversion, this one takes no -1 for a terminated source; the caller
    // must give the length, and the result gets no terminator.
    if (CodePage != CP_UTF8 || !Source || SourceBytes < 0 || TargetChars < 0 ||
        (TargetChars > 0 && !Target)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::u16string units;
    // The source need not end in a null, so the decoder gets a terminated copy. It would stop at a
    // null inside the text and drop the rest, "a", null, "b" becoming just "a", so memchr makes
    // such input an error.
    if (!host::Utf8ToUtf16(std::string(Source, (size_t)SourceBytes).c_str(), &units) ||
        memchr(Source, 0, (size_t)SourceBytes)) {
        SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        return 0;
    }
    if (TargetChars == 0) return (int)units.size();
    if (units.size() > (size_t)TargetChars) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    memcpy(Target, units.data(), units.size() * sizeof(WCHAR));
    return (int)units.size();
}

int CompareStringOrdinal(LPCWSTR String1, int Count1, LPCWSTR String2, int Count2, BOOL IgnoreCase)
{
    size_t units1 = Count1 < 0 ? host::Length16(String1) : (size_t)Count1;
    size_t units2 = Count2 < 0 ? host::Length16(String2) : (size_t)Count2;
    int order;
    if (IgnoreCase) {
        // std::string compares bytes as unsigned, and the folds hold the high byte first, so this
        // orders by folded unit: 00 FF comes before 01 00, as U+00FF does before U+0100.
        order = host::Fold(String1, units1).compare(host::Fold(String2, units2));
    } else {
        std::u16string a(String1, units1), b(String2, units2);
        // Orders by unit, not code point: U+10000 starts with D800 and so sorts before U+E000.
        order = a.compare(b);
    }
    // Callers must compare the result with these constants, not with zero as for strcmp.
    return order < 0 ? CSTR_LESS_THAN : order > 0 ? CSTR_GREATER_THAN : CSTR_EQUAL;
}
