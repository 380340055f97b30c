// Wine's registry against the host's fold, on every BMP character: one key is made for each
// character in order, and Wine's answer (a new key, or one that already exists) must be the
// host fold's (new unless an earlier character folds alike). Any difference in which characters
// Wine's registry takes for one another shows as a character with the other answer.
#include "names.h"

#include <windows.h>

#include <stdio.h>

#include <map>

int main()
{
    const wchar_t kParent[] = L"Software\\FoldSweep";
    RegDeleteTreeW(HKEY_CURRENT_USER, kParent);
    HKEY parent;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, kParent, 0, NULL, 0, KEY_ALL_ACCESS, NULL, &parent,
                        NULL) != ERROR_SUCCESS) {
        fprintf(stderr, "cannot create HKCU\\%ls\n", kParent);
        return 2;
    }
    std::map<char16_t, unsigned> first_of_fold;
    unsigned differences = 0, keys = 0;
    for (unsigned c = 1; c <= 0xFFFF; c++) {
        if (c == '\\' || (c >= 0xD800 && c <= 0xDFFF)) continue;
        wchar_t name[2] = {(wchar_t)c, 0};
        HKEY key;
        DWORD disposition = 0;
        LONG error = RegCreateKeyExW(parent, name, 0, NULL, 0, KEY_READ, NULL, &key, &disposition);
        if (error != ERROR_SUCCESS) {
            printf("U+%04X: error %ld\n", c, (long)error);
            differences++;
            continue;
        }
        RegCloseKey(key);
        keys++;
        char16_t fold = host::FoldChar((char16_t)c);
        bool host_new = first_of_fold.insert(std::make_pair(fold, c)).second;
        bool wine_new = disposition == REG_CREATED_NEW_KEY;
        if (host_new != wine_new) {
            printf("U+%04X: Wine %s, host folds it to U+%04X (first U+%04X)\n", c,
                   wine_new ? "makes a new key" : "finds an existing key", (unsigned)fold,
                   first_of_fold[fold]);
            differences++;
        }
    }
    RegCloseKey(parent);
    RegDeleteTreeW(HKEY_CURRENT_USER, kParent);
    printf("%u characters, %u differences\n", keys, differences);
    return differences == 0 ? 0 : 1;
}
