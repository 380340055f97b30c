// Process start-up: the host passes UTF-8 arguments; the programs take UTF-16 ones, as wmain
// does on Windows.
#include "unicode.h"
#include "hostapi.h"

#include <stdio.h>
#include <string.h>

#include <new>
#include <vector>

extern "C" int wmain(int argc, WCHAR *argv[]);

static const char *ProgramName(const char *path)
{
    const char *slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

int main(int argc, char *argv[])
{
    std::vector<std::u16string> arguments((size_t)argc);
    std::vector<WCHAR *> vector((size_t)argc + 1, nullptr);
    for (int i = 0; i < argc; i++) {
        if (!host::Utf8ToUtf16(argv[i], &arguments[(size_t)i])) {
            fprintf(stderr, "%s: argument %d is not valid UTF-8\n", ProgramName(argv[0]), i);
            return 1;
        }
        vector[(size_t)i] = &arguments[(size_t)i][0];
    }
    // The programs' own code allocates nothing; the host layer's strings may. Nothing is
    // committed on the way out, so whatever was under way is rolled back.
    try {
        return wmain(argc, vector.data());
    } catch (const std::bad_alloc &) {
        fprintf(stderr, "%s: out of memory\n", ProgramName(argv[0]));
        return 1;
    }
}
