// hostreg add KEY [/v NAME | /ve] [/t TYPE] [/s SEPARATOR] [/d DATA] [/f]
#include "hostreg.h"

namespace hostreg
{

namespace
{

struct AddArguments {
    LPCWSTR key = nullptr;
    LPCWSTR value_name = nullptr;
    bool value_empty = false;
    LPCWSTR type = nullptr;
    LPCWSTR data = nullptr;
    bool force = false;
};

bool ParseAdd(int argc, WCHAR *argv[], AddArguments *args)
{
    args->key = argv[2];
    bool separator = false;
    for (int i = 3; i < argc; i++) {
        LPCWSTR *operand = nullptr;
        if (IsSwitch(argv[i], "v"))
            operand = &args->value_name;
        else if (IsSwitch(argv[i], "t"))
            operand = &args->type;
        else if (IsSwitch(argv[i], "d"))
            operand = &args->data;
        if (operand) {
            if (*operand || i + 1 >= argc) return false;
            *operand = argv[++i];
        } else if (IsSwitch(argv[i], "ve") && !args->value_empty) {
            args->value_empty = true;
        } else if (IsSwitch(argv[i], "f") && !args->force) {
            args->force = true;
        } else if (IsSwitch(argv[i], "s") && !separator && i + 1 < argc) {
            separator = true; // only REG_MULTI_SZ uses it, which hostreg does not write
            i++;
        } else {
            return false;
        }
    }
    return !(args->value_name && args->value_empty);
}

// The registry type a /t name selects; REG_NONE with ok false when hostreg does not write it.
DWORD TypeFromName(LPCWSTR name, bool *ok)
{
    static const struct {
        const char *name;
        DWORD type;
    } kTypes[] = {{"REG_SZ", REG_SZ},
                  {"REG_EXPAND_SZ", REG_EXPAND_SZ},
                  {"REG_DWORD", REG_DWORD},
                  {"REG_BINARY", REG_BINARY}};
    *ok = true;
    if (!name) return REG_SZ;
    for (const auto &t : kTypes)
        if (EqualsIgnoreCase(name, t.name)) return t.type;
    *ok = false;
    return REG_NONE;
}

bool ParseDword(LPCWSTR text, DWORD *number)
{
    // As reg.exe: decimal, or hexadecimal after 0x; no sign, nothing after the digits.
    bool hex = text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    LPCWSTR digits = hex ? text + 2 : text;
    if (*digits == 0) return false;
    unsigned long long value = 0;
    for (; *digits; digits++) {
        int d;
        WCHAR c = *digits;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (hex && c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (hex && c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            return false;
        value = value * (hex ? 16 : 10) + (unsigned)d;
        if (value > 0xFFFFFFFFull) return false;
    }
    *number = (DWORD)value;
    return true;
}

bool ParseBinary(LPCWSTR text, std::string *bytes)
{
    WString hex(text);
    if (hex.size() % 2) hex.insert(hex.begin(), '0');
    for (size_t i = 0; i < hex.size(); i += 2) {
        int byte = 0;
        for (size_t j = i; j < i + 2; j++) {
            WCHAR c = hex[j];
            int d = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : -1;
            if (d < 0) return false;
            byte = byte * 16 + d;
        }
        bytes->push_back((char)byte);
    }
    return true;
}

// The bytes to store for data of type; false with the reason printed when data does not fit it.
bool EncodeData(DWORD type, LPCWSTR data, std::string *bytes)
{
    if (type == REG_DWORD) {
        DWORD number;
        if (!ParseDword(data, &number)) {
            PrintError("The option [/d] must be followed by a valid numeric value");
            return false;
        }
        bytes->assign((const char *)&number, sizeof number);
        return true;
    }
    if (type == REG_BINARY) {
        if (!ParseBinary(data, bytes)) {
            PrintError("The option [/d] must be followed by a valid hexadecimal value");
            return false;
        }
        return true;
    }
    WString text(data);
    bytes->assign((const char *)text.c_str(), (text.size() + 1) * sizeof(WCHAR));
    return true;
}

} // namespace

int Add(int argc, WCHAR *argv[])
{
    AddArguments args;
    if (!ParseAdd(argc, argv, &args)) return InvalidSyntax("ADD");
    Key key;
    if (!ParseKey(args.key, &key)) return 1;
    bool known;
    DWORD type = TypeFromName(args.type, &known);
    if (!known) {
        PrintError(TEXT("Unsupported registry data type [") + WString(args.type) + TEXT("]"));
        return 1;
    }
    if (type == REG_DWORD && !args.data) {
        PrintError("Invalid command line parameters");
        return 1;
    }
    std::string bytes;
    if (!EncodeData(type, args.data ? args.data : TEXT(""), &bytes)) return 1;

    HKEY handle;
    LONG error = RegCreateKeyExW(key.root, key.path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                 KEY_READ | KEY_WRITE, nullptr, &handle, nullptr);
    if (error != ERROR_SUCCESS) {
        PrintRegistryError(error, "Unable to access or create the specified registry key");
        return 1;
    }
    LPCWSTR name = args.value_name ? args.value_name : TEXT("");
    if (!args.force &&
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
        PrintRegistryError(error, "Unable to access or create the specified registry key");
        return 1;
    }
    return Succeeded();
}

} // namespace hostreg
