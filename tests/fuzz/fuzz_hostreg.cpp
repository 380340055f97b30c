// hostreg's argument and key-path parsing, end to end: the input is up to eight arguments, one
// per line, run against a store in memory-backed storage. It must never crash or leak, whatever
// it is given.
#include "hostapi.h"
#include "unicode.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

extern "C" int wmain(int argc, WCHAR *argv[]);

static std::string folder;

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // A folder of the fuzzer's own: the store refuses one that others can write, as /dev/shm is.
    char made[] = "/dev/shm/hostreg-fuzz-XXXXXX";
    if (!mkdtemp(made)) abort();
    folder = made;
    setenv("HOSTREG_PATH", (folder + "/registry.db").c_str(), 1);
    atexit([] {
        for (const char *suffix : {"", "-wal", "-shm"})
            unlink((folder + "/registry.db" + suffix).c_str());
        rmdir(folder.c_str());
    });
    // Prompts read stdin; hostreg's own output is silenced with -close_fd_mask=3.
    if (!freopen("/dev/null", "r", stdin)) abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text((const char *)data, size);
    std::vector<std::u16string> arguments = {u"hostreg"};
    size_t start = 0;
    while (start <= text.size() && arguments.size() < 9) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::u16string argument;
        if (!host::Utf8ToUtf16(text.substr(start, end - start).c_str(), &argument)) return 0;
        arguments.push_back(argument);
        start = end + 1;
    }
    // export writes, and import reads, files the arguments name anywhere: not for a fuzzer.
    if (arguments.size() > 1) {
        std::u16string op = arguments[1];
        for (auto &c : op)
            if (c >= 'A' && c <= 'Z') c = (char16_t)(c - 'A' + 'a');
        if (op == u"export" || op == u"import") return 0;
    }
    std::vector<WCHAR *> argv;
    for (auto &a : arguments)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    int status = wmain((int)arguments.size(), argv.data());
    if (status != 0 && status != 1) abort();
    return 0;
}
