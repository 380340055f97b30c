// The start-up's UTF-8 to UTF-16 conversion and the way back: whatever decodes re-encodes to the
// same bytes, and any UTF-16 encodes to UTF-8 that decodes to it (unpaired surrogates as U+FFFD).
#include "hostapi.h"
#include "unicode.h"

#include <stdint.h>
#include <stdlib.h>

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string bytes((const char *)data, size);
    bytes = bytes.substr(0, bytes.find('\0')); // an argument ends at its null
    std::u16string units;
    if (host::Utf8ToUtf16(bytes.c_str(), &units) &&
        host::Utf16ToUtf8(units.data(), units.size()) != bytes)
        abort();

    std::u16string wide(size / 2, u'\0');
    for (size_t i = 0; i < wide.size(); i++)
        wide[i] = (char16_t)(data[2 * i] | data[2 * i + 1] << 8);
    std::u16string expected;
    for (size_t i = 0; i < wide.size(); i++) {
        char16_t c = wide[i];
        bool high = c >= 0xD800 && c <= 0xDBFF, low = c >= 0xDC00 && c <= 0xDFFF;
        if (high && i + 1 < wide.size() && wide[i + 1] >= 0xDC00 && wide[i + 1] <= 0xDFFF) {
            expected.push_back(c);
            expected.push_back(wide[++i]);
        } else {
            expected.push_back(high || low ? u'\xFFFD' : c);
        }
    }
    std::string encoded = host::Utf16ToUtf8(wide.data(), wide.size());
    std::u16string decoded;
    if (encoded.find('\0') == std::string::npos &&
        (!host::Utf8ToUtf16(encoded.c_str(), &decoded) || decoded != expected))
        abort();
    return 0;
}
