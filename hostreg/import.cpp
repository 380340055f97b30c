// hostreg import FILE
#include "hostreg.h"
#include "messages.h"
#include "RootNames.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace hostreg
{

namespace
{

// Where a line lies in the decoded text, without its line end.
struct Span {
    size_t start, length;
};

// An 8-bit file that is not UTF-8 is in the ANSI code page, as Wine reads it: Windows-1252, whose
// bytes 0x80 to 0x9F are the characters below (0 where it has none); the others are Latin-1.
void DecodeWindows1252(const std::string &bytes, size_t start, WString *text)
{
    static const WCHAR k80To9F[32] = {
        0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
        0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
        0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};
    text->reserve(bytes.size() - start);
    for (size_t i = start; i < bytes.size(); i++) {
        unsigned char b = (unsigned char)bytes[i];
        WCHAR c = b >= 0x80 && b < 0xA0 ? k80To9F[b - 0x80] : (WCHAR)b;
        text->push_back(c ? c : (WCHAR)b);
    }
}

// The longest line import reads, in characters: far longer than any line Wine's export writes
// (it wraps data at 80 columns), long enough for a string value of 1 MiB.
const size_t kMaxLineChars = 1 << 20;
// The longest value continued over lines, in characters: a binary value of some 2.8 MB, as Wine
// exports it, 80 columns a line. The continued value is held whole while it is read.
const size_t kMaxContinuedChars = 8 << 20;

// The file's text and where its lines lie in it: UTF-16LE after a byte-order mark (Windows
// Registry Editor 5.00), else UTF-8 when they are valid UTF-8, and Windows-1252 otherwise; line
// ends \r\n or \n. False when a line is longer than kMaxLineChars (its number in *long_line,
// from 0).
bool DecodeLines(const std::string &bytes, WString *text, std::vector<Span> *lines, bool *unicode,
                 size_t *long_line)
{
    *unicode =
        bytes.size() >= 2 && (unsigned char)bytes[0] == 0xFF && (unsigned char)bytes[1] == 0xFE;
    if (*unicode) {
        text->reserve(bytes.size() / 2);
        for (size_t i = 2; i + 1 < bytes.size(); i += 2)
            text->push_back((WCHAR)((unsigned char)bytes[i] | (unsigned char)bytes[i + 1] << 8));
    } else {
        size_t start = bytes.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
        int size = (int)(bytes.size() - start);
        int units = size ? MultiByteToWideChar(CP_UTF8, 0, bytes.data() + start, size, NULL, 0) : 0;
        if (size && !units) {
            DecodeWindows1252(bytes, start, text);
        } else {
            text->resize((size_t)units);
            if (units)
                MultiByteToWideChar(CP_UTF8, 0, bytes.data() + start, size, &(*text)[0], units);
        }
    }
    *long_line = (size_t)-1;
    size_t at = 0;
    while (at <= text->size()) {
        size_t end = text->find('\n', at);
        if (end == WString::npos) end = text->size();
        size_t length = end - at;
        if (length > 0 && (*text)[end - 1] == '\r') length--;
        if (length > kMaxLineChars) {
            *long_line = lines->size();
            return false;
        }
        lines->push_back({at, length});
        at = end + 1;
    }
    return true;
}

bool IsBlank(WCHAR c)
{
    return c == ' ' || c == '\t';
}

WString Trim(const WString &text)
{
    size_t start = 0, end = text.size();
    while (start < end && IsBlank(text[start]))
        start++;
    while (end > start && IsBlank(text[end - 1]))
        end--;
    return text.substr(start, end - start);
}

// A quoted string from text[*at] (the opening quote), its escapes undone; *at ends past it.
bool ParseQuoted(const WString &text, size_t *at, WString *out)
{
    if (*at >= text.size() || text[*at] != '"') return false;
    for (size_t i = *at + 1; i < text.size(); i++) {
        WCHAR c = text[i];
        if (c == '"') {
            *at = i + 1;
            return true;
        }
        if (c == '\\' && i + 1 < text.size()) {
            WCHAR next = text[++i];
            // Another escape keeps its character, said on stderr in Wine's words.
            if (next != 'n' && next != 'r' && next != '0' && next != '\\' && next != '"')
                PrintError(Widen(says::kUnrecognizedEscape) + TEXT(" [\\") + WString(1, next) +
                           TEXT("]"));
            out->push_back(next == 'n' ? '\n' : next == 'r' ? '\r' : next == '0' ? 0 : next);
        } else {
            out->push_back(c);
        }
    }
    return false;
}

// Comma-separated two-digit hex bytes.
bool ParseHexBytes(const WString &text, std::vector<BYTE> *bytes)
{
    WString rest = Trim(text);
    if (rest.empty()) return true;
    size_t at = 0;
    for (;;) {
        while (at < rest.size() && IsBlank(rest[at]))
            at++;
        if (at + 2 > rest.size()) return false;
        int high = HexDigit(rest[at]), low = HexDigit(rest[at + 1]);
        if (high < 0 || low < 0) return false;
        bytes->push_back((BYTE)(high * 16 + low));
        at += 2;
        while (at < rest.size() && IsBlank(rest[at]))
            at++;
        if (at == rest.size()) return true;
        if (rest[at] != ',') return false;
        at++;
        while (at < rest.size() && IsBlank(rest[at]))
            at++;
        if (at == rest.size()) return true; // a trailing comma, as some editors leave
    }
}

// Data without the comment that may follow it (";" to the end of the line), as Wine reads it.
WString WithoutComment(const WString &data)
{
    size_t semicolon = data.find(';');
    return Trim(semicolon == WString::npos ? data : data.substr(0, semicolon));
}

// The data after "=": a string, -, dword:, hex: or hex(N):, each of which a comment may follow.
// Null when it is one of those; else why not. In a REGEDIT4 file (regedit4), the strings in
// hex(1), hex(2) and hex(7) are text of the ANSI code page, a byte a character; under version
// 5.00, hex(N) holds the value's bytes as they stand, whatever the file's encoding (as Microsoft
// documents it and as hivexregedit writes them).
const char kNeither[] = "data that is neither a string, -, dword: nor hex:";

// A quoted string (data starts at its quote), as REG_SZ with its null.
const char *ParseString(const WString &data, Change *change)
{
    size_t at = 0;
    WString value;
    if (!ParseQuoted(data, &at, &value)) return kNeither;
    WString rest = Trim(data.substr(at));
    if (!rest.empty() && rest[0] != ';') return kNeither;
    // The registry's strings end at a null: "a\0b" would be stored as a.
    if (value.find((WCHAR)0) != WString::npos) return "a string with a null character";
    change->type = REG_SZ;
    value.push_back(0);
    change->data.assign((const BYTE *)value.data(),
                        (const BYTE *)value.data() + value.size() * sizeof(WCHAR));
    return nullptr;
}

// dword: and at most eight hex digits, as REG_DWORD.
const char *ParseDword(const WString &data, Change *change)
{
    WString digits = Trim(data.substr(6));
    if (digits.empty() || digits.size() > 8) return kNeither;
    DWORD number = 0;
    for (WCHAR c : digits) {
        if (HexDigit(c) < 0) return kNeither;
        number = number * 16 + (DWORD)HexDigit(c);
    }
    change->type = REG_DWORD;
    for (int i = 0; i < 4; i++)
        change->data.push_back((BYTE)(number >> (8 * i)));
    return nullptr;
}

// hex: or hex(N): and its bytes (the type's rules in ParseData's comment).
const char *ParseHex(const WString &data, size_t colon, bool regedit4, Change *change)
{
    WString kind = data.substr(0, colon);
    if (kind == TEXT("hex")) {
        change->type = REG_BINARY;
    } else if (kind.size() > 5 && kind.compare(0, 4, TEXT("hex(")) == 0 && kind.back() == ')') {
        DWORD type = 0;
        for (size_t i = 4; i + 1 < kind.size(); i++) {
            // A type is 32 bits: more would be cut to another type.
            if (HexDigit(kind[i]) < 0 || type > 0x0FFFFFFF) return kNeither;
            type = type * 16 + (DWORD)HexDigit(kind[i]);
        }
        change->type = type;
    } else {
        return kNeither;
    }
    if (!ParseHexBytes(data.substr(colon + 1), &change->data)) return kNeither;
    // REGEDIT4 files hold strings in hex in the ANSI code page, a byte a character, as their
    // quoted strings are read: they are stored as UTF-16.
    if (regedit4 &&
        (change->type == REG_SZ || change->type == REG_EXPAND_SZ || change->type == REG_MULTI_SZ)) {
        WString wide;
        DecodeWindows1252(std::string(change->data.begin(), change->data.end()), 0, &wide);
        change->data.assign((const BYTE *)wide.data(), (const BYTE *)wide.data() + wide.size() * 2);
    }
    // A list whose last string lacks its null gets one, as Wine's import adds it.
    size_t size = change->data.size();
    if (change->type == REG_MULTI_SZ && size >= 2 && size % 2 == 0 &&
        (change->data[size - 2] || change->data[size - 1]))
        change->data.insert(change->data.end(), 2, 0);
    return nullptr;
}

const char *ParseData(const WString &text, bool regedit4, Change *change)
{
    WString data = Trim(text);
    if (data == TEXT("-")) {
        change->kind = Change::kDeleteValue;
        return nullptr;
    }
    change->kind = Change::kSetValue;
    if (!data.empty() && data[0] == '"') return ParseString(data, change);
    data = WithoutComment(data);
    if (data.compare(0, 6, TEXT("dword:")) == 0) return ParseDword(data, change);
    size_t colon = data.find(':');
    if (colon == WString::npos) return kNeither;
    return ParseHex(data, colon, regedit4, change);
}

// Why the registry would refuse a key of this path (names over the length limit, or deeper than
// the depth limit), or empty.
std::string KeyBeyondLimits(const WString &path)
{
    size_t depth = 0, length = 0;
    for (size_t i = 0; i <= path.size(); i++) {
        if (i < path.size() && path[i] != '\\') {
            length++;
            continue;
        }
        if (length > kMaxKeyNameChars)
            return "a key name over " + std::to_string(kMaxKeyNameChars) + " characters";
        depth += length > 0;
        length = 0;
    }
    if (depth <= kMaxKeyDepth) return std::string();
    return "a key deeper than " + std::to_string(kMaxKeyDepth) + " levels below its root";
}

// The line spans[*i] with the lines it goes on to: a line that ends in a backslash goes on on the
// next one, and comment lines between are skipped, as Wine skips them. *i ends at the last line
// taken; a reason when the whole is too long, else "".
std::string JoinContinued(const WString &text, const std::vector<Span> &spans, size_t *i,
                          WString *line)
{
    auto Line = [&](size_t n) { return Trim(text.substr(spans[n].start, spans[n].length)); };
    *line = Line(*i);
    while (!line->empty() && line->back() == '\\' && *i + 1 < spans.size()) {
        line->pop_back();
        WString next = Line(++*i);
        if (line->size() + next.size() > kMaxContinuedChars)
            return "a value continued past " + std::to_string(kMaxContinuedChars) + " characters";
        if (!next.empty() && next[0] == ';' && *i + 1 < spans.size()) {
            line->push_back('\\');
            continue;
        }
        *line += next;
    }
    return "";
}

// A key's line, [KEY] or [-KEY], as the change to make or delete it; a reason when it is not one.
std::string ParseKeyLine(const WString &line, Change *change)
{
    size_t close = line.rfind(']');
    if (close == WString::npos) return "a key without its closing \"]\"";
    bool remove = line.size() > 1 && line[1] == '-';
    WString name = line.substr(remove ? 2 : 1, close - (remove ? 2 : 1));
    WString why;
    if (!ParseKey(name.c_str(), &change->key, &why)) return "not a key name: " + ToUtf8(why);
    std::string limit = KeyBeyondLimits(change->key.path);
    if (!limit.empty()) return limit;
    change->kind = remove ? Change::kDeleteKey : Change::kMakeKey;
    return "";
}

// A value's line, "NAME"=DATA or @=DATA, as the change to set or delete it in key (null before
// any key); a reason when it is not one.
std::string ParseValueLine(const WString &line, const Key *key, bool regedit4, Change *change)
{
    size_t at = 0;
    if (line[0] == '@') {
        at = 1;
    } else if (!ParseQuoted(line, &at, &change->name)) {
        return "neither a key, a value nor a comment";
    } else if (change->name.find((WCHAR)0) != WString::npos) {
        // The registry's names end at a null: "a\0b" would be the value a.
        return "a value name with a null character";
    } else if (change->name.size() > kMaxValueNameChars) {
        return "a value name over " + std::to_string(kMaxValueNameChars) + " characters";
    }
    while (at < line.size() && IsBlank(line[at]))
        at++;
    if (at >= line.size() || line[at] != '=') return "a value without \"=\"";
    if (!key) return "a value before any key";
    change->key = *key;
    const char *why = ParseData(line.substr(at + 1), regedit4, change);
    return why ? why : "";
}

// Parses the file's lines, giving each change to take as it comes; false with "path:LINE: reason"
// in *error, or with *error empty when take refused a change.
bool ParseLines(const std::string &path, const WString &text, const std::vector<Span> &spans,
                bool unicode, const ChangeSink &take, std::string *error)
{
    auto fail = [&](size_t line, const std::string &why) {
        char where[32];
        snprintf(where, sizeof where, ":%zu: ", line + 1);
        *error = path + where + why;
        return false;
    };
    // The header is the first line, as it stands: Wine refuses a file with anything before it,
    // or blanks after it.
    WString header = spans.empty() ? WString() : text.substr(spans[0].start, spans[0].length);
    // A UTF-16 file is version 5.00; a byte-wide one REGEDIT4, or 5.00 saved as UTF-8.
    bool version5 = header == Widen("Windows Registry Editor Version 5.00");
    if (!version5 && (unicode || header != Widen("REGEDIT4")))
        return fail(0, "not a registry file (no \"Windows Registry Editor Version 5.00\" "
                       "or \"REGEDIT4\" header)");
    bool have_key = false;
    Key key;
    for (size_t i = 1; i < spans.size(); i++) {
        size_t number = i;
        WString line;
        std::string why = JoinContinued(text, spans, &i, &line);
        if (!why.empty()) return fail(number, why);
        if (line.empty() || line[0] == ';' || line[0] == '#') continue;
        Change change;
        if (line[0] == '[') {
            why = ParseKeyLine(line, &change);
            have_key = why.empty() && change.kind == Change::kMakeKey;
            key = change.key;
        } else {
            why = ParseValueLine(line, have_key ? &key : nullptr, !version5, &change);
        }
        if (!why.empty()) return fail(number, why);
        if (!take(change)) return false;
    }
    return true;
}
} // namespace

bool ParseRegFile(const std::string &path, const std::string &bytes, const ChangeSink &take,
                  std::string *error)
{
    WString text;
    std::vector<Span> spans;
    bool unicode;
    size_t long_line = (size_t)-1;
    error->clear();
    if (!DecodeLines(bytes, &text, &spans, &unicode, &long_line)) {
        *error = path + ":" + std::to_string(long_line + 1) + ": a line longer than " +
                 std::to_string(kMaxLineChars) + " characters";
        return false;
    }
    return ParseLines(path, text, spans, unicode, take, error);
}

bool ParseRegFile(const std::string &path, const std::string &bytes, std::vector<Change> *changes,
                  std::string *error)
{
    return ParseRegFile(
        path, bytes,
        [&](const Change &change) {
            changes->push_back(change);
            return true;
        },
        error);
}

namespace
{

LONG Apply(const Change &change)
{
    HKEY handle;
    LONG error;
    switch (change.kind) {
    case Change::kMakeKey:
        error = RegCreateKeyExW(change.key.root, change.key.path.c_str(), 0, nullptr, 0,
                                KEY_READ | KEY_WRITE, nullptr, &handle, nullptr);
        if (error == ERROR_SUCCESS) RegCloseKey(handle);
        return error;
    case Change::kDeleteKey:
        if (change.key.path.empty()) return ERROR_ACCESS_DENIED; // a whole root stays
        error = RegDeleteTreeW(change.key.root, change.key.path.c_str());
        return error == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : error;
    default:
        error = RegOpenKeyExW(change.key.root, change.key.path.c_str(), 0, KEY_READ | KEY_WRITE,
                              &handle);
        if (error != ERROR_SUCCESS) return error;
        if (change.kind == Change::kSetValue)
            error = RegSetValueExW(handle, change.name.c_str(), 0, change.type, change.data.data(),
                                   (DWORD)change.data.size());
        else if ((error = RegDeleteValueW(handle, change.name.c_str())) == ERROR_FILE_NOT_FOUND)
            error = ERROR_SUCCESS;
        RegCloseKey(handle);
        return error;
    }
}

// The largest file import reads: far more than any registry that hostreg serves holds, and
// little enough to read whole.
const size_t kMaxImportBytes = 64 << 20;

// Reads the whole file into bytes; false with the reason printed. Only a regular file is read,
// opened without blocking so that a FIFO cannot hold hostreg, and a read error is a failure,
// never taken for the end of the file.
bool ReadWhole(const std::string &path, std::string *bytes)
{
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
        PrintError((std::string("The file '") + path + "' " + says::kFileNotFound).c_str());
        return false;
    }
    if (fd < 0) {
        PrintError(
            (std::string(says::kCannotOpenFile) + ": " + path + ": " + strerror(errno)).c_str());
        return false;
    }
    struct stat st;
    std::string why;
    if (fstat(fd, &st) != 0)
        why = std::string("cannot read: ") + strerror(errno);
    else if (!S_ISREG(st.st_mode))
        why = "not a regular file";
    else if ((size_t)st.st_size > kMaxImportBytes)
        why = "larger than 64 MiB, more than import reads";
    while (why.empty()) {
        char buffer[65536];
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) why = std::string("cannot read: ") + strerror(errno);
        if (n <= 0) break;
        bytes->append(buffer, (size_t)n);
        if (bytes->size() > kMaxImportBytes) why = "larger than 64 MiB, more than import reads";
    }
    close(fd);
    if (!why.empty()) PrintError((path + ": " + why + "; nothing was changed").c_str());
    return why.empty();
}

