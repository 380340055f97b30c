// What the operations share: key names, switches, output and confirmation.
#include "hostreg.h"
#include "messages.h"
#include "RootNames.h"

#include <stdio.h>

namespace hostreg
{

// ParseKey accepts either spelling of a root but builds full_name from the long one, so HKLM\A is
// shown under LOCAL_MACHINE_NAME.
static const struct {
    HKEY root;
    const char *short_name;
    const char *long_name;
} kRoots[] = {
    {HKEY_LOCAL_MACHINE, "HKLM", LOCAL_MACHINE_NAME},
    {HKEY_CURRENT_USER, "HKCU", CURRENT_USER_NAME},
    {HKEY_USERS, "HKU", USERS_NAME},
};

// These choose ParseKey's message: a root listed here gets kOnlyTheseRoots, other unknown text
// gets kInvalidSystemKey with the argument quoted.
static const char *kOtherRoots[] = {"HKCR", "HKEY_CLASSES_ROOT", "HKCC", "HKEY_CURRENT_CONFIG"};

static WCHAR Lower(WCHAR c)
{
    return c >= 'A' && c <= 'Z' ? (WCHAR)(c - 'A' + 'a') : c;
}

// Leaves case to CompareStringOrdinal, as key names may hold letters beyond the A to Z that Lower
// folds. Lengths are passed, so neither string is cut at a null.
bool SameIgnoringCase(const WString &a, const WString &b)
{
    return CompareStringOrdinal(a.data(), (int)a.size(), b.data(), (int)b.size(), TRUE) ==
           CSTR_EQUAL;
}

// Cannot read past a shorter text: its null already differs from the next character of ascii. The
// last test refuses a longer one, so "REG_SZX" is not REG_SZ.
bool EqualsIgnoreCase(LPCWSTR text, const char *ascii)
{
    size_t i = 0;
    for (; ascii[i]; i++)
        if (Lower(text[i]) != Lower((WCHAR)ascii[i])) return false;
    return text[i] == 0;
}

// Whether text begins with the root name and then ends or goes on with a backslash.
static bool StartsWithRoot(LPCWSTR text, const char *root)
{
    size_t i = 0;
    for (; root[i]; i++)
        if (Lower(text[i]) != Lower((WCHAR)root[i])) return false;
    // Without this test "HKLMX" would pass for HKLM.
    return text[i] == 0 || text[i] == '\\';
}

// Casts one char at a time, which is right for ASCII but would not decode UTF-8.
WString Widen(const char *ascii)
{
    WString wide;
    while (*ascii)
        wide.push_back((WCHAR)*ascii++);
    return wide;
}

// On false, key may already be partly filled, so callers must not use it.
bool ParseKey(LPCWSTR argument, Key *key, WString *why)
{
    // The reason goes to why when it is given, else on stderr.
    auto refuse = [why](const WString &message) {
        if (why)
            *why = message;
        else
            PrintError(message);
        return false;
    };
    WString text(argument);
    size_t n = text.size();
    // The length test comes first because the tests here and below index text[n - 2] and text[2].
    // A doubled backslash at the end is refused here, as only one is stripped later.
    if (n < 3 || (text[n - 1] == '\\' && text[n - 2] == '\\')) {
        return refuse(Widen(says::kInvalidKey));
    }
    if (text[0] == '\\' && text[1] == '\\' && text[2] != '\\') {
        return refuse(Widen(says::kRemoteMachine));
    }
    const char *long_name = nullptr;
    for (const auto &root : kRoots) {
        if (StartsWithRoot(argument, root.short_name) || StartsWithRoot(argument, root.long_name)) {
            key->root = root.root;
            long_name = root.long_name;
        }
    }
    if (!long_name) {
        bool other_root = false;
        for (const char *other : kOtherRoots)
            other_root = other_root || StartsWithRoot(argument, other);
        return refuse(other_root ? Widen(says::kOnlyTheseRoots)
                                 : Widen(says::kInvalidSystemKey) + TEXT(" [") + WString(argument) +
                                       TEXT("]"));
    }
    key->full_name = Widen(long_name);
    key->path.clear();
    size_t slash = text.find('\\');
    if (slash == WString::npos) return true;
    key->path = text.substr(slash + 1);
    // "HKLM\" ends up here: the backslash is there but nothing follows it. "HKLM" alone has
    // returned above with an empty path, the root itself.
    if (key->path.empty()) return refuse(Widen(says::kInvalidSystemKey));
    // "HKLM\A\" becomes the path "A", which Copy's comparison of source and target relies on.
    if (key->path.back() == '\\') key->path.pop_back();
    key->full_name += TEXT("\\") + key->path;
    return true;
}

int HexDigit(WCHAR c)
{
    return c >= '0' && c <= '9'   ? c - '0'
           : c >= 'a' && c <= 'f' ? c - 'a' + 10
           : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                  : -1;
}

// An empty argument fails at its first character, so argument + 1 is not read beyond the null.
bool IsSwitch(LPCWSTR argument, const char *name)
{
    return (argument[0] == '/' || argument[0] == '-') && EqualsIgnoreCase(argument + 1, name);
}

std::string ToUtf8(const WString &text)
{
    // WideCharToMultiByte fails on a length of 0, so empty text is answered here. The first call
    // below only measures; with the length given, no null is counted or written.
    if (text.empty()) return std::string();
    int bytes = WideCharToMultiByte(CP_UTF8, 0, text.data(), (int)text.size(), NULL, 0, NULL, NULL);
    std::string utf8((size_t)bytes, '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), (int)text.size(), &utf8[0], bytes, NULL, NULL);
    return utf8;
}

// Writes UTF-16 text as UTF-8, unpaired surrogates as U+FFFD.
static void Put(FILE *stream, const WString &text)
{
    std::string utf8 = ToUtf8(text);
    // Written by length, so that a null inside a name or value does not cut the output short.
    fwrite(utf8.data(), 1, utf8.size(), stream);
}

void Print(const WString &text)
{
    Put(stdout, text);
}

void Print(const char *text)
{
    fputs(text, stdout);
}

void PrintError(const char *message)
{
    fprintf(stderr, "hostreg: %s\n", message);
}

void PrintError(const WString &message)
{
    fputs("hostreg: ", stderr);
    Put(stderr, message);
    fputs("\n", stderr);
}

void PrintRegistryError(LONG error, const char *message)
{
    const char *detail = GetLastErrorDetail();
    // A missing key or value gets the caller's own message even when a detail is recorded; for
    // other errors the detail replaces it.
    if (detail && error != ERROR_FILE_NOT_FOUND) {
        fprintf(stderr, "hostreg: %s (error %ld)\n", detail, (long)error);
        return;
    }
    PrintError(message);
}

bool UnopenableName(LONG error)
{
    return error == ERROR_BAD_PATHNAME || error == ERROR_INVALID_PARAMETER;
}

const char *CannotOpen(LONG error)
{
    return UnopenableName(error) ? says::kCannotOpenOrCreateKey : says::kKeyNotFound;
}

bool OpenToRead(const Key &key, HKEY *handle)
{
    LONG error = RegOpenKeyExW(key.root, key.path.c_str(), 0, KEY_READ, handle);
    if (error == ERROR_SUCCESS) return true;
    PrintRegistryError(error, says::kKeyNotFound);
    return false;
}

int InvalidSyntax(const char *op)
{
    fprintf(stderr, "hostreg: Invalid syntax. Type \"HOSTREG %s /?\" for help.\n", op);
    return 1;
}

int Succeeded()
{
    Print((std::string("hostreg: ") + says::kSucceeded + "\n").c_str());
    return 0;
}

Answer Ask(const WString &question, bool offer_all)
{
    for (;;) {
        Print(question + (offer_all ? TEXT(" (Yes|No|All)") : TEXT(" (Yes|No)")));
        // The question ends without a newline, so it could otherwise stay in the buffer while
        // fgets waits.
        fflush(stdout);
        char answer[64];
        // End of input counts as No: nothing is overwritten unasked, and the loop cannot spin on a
        // closed stdin.
        if (!fgets(answer, sizeof answer, stdin)) return kNo;
        if (answer[0] == 'y' || answer[0] == 'Y') return kYes;
        if (answer[0] == 'n' || answer[0] == 'N') return kNo;
        if (offer_all && (answer[0] == 'a' || answer[0] == 'A')) return kAll;
    }
}

bool Confirm(const WString &question)
{
    return Ask(question, false) == kYes;
}

LONG ReadValue(HKEY handle, LPCWSTR name, DWORD *type, std::vector<BYTE> *data)
{
    DWORD size = 0;
    LONG error = RegQueryValueExW(handle, name, nullptr, type, nullptr, &size);
    // The value may grow between the two calls. If it was measured at 4 bytes and is now 10, the
    // read gives ERROR_MORE_DATA with size 10, and the next turn reads it with room enough.
    while (error == ERROR_SUCCESS || error == ERROR_MORE_DATA) {
        data->resize(size);
        error = RegQueryValueExW(handle, name, nullptr, type, data->data(), &size);
        if (error == ERROR_SUCCESS) {
            // Trims the buffer when the value shrank after it was measured.
            data->resize(size);
            return error;
        }
    }
    return error;
}

LONG ReadValues(HKEY handle, std::vector<Value> *values)
{
    std::vector<WCHAR> name(kMaxValueNameChars + 1);
    for (DWORD index = 0;; index++) {
        // Set anew at each turn, since RegEnumValueW takes the buffer's capacity in chars and
        // returns the name's length there.
        DWORD chars = (DWORD)name.size(), type, size = 0;
        LONG error =
            RegEnumValueW(handle, index, name.data(), &chars, nullptr, &type, nullptr, &size);
        if (error == ERROR_NO_MORE_ITEMS) return ERROR_SUCCESS;
        if (error != ERROR_SUCCESS) return error;
        Value value;
        value.name.assign(name.data(), chars);
        if ((error = ReadValue(handle, value.name.c_str(), &value.type, &value.data)) !=
            ERROR_SUCCESS)
            return error;
        values->push_back(value);
    }
}

LONG ReadSubkeys(HKEY handle, std::vector<WString> *names)
{
    WCHAR name[kMaxKeyNameChars + 1];
    for (DWORD index = 0;; index++) {
        DWORD chars = kMaxKeyNameChars + 1;
        LONG error = RegEnumKeyExW(handle, index, name, &chars, nullptr, nullptr, nullptr, nullptr);
        if (error == ERROR_NO_MORE_ITEMS) return ERROR_SUCCESS;
        if (error != ERROR_SUCCESS) return error;
        names->push_back(WString(name, chars));
    }
}

// An empty side adds no backslash: "A" with "" stays "A", and "A" with "B\C" gives "A\B\C".
WString KeyPath(const WString &key, const WString &path)
{
    return key.empty() ? path : path.empty() ? key : key + TEXT("\\") + path;
}

// A user's tree below HKEY_USERS that a walk over the users could not read: one line naming the
// user, their store and the reason, after which the walk goes on to the next user.
static void PrintUserFailure(const WString &user, LONG error)
{
    const char *detail = GetLastErrorDetail();
    Put(stderr, TEXT("hostreg: ") + Widen(USERS_NAME) + TEXT("\\") + user + TEXT(": "));
    fprintf(stderr, "%s (error %ld)\n", detail ? detail : "cannot be read", (long)error);
}

// Depth first without recursion, so that no depth of tree can overflow the stack: one frame per
// level open, each with its key, its subkeys' names and the next to visit, and one path that
// grows and shrinks with the walk, so that time and memory stay linear in the tree. Each tree is
// read whole before it is walked (HostReadTree), where each read would otherwise be asked of the
// store on its own.
LONG WalkTree(HKEY key, bool recurse, bool *partial, const KeyVisitor &visit)
{
    // The first frame holds the caller's key, which the walk must not close; each later frame owns
    // the handle it holds.
    struct Frame {
        HKEY key;
        size_t path_length; // of the path to this key
        std::vector<WString> subkeys;
        size_t next;
    };
    std::vector<Frame> frames;
    WString path;
    LONG error = recurse ? HostReadTree(key) : ERROR_SUCCESS;
    if (error == ERROR_SUCCESS) error = visit(key, path, 0);
    if (error != ERROR_SUCCESS || !recurse) return error;
    frames.push_back({key, 0, {}, 0});
    error = ReadSubkeys(key, &frames.back().subkeys);
    // A caller that passes no partial, as copy does, has the walk end at the first failure even
    // over HKEY_USERS. partial is only ever set to true here, so the caller must start it as
    // false.
    bool over_users = key == HKEY_USERS && partial;
    while (error == ERROR_SUCCESS && !frames.empty()) {
        Frame &top = frames.back();
        if (top.next == top.subkeys.size()) {
            if (frames.size() > 1) RegCloseKey(top.key);
            frames.pop_back();
            continue;
        }
        // Advanced before the key is opened, so that a user whose tree fails is not tried again
        // when the walk resumes.
        const WString &name = top.subkeys[top.next++];
        HKEY sub;
        error = RegOpenKeyExW(top.key, name.c_str(), 0, KEY_READ, &sub);
        if (error == ERROR_SUCCESS) {
            // Cuts the path back to the parent's before adding the name: after "A\B\C", going on
            // to D below A (length 1) gives "A\D".
            path.resize(top.path_length);
            if (!path.empty()) path += TEXT("\\");
            path += name;
            // Pushed before the key is read or visited, so that a failure in either still finds
            // the handle in frames to close. The push may move the frames, so top must not be used
            // after it.
            frames.push_back({sub, path.size(), {}, 0});
            error = HostReadTree(sub);
            if (error == ERROR_SUCCESS) error = visit(sub, path, (int)frames.size() - 1);
            if (error == ERROR_SUCCESS) error = ReadSubkeys(sub, &frames.back().subkeys);
        }
        if (error != ERROR_SUCCESS && over_users) {
            // One user's tree fails only itself.
            WString user = frames.size() > 1 ? path.substr(0, path.find(TEXT('\\'))) : name;
            // With just the first frame open, path may still name the user before, so the name
            // that failed to open is taken. Deeper, the user is the path's first part: "bob" of
            // "bob\A\B".
            PrintUserFailure(user, error);
            *partial = true;
            // Drops the rest of this user's tree but keeps the first frame, whose next subkey is
            // the next user. Keys already visited stay visited.
            while (frames.size() > 1) {
                RegCloseKey(frames.back().key);
                frames.pop_back();
            }
            error = ERROR_SUCCESS;
        }
    }
    // Closes what a failure left open; after a complete walk frames is empty and nothing is left
    // to do.
    for (size_t i = 1; i < frames.size(); i++)
        RegCloseKey(frames[i].key);
    return error;
}
} // namespace hostreg
