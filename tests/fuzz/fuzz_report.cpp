// The report text from arbitrary byte counts, against an exact reference in 128-bit integers
// that shares nothing with the code under test.
#include "report/StorageReport.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

typedef __int128 Wide;
typedef unsigned __int128 UWide;

// v rounded to 24 significant bits, ties to even: what a float holds.
static Wide ToSingle(Wide v)
{
    bool negative = v < 0;
    UWide m = negative ? (UWide)-v : (UWide)v;
    int bits = 0;
    for (UWide t = m; t; t >>= 1)
        bits++;
    if (bits > 24) {
        int drop = bits - 24;
        UWide q = m >> drop, rest = m & (((UWide)1 << drop) - 1), half = (UWide)1 << (drop - 1);
        if (rest > half || (rest == half && (q & 1))) q++;
        m = q << drop;
    }
    return negative ? -(Wide)m : (Wide)m;
}

// bytes / 2^20 with three decimals, a tie away from zero, and its ";".
static std::string Figure(Wide bytes)
{
    bool negative = bytes < 0;
    UWide scaled = (negative ? (UWide)-bytes : (UWide)bytes) * 1000;
    UWide thousandths = (scaled >> 20) + ((scaled & 0xFFFFF) >= 0x80000 ? 1 : 0);
    std::string text = negative ? "-" : "";
    std::string units;
    UWide whole = thousandths / 1000;
    do {
        units.insert(units.begin(), (char)('0' + (int)(whole % 10)));
        whole /= 10;
    } while (whole);
    unsigned fraction = (unsigned)(thousandths % 1000);
    char decimals[8];
    decimals[0] = '.';
    decimals[1] = (char)('0' + fraction / 100);
    decimals[2] = (char)('0' + fraction / 10 % 10);
    decimals[3] = (char)('0' + fraction % 10);
    decimals[4] = ';';
    decimals[5] = 0;
    return text + units + decimals;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 16) return 0;
    uint64_t total, free_bytes;
    memcpy(&total, data, 8);
    memcpy(&free_bytes, data + 8, 8);
    Wide t = ToSingle(total), f = ToSingle(free_bytes), used = ToSingle(t - f);
    std::string expected = Figure(t) + Figure(used) + Figure(f);

    StorageFigures figures = FiguresFromBytes(total, free_bytes);
    WCHAR text[REPORT_TEXT_CHARS];
    FormatStorageReport(&figures, text);
    std::string actual;
    for (const WCHAR *c = text; *c; c++)
        actual.push_back((char)*c);
    if (actual != expected) {
        fprintf(stderr, "total %llu free %llu: got %s, expected %s\n", (unsigned long long)total,
                (unsigned long long)free_bytes, actual.c_str(), expected.c_str());
        abort();
    }
    return 0;
}
