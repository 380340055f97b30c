// hostreg export KEY FILE [/y]
#include "hostreg.h"
#include "messages.h"

#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace hostreg
{

namespace
{

// A string in a .reg file: quotes, backslashes and line ends escaped; it ends at a null.
WString Escape(const WString &text)
{
    WString out;
    for (WCHAR c : text) {
        if (c == 0) break;
        if (c == '\r')
            out += TEXT("\\r");
        else if (c == '\n')
            out += TEXT("\\n");
        else if (c == '\\' || c == '"')
            out += WString(1, '\\') + c;
        else
            out.push_back(c);
    }
    return out;
}

// Data as hex:/hex(N): bytes, wrapped as Wine wraps them: a line goes on after "\" and two
// spaces once it reaches 77 columns.
WString HexData(DWORD type, const std::vector<BYTE> &data, size_t line_length)
{
    char prefix[16];
    if (type == REG_BINARY)
        snprintf(prefix, sizeof prefix, "hex:");
    else
        snprintf(prefix, sizeof prefix, "hex(%x):", (unsigned)type);
    WString out = Widen(prefix);
    line_length += strlen(prefix);
    for (size_t i = 0; i < data.size(); i++) {
        char byte[4];
        snprintf(byte, sizeof byte, "%02x", data[i]);
        out += Widen(byte);
        if (i + 1 == data.size()) break;
        out.push_back(',');
        line_length += 3;
        if (line_length >= 77) {
            out += TEXT("\\\r\n  ");
            line_length = 2;
        }
    }
    return out;
}

} // namespace

// Whether data is one whole string and its null that every reader of a .reg file takes back
// from quotes: not an odd byte, no null missing or inside, and no line end or lone surrogate,
// which Wine writes escaped or as they are but hivex, Samba and Windows' own reg read otherwise.
static bool QuotableString(const std::vector<BYTE> &data)
{
    size_t units = data.size() / 2;
    if (data.size() % 2 != 0 || units == 0) return false;
    for (size_t i = 0; i < units; i++) {
        WCHAR c = (WCHAR)(data[2 * i] | data[2 * i + 1] << 8);
        if ((c == 0) != (i + 1 == units) || c == '\r' || c == '\n') return false;
        bool high = c >= 0xD800 && c <= 0xDBFF, low = c >= 0xDC00 && c <= 0xDFFF;
        WCHAR next = i + 1 < units ? (WCHAR)(data[2 * i + 2] | data[2 * i + 3] << 8) : 0;
        if (low || (high && !(next >= 0xDC00 && next <= 0xDFFF))) return false;
        if (high) i++; // the pair's low half
    }
    return true;
}

WString ValueLine(const Value &value)
{
    WString line = value.name.empty() ? Widen("@=") : TEXT("\"") + Escape(value.name) + TEXT("\"=");
    // A value whose bytes its usual notation would change is written as hex(N): of its bytes.
    if (value.type == REG_SZ && QuotableString(value.data)) {
        WString text((const WCHAR *)value.data.data(), value.data.size() / sizeof(WCHAR));
        return line + TEXT("\"") + Escape(text) + TEXT("\"\r\n");
    }
    if (value.type == REG_SZ) return line + HexData(REG_SZ, value.data, line.size()) + TEXT("\r\n");
    if (value.type == REG_DWORD && value.data.size() == 4) {
        char number[16];
        snprintf(number, sizeof number, "dword:%08x",
                 (unsigned)(value.data[0] | value.data[1] << 8 | value.data[2] << 16 |
                            (unsigned)value.data[3] << 24));
        return line + Widen(number) + TEXT("\r\n");
    }
    return line + HexData(value.type, value.data, line.size()) + TEXT("\r\n");
}

namespace
{

// The key and everything below it, in the registry's order.
LONG ExportKey(HKEY handle, const WString &full_name, WString *out, bool *partial)
{
    return WalkTree(handle, true, partial, [&](HKEY key, const WString &path, int) {
        *out += TEXT("\r\n[") + KeyPath(full_name, path) + TEXT("]\r\n");
        std::vector<Value> values;
        LONG error = ReadValues(key, &values);
        for (const Value &value : values)
            *out += ValueLine(value);
        return error;
    });
}

// What a file is, when it is not one that an export may replace: a regular file, or a link
// (replaced, its target untouched); null for those.
const char *NotReplaceable(const std::string &path)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) return nullptr;
    if (S_ISDIR(st.st_mode)) return "a folder";
    if (S_ISCHR(st.st_mode)) return "a character device";
    if (S_ISBLK(st.st_mode)) return "a block device";
    if (S_ISFIFO(st.st_mode)) return "a FIFO";
    if (S_ISSOCK(st.st_mode)) return "a socket";
    return "not a regular file";
}

// Writes bytes to path whole or not at all, as the host replaces a file (HostReplaceFile); false
// with the reason printed.
bool WriteWhole(const std::string &path, const std::string &bytes)
{
    if (const char *kind = NotReplaceable(path)) {
        PrintError((path + ": " + kind + ", not a file an export replaces").c_str());
        return false;
    }
    BOOL replaced;
    if (HostReplaceFile(path.c_str(), bytes.data(), bytes.size(), &replaced) == ERROR_SUCCESS)
        return true;
    const char *detail = GetLastErrorDetail() ? GetLastErrorDetail() : "";
    PrintError(replaced ? (path + ": written, but its folder's flush failed: " + detail).c_str()
                        : detail);
    return false;
}

} // namespace

int Export(const Command &command)
{
    bool overwrite = command.Has("y");
    Key key;
    if (!ParseKey(command.operands[0], &key)) return 1;
    // The file holds one state of the store, whatever writers do meanwhile.
    Snapshot snapshot;
    HKEY handle;
    if (!OpenToRead(key, &handle)) return 1;
    WString text = WString(1, 0xFEFF) + Widen("Windows Registry Editor Version 5.00\r\n");
    bool partial = false; // a user's tree below HKEY_USERS could not be read: the rest is written
    LONG error = ExportKey(handle, key.full_name, &text, &partial);
    RegCloseKey(handle);
    snapshot.End();
    if (error != ERROR_SUCCESS) {
        PrintRegistryError(error, says::kCannotReadKey);
        return 1;
    }
    text += TEXT("\r\n");
    std::string path = ToUtf8(command.operands[1]);
    if (!overwrite && access(path.c_str(), F_OK) == 0 &&
        !Confirm(TEXT("The file '") + WString(command.operands[1]) +
                 TEXT("' already exists. Do you want to overwrite it?"))) {
        Print("hostreg: The operation was cancelled\n");
        return 0;
    }
    // UTF-16LE, as the host's WCHAR is.
    bool written =
        WriteWhole(path, std::string((const char *)text.data(), text.size() * sizeof(WCHAR)));
    return written && !partial ? 0 : 1;
}

} // namespace hostreg
