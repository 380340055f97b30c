// The fold of names from a table compiled in (host/fold_table.h), never from the C library's
// locale: a fold stored on disk must not depend on the machine that computed it.
#include "names.h"

#include "fold_table.h"

namespace host
{

char16_t FoldChar(char16_t c)
{
    if (c < 0x80) return c >= 'A' && c <= 'Z' ? (char16_t)(c - 'A' + 'a') : c;
    size_t low = 0, high = sizeof kFoldPairs / sizeof kFoldPairs[0];
    while (low < high) {
        size_t middle = (low + high) / 2;
        if (kFoldPairs[middle][0] == c) return kFoldPairs[middle][1];
        if (kFoldPairs[middle][0] < c)
            low = middle + 1;
        else
            high = middle;
    }
    return c;
}

std::string Fold(const char16_t *name, size_t units)
{
    return FoldBy(FoldChar, name, units);
}

std::string FoldBy(char16_t (*fold_char)(char16_t), const char16_t *name, size_t units)
{
    std::string fold(units * 2, '\0');
    for (size_t i = 0; i < units; i++) {
        char16_t c = fold_char(name[i]);
        fold[2 * i] = (char)(c >> 8);
        fold[2 * i + 1] = (char)(c & 0xFF);
    }
    return fold;
}

} // namespace host
