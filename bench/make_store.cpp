// Fills a store with VALUES values spread over KEYS keys below HKCU\Software\Filler, through
// the host layer's own functions, for measuring runs against a large store.
#include "hostapi.h"
#include "store.h"

#include <stdio.h>
#include <stdlib.h>

#include <string>

static std::u16string Wide(const std::string &text)
{
    return std::u16string(text.begin(), text.end());
}

int main(int argc, char *argv[])
{
    if (argc != 3) {
        fprintf(stderr, "usage: make_store KEYS VALUES (the store is HOSTREG_PATH)\n");
        return 1;
    }
    long keys = atol(argv[1]), values = atol(argv[2]);
    LONG error;
    sqlite3 *db = host::Store(host::kUserStore, &error);
    if (!db) {
        fprintf(stderr, "make_store: %s\n",
                GetLastErrorDetail() ? GetLastErrorDetail() : "no store");
        return 1;
    }
    // Only the filling goes without syncs; the runs measured later use the store's own settings.
    sqlite3_exec(db, "PRAGMA synchronous=OFF", nullptr, nullptr, nullptr);
    std::u16string text = u"1024.000;768.000;256.000;";
    for (long k = 0; k < keys; k++) {
        HKEY key;
        std::u16string path = Wide("Software\\Filler\\Key" + std::to_string(k));
        if (RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                            &key, nullptr) != ERROR_SUCCESS)
            return 1;
        for (long v = k; v < values; v += keys) {
            std::u16string name = Wide("Value" + std::to_string(v));
            if (RegSetValueExW(key, name.c_str(), 0, REG_SZ, (const BYTE *)text.c_str(),
                               (DWORD)((text.size() + 1) * 2)) != ERROR_SUCCESS)
                return 1;
        }
        RegCloseKey(key);
    }
    sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
    return 0;
}
