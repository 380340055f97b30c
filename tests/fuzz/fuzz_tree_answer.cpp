// Root's parse of a user's reader's answer: whatever the answer, to whichever question, the parse
// either takes it into the copy within the registry's bounds or refuses it leaving the copy as
// it was. The first byte chooses the question; the rest is the answer.
#include "names.h"
#include "store.h"
#include "user_tree.h"

#include <sqlite3.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>

static int64_t Count(sqlite3 *copy, const char *sql)
{
    sqlite3_stmt *statement = nullptr;
    if (sqlite3_prepare_v2(copy, sql, -1, &statement, nullptr) != SQLITE_OK) abort();
    int64_t count = sqlite3_step(statement) == SQLITE_ROW ? sqlite3_column_int64(statement, 0) : -1;
    sqlite3_finalize(statement);
    return count;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0) return 0;
    static const bool configured = host::ConfigureSqlite() == SQLITE_OK;
    if (!configured) abort();
    static const host::TreeScope scopes[] = {host::kTreePath, host::kTreeValue, host::kTreeKey,
                                             host::kTreeSubtree};
    static const char16_t *const paths[][2] = {
        {nullptr, nullptr}, {u"Software", nullptr}, {u"Software", u"R"}};
    host::TreeQuestion question = {{}, scopes[data[0] & 3], u"V"};
    for (const char16_t *name : paths[(data[0] >> 2) % 3])
        if (name) question.path.push_back(name);
    sqlite3 *copy = nullptr;
    if (host::NewTreeCopy("/fuzz", &copy) != ERROR_SUCCESS) abort();
    int version = 0;
    LONG error = host::MergeTreeAnswer(std::string((const char *)data + 1, size - 1), "/fuzz",
                                       question, copy, &version);
    int64_t keys = Count(copy, "SELECT count(*) FROM key"),
            values = Count(copy, "SELECT count(*) FROM value");
    if (error != ERROR_SUCCESS && error != ERROR_FILE_NOT_FOUND && (keys != 2 || values != 0))
        abort(); // a refused answer left something of itself
    // A refusal's reason is one line of text to show, whatever the answer said.
    for (const char *c = GetLastErrorDetail(); error != ERROR_SUCCESS && c && *c; c++)
        if ((unsigned char)*c < 0x20 || *c == 0x7F) abort();
    // Nothing deeper than the registry holds, nor a key named with a backslash.
    if (Count(copy, "WITH RECURSIVE d(id, depth) AS (SELECT 2, 0 UNION ALL SELECT key.id, "
                    "depth + 1 FROM key JOIN d ON key.parent = d.id) SELECT max(depth) FROM d") >
        (int64_t)host::kMaxKeyDepth)
        abort();
    if (Count(copy, "SELECT count(*) FROM key WHERE instr(name, x'5c00') % 2 = 1") != 0) abort();
    sqlite3_close(copy);
    return 0;
}
