// The one way the black-box tests run the programs: storage-reporter and the registry tool
// (hostreg on the host, Wine's reg.exe under Wine) against a registry of the test's own, and
// the value read back.
#ifndef TESTS_HARNESS_H
#define TESTS_HARNESS_H

#include "process.h"

#include <string>
#include <vector>

typedef std::vector<std::string> Args;

struct Programs {
    std::string reporter, reg, wine; // wine empty on the host
    Args environment;                // the registry's place: HOSTREG_PATH or WINEPREFIX

    bool UnderWine() const { return !wine.empty(); }
    // Runs storage-reporter or the registry tool with args; outputs with Unix line ends.
    Outcome Reporter(const Args &args, int timeout_seconds = 120) const;
    Outcome Reg(const Args &args, int timeout_seconds = 120) const;
    // A host path as the program under test names it: through Wine's Z: drive under Wine.
    std::string Path(const std::string &host_path) const;
    // The type and data that query shows for the value name ("" for the unnamed one) of key,
    // or an empty type when it shows none.
    struct Value {
        std::string type, data;
    };
    Value Query(const std::string &key, const std::string &name) const;
    // The data alone, or "<missing>".
    std::string Data(const std::string &key, const std::string &name) const;
};

// The host build's programs over the store file store.
Programs HostPrograms(const std::string &reporter, const std::string &reg,
                      const std::string &store);

// The Windows build's storage-reporter.exe and Wine's reg.exe in the Wine prefix.
Programs WinePrograms(const std::string &wine, const std::string &reporter,
                      const std::string &prefix);

// A file's bytes, or "<missing>" when it cannot be read; and a file made of bytes.
std::string ReadFile(const std::string &path);
void WriteFile(const std::string &path, const std::string &bytes);

// A new folder below /tmp, for a test to remove with RemoveFolder.
std::string MakeTempFolder(const char *prefix);
void RemoveFolder(const std::string &folder);

// Takes (F_WRLCK) or releases (F_UNLCK) an open-file-description lock on the byte at start of
// fd, without waiting, as the programs lock their queue's and temporary files; fcntl's result.
int LockByte(int fd, long start, short type);

// Sets the file's times to seconds ago; false when it cannot.
bool MakeOlder(const std::string &path, int seconds);

#endif