// Reports a failed import: what failed, and what the failure left of the file's changes.
void ImportFailed(LONG error, HKEY committed)
{
    std::string left = !committed ? "nothing was changed"
                                  : std::string("its changes below ") +
                                        (committed == HKEY_LOCAL_MACHINE ? LOCAL_MACHINE_NAME
                                                                         : CURRENT_USER_NAME) +
                                        " were made, the others not";
    const char *detail = GetLastErrorDetail();
    if (detail && error != ERROR_FILE_NOT_FOUND)
        fprintf(stderr, "hostreg: Unable to import the registry file: %s (error %ld): %s\n", detail,
                (long)error, left.c_str());
    else
        fprintf(stderr, "hostreg: Unable to import the registry file: %s\n", left.c_str());
}

} // namespace

int Import(const Command &command)
{
    std::string path = ToUtf8(command.operands[0]), bytes;
    if (!ReadWhole(path, &bytes)) return 1;
    // All of the file, or nothing of it: each change is made as it is read, in the batch's
    // transactions, which an error in the file rolls back, so that no more of the file than a
    // line is held at a time.
    LONG error = HostBeginChanges();
    std::string why;
    bool parsed = error == ERROR_SUCCESS && ParseRegFile(
                                                path, bytes,
                                                [&](const Change &change) {
                                                    error = Apply(change);
                                                    return error == ERROR_SUCCESS;
                                                },
                                                &why);
    if (!why.empty()) {
        HostRollbackChanges();
        PrintError((why + "; nothing was changed").c_str());
        return 1;
    }
    HKEY committed = nullptr;
    if (parsed && error == ERROR_SUCCESS) error = HostCommitChanges(&committed);
    if (error != ERROR_SUCCESS) {
        HostRollbackChanges();
        ImportFailed(error, committed);
        return 1;
    }
    return 0;
}

} // namespace hostreg
