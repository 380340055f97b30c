// hostreg add KEY [/v NAME | /ve] [/t TYPE] [/s SEPARATOR] [/d DATA] [/f]
#include "hostreg.h"
#include "messages.h"

namespace hostreg
{

namespace
{

// The registry type a /t name selects; REG_NONE with ok false when hostreg does not write it.
DWORD TypeFromName(LPCWSTR name, bool *ok)
{
    static const struct {
        const char *name;
        DWORD type;
    } kTypes[] = {{"REG_SZ", REG_SZ},
                  {"REG_EXPAND_SZ", REG_EXPAND_SZ},
                  {"REG_DWORD", REG_DWORD},
                  {"REG_BINARY", REG_BINARY},
                  {"REG_MULTI_SZ", REG_MULTI_SZ},
                  {"REG_QWORD", REG_QWORD},
                  {"REG_NONE", REG_NONE},
                  {"REG_DWORD_LITTLE_ENDIAN", REG_DWORD_LITTLE_ENDIAN},
                  {"REG_DWORD_BIG_ENDIAN", REG_DWORD_BIG_ENDIAN}};
    *ok = true;
    if (!name) return REG_SZ;
    for (const auto &t : kTypes)
        if (EqualsIgnoreCase(name, t.name)) return t.type;
    *ok = false;
    return REG_NONE;
}

// As reg.exe: decimal, or hexadecimal after 0x; no sign, nothing after the digits, at most max.
bool ParseNumber(LPCWSTR text, unsigned long long max, unsigned long long *number)
{
    bool hex = text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    LPCWSTR digits = hex ? text + 2 : text;
    if (*digits == 0) return false;
    unsigned long long value = 0;
    for (; *digits; digits++) {
        int d = HexDigit(*digits);
        if (d < 0 || (!hex && d > 9)) return false;
        if (value > (max - (unsigned)d) / (hex ? 16 : 10)) return false;
        value = value * (hex ? 16 : 10) + (unsigned)d;
    }
    *number = value;
    return true;
}

// REG_MULTI_SZ's strings, split at the separator (\0 as the two characters when none is
// given), each with its null and one more at the end; false for an empty string between two.
// The separator alone is the empty list, two nulls, as Wine stores it.
bool EncodeMultiString(LPCWSTR data, LPCWSTR separator, WString *out)
{
    WString text(data), items;
    WString sep = separator ? WString(1, separator[0]) : Widen("\\0");
    if (text == sep) {
        *out = WString(2, 0);
        return true;
    }
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find(sep, at);
        if (end == WString::npos) end = text.size();
        if (end == at) return false;
        items += text.substr(at, end - at);
        items.push_back(0);
        at = end + sep.size();
    }
    items.push_back(0);
    *out = items;
    return true;
}

bool ParseBinary(LPCWSTR text, std::string *bytes)
{
    WString hex(text);
    if (hex.size() % 2) hex.insert(hex.begin(), '0');
    for (size_t i = 0; i < hex.size(); i += 2) {
        int byte = 0;
        for (size_t j = i; j < i + 2; j++) {
            int d = HexDigit(hex[j]);
            if (d < 0) return false;
            byte = byte * 16 + d;
        }
        bytes->push_back((char)byte);
    }
    return true;
}

} // namespace

const char *EncodeData(DWORD type, LPCWSTR data, LPCWSTR separator, std::string *bytes)
{
    if (type == REG_DWORD || type == REG_DWORD_BIG_ENDIAN || type == REG_QWORD) {
        unsigned long long number;
        if (!ParseNumber(data, type == REG_QWORD ? ~0ull : 0xFFFFFFFFull, &number))
            return says::kInvalidNumber;
        size_t size = type == REG_QWORD ? 8 : 4;
        // REG_DWORD_BIG_ENDIAN holds its number big-endian, as the type says.
        for (size_t i = 0; i < size; i++) {
            size_t shift = type == REG_DWORD_BIG_ENDIAN ? 8 * (size - 1 - i) : 8 * i;
            bytes->push_back((char)(number >> shift & 0xFF));
        }
        return nullptr;
    }
    if (type == REG_BINARY) {
        if (!ParseBinary(data, bytes)) return says::kInvalidHex;
        return nullptr;
    }
    WString text(data);
    if (type == REG_MULTI_SZ) {
        if (*data && !EncodeMultiString(data, separator, &text)) return says::kInvalidString;
        if (!*data) text = WString(1, 0); // an empty list is one null, as Wine stores it
        bytes->assign((const char *)text.data(), text.size() * sizeof(WCHAR));
        return nullptr;
    }
    // REG_SZ, REG_EXPAND_SZ and REG_NONE: the text and its null, as Wine stores them.
    bytes->assign((const char *)text.c_str(), (text.size() + 1) * sizeof(WCHAR));
    return nullptr;
}

int Add(const Command &command)
{
    LPCWSTR value_name = command.Operand("v"), type_name = command.Operand("t"),
            data = command.Operand("d"), separator = command.Operand("s");
    if (value_name && command.Has("ve")) return InvalidSyntax("ADD");
    if (separator && WString(separator).size() != 1) return InvalidSyntax("ADD"); // as Wine
    Key key;
    if (!ParseKey(command.operands[0], &key)) return 1;
    bool known;
    DWORD type = TypeFromName(type_name, &known);
    if (!known) {
        PrintError(Widen(says::kUnsupportedType) + TEXT(" [") + WString(type_name) + TEXT("]"));
        return 1;
    }
    // A number without /d is refused as Wine refuses it (but REG_QWORD's, which Wine stores as 0).
    if ((type == REG_DWORD || type == REG_DWORD_BIG_ENDIAN || type == REG_QWORD) && !data) {
        PrintError(says::kInvalidParameters);
        return 1;
    }
    std::string bytes;
    if (const char *why = EncodeData(type, data ? data : TEXT(""), separator, &bytes)) {
        PrintError(why);
        return 1;
    }

    HKEY handle;
    LONG error = RegCreateKeyExW(key.root, key.path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                 KEY_READ | KEY_WRITE, nullptr, &handle, nullptr);
    if (error != ERROR_SUCCESS) {
        PrintRegistryError(error, says::kCannotOpenOrCreateKey);
        return 1;
    }
    LPCWSTR name = value_name ? value_name : TEXT("");
    if (!command.Has("f") &&
        RegQueryValueExW(handle, name, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS) {
        WString shown = *name ? WString(name) : Widen("(Default)");
        if (!Confirm(TEXT("The registry value '") + shown +
                     TEXT("' already exists. Do you want to overwrite it?"))) {
            RegCloseKey(handle);
            Print("hostreg: The operation was cancelled\n");
            return 0;
        }
    }
    error = RegSetValueExW(handle, name, 0, type, (const BYTE *)bytes.data(), (DWORD)bytes.size());
    RegCloseKey(handle);
    if (error != ERROR_SUCCESS) {
        PrintRegistryError(error, says::kCannotOpenOrCreateKey);
        return 1;
    }
    return Succeeded();
}

} // namespace hostreg
