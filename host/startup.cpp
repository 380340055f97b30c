// Process start-up: the host passes UTF-8 arguments; the programs take UTF-16 ones, as wmain
// does on Windows.
#include "hostlayer.h"

#include <stdio.h>
#include <string.h>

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
    return wmain(argc, vector.data());
}
