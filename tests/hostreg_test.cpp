// hostreg's pure parts in memory: the command parser, add's data encoding, query's rendering of
// data, the .reg file parser and export's value lines.
#include "hostreg.h"

#include <gtest/gtest.h>

#include <stdio.h>

#include <random>
#include <string>
#include <vector>

namespace
{

using hostreg::WString;

// Bytes are taken as unsigned char so that 0xff prints as "ff" and is not sign-extended. Digits
// are lower case with nothing between them: the bytes 0a 00 give "0a00", the form the expected
// columns use.
std::string Hex(const std::string &bytes)
{
    std::string out;
    char byte[4];
    for (unsigned char b : bytes) {
        snprintf(byte, sizeof byte, "%02x", b);
        out += byte;
    }
    return out;
}

// Lets UTF-16 results be compared with, and printed as, the plain UTF-8 literals in the tables.
std::string Narrow(const WString &text)
{
    return hostreg::ToUtf8(text);
}

// Each row finds its operation by its first word, then parses with that operation's own operands
// and switches. So one switch can pass for one operation and fail for another: /y is taken by
// export and refused by add, and /f the other way round.
TEST(Hostreg, EveryOperationTakesItsSwitchesAndTheSharedOnes)
{
    const struct {
        std::vector<std::u16string> args;
        bool valid;
        // A /reg:32 or /reg:64 leaves no trace here, though it is accepted. Switch names come back
        // in lower case without their slash or dash, and the word after a switch that takes an
        // operand is that operand even if it looks like a switch: "-V /f" gives "v=/f".
        const char *parsed; // operands, then each switch with its operand
    } cases[] = {
        {{u"add", u"HKCU\\A", u"/v", u"Name", u"/d", u"x", u"/f"}, true, "HKCU\\A v=Name d=x f"},
        {{u"add", u"HKCU\\A", u"-V", u"/f", u"/reg:64"}, true, "HKCU\\A v=/f"},
        {{u"add", u"HKCU\\A", u"/v"}, false, ""},
        {{u"add", u"HKCU\\A", u"/f", u"/F"}, false, ""},
        {{u"add", u"HKCU\\A", u"/y"}, false, ""},
        {{u"add", u"HKCU\\A", u"extra"}, false, ""},
        {{u"query", u"HKCU\\A", u"/s", u"/ve", u"/REG:32"}, true, "HKCU\\A s ve"},
        {{u"delete", u"HKCU\\A", u"/va", u"/f", u"/reg:64"}, true, "HKCU\\A va f"},
        {{u"delete", u"HKCU\\A", u"/s"}, false, ""},
        {{u"copy", u"HKCU\\A", u"HKCU\\B", u"/s", u"/f", u"/reg:32"}, true, "HKCU\\A HKCU\\B s f"},
        {{u"copy", u"HKCU\\A"}, false, ""},
        {{u"export", u"HKCU\\A", u"a.reg", u"/y", u"/reg:64"}, true, "HKCU\\A a.reg y"},
        {{u"export", u"HKCU\\A", u"a.reg", u"/f"}, false, ""},
        {{u"import", u"a.reg", u"/reg:64"}, true, "a.reg"},
        {{u"import", u"a.reg", u"b.reg"}, false, ""},
        // One view, as Wine takes it; two, the same or not, are refused as Wine refuses them.
        {{u"add", u"HKCU\\A", u"/f", u"/reg:64", u"/reg:32"}, false, ""},
        {{u"add", u"HKCU\\A", u"/reg:64", u"/f", u"/reg:64"}, false, ""},
    };
    for (const auto &c : cases) {
        // The program's name takes the first place, as in main, so the operation is argv[1]. The
        // other pointers point into the row's own strings, which outlive the parsing.
        std::vector<WCHAR *> argv = {(WCHAR *)u"hostreg"};
        for (const std::u16string &arg : c.args)
            argv.push_back((WCHAR *)arg.c_str());
        SCOPED_TRACE(Narrow(c.args[0]) + " " + c.parsed);
        const hostreg::Operation *op = hostreg::FindOperation(argv[1]);
        // op is dereferenced in the next step, so a null must end the test here.
        ASSERT_NE(op, nullptr);
        hostreg::Command command;
        ASSERT_EQ(hostreg::ParseCommand((int)argv.size(), argv.data(), op->operands, op->switches,
                                        &command),
                  c.valid);
        // For a refused row only the refusal counts; what the command then holds is not compared.
        if (!c.valid) continue;
        std::string parsed;
        // The blank goes only between operands. The switches below put one before themselves,
        // which works because every valid row has at least one operand.
        for (LPCWSTR operand : command.operands)
            parsed += (parsed.empty() ? "" : " ") + Narrow(operand);
        // Switches are joined in the order the parser kept them, so a row also pins that order. A
        // null operand marks a switch that stands alone, such as "f".
        for (const auto &given : command.switches)
            parsed += " " + given.name + (given.operand ? "=" + Narrow(given.operand) : "");
        EXPECT_EQ(parsed, c.parsed);
    }
}

// EncodeData returns null when it has filled the bytes and a message when it refuses the data.
// Strings become UTF-16LE with their null: "ab" gives 6100 6200 0000.
TEST(Hostreg, AddEncodesDataAsRegExeDoes)
{
    const struct {
        DWORD type;
        // With a null separator, a list is split at the two typed characters backslash and zero.
        // "a\0b" gives 61000000 for a, 62000000 for b, then 0000 to end the list; "a#b" with "#"
        // gives the same bytes. An empty string between two others is refused.
        const char16_t *data, *separator;
        // Numbers are stored in the byte order of their type: 0x10 as a REG_DWORD is 10000000,
        // while 0x01020304 in big-endian form stays 01020304. 4294967295 is the last REG_DWORD
        // taken. An odd count of binary digits gets a zero in front, "abc" becoming 0abc.
        const char *bytes; // hex, or the error's first words
    } cases[] = {
        {REG_SZ, u"ab", nullptr, "610062000000"},
        {REG_SZ, u"", nullptr, "0000"},
        {REG_EXPAND_SZ, u"%P%", nullptr, "2500500025000000"},
        {REG_DWORD, u"0x10", nullptr, "10000000"},
        {REG_DWORD, u"4294967295", nullptr, "ffffffff"},
        {REG_DWORD, u"4294967296", nullptr, "The option [/d] must be followed by a valid numeric"},
        {REG_DWORD, u"+5", nullptr, "The option [/d] must be followed by a valid numeric"},
        {REG_QWORD, u"0xFFFFFFFFFFFFFFFF", nullptr, "ffffffffffffffff"},
        {REG_QWORD, u"10", nullptr, "0a00000000000000"},
        {REG_BINARY, u"abc", nullptr, "0abc"},
        {REG_BINARY, u"0g", nullptr, "The option [/d] must be followed by a valid hexadecimal"},
        {REG_MULTI_SZ, u"a\\0b", nullptr, "61000000620000000000"},
        {REG_MULTI_SZ, u"a#b", u"#", "61000000620000000000"},
        {REG_MULTI_SZ, u"", nullptr, "0000"},
        {REG_MULTI_SZ, u"a\\0\\0b", nullptr, "The option [/d] must be followed by a valid string"},
        {REG_MULTI_SZ, u"\\0", nullptr, "00000000"},
        {REG_MULTI_SZ, u"#", u"#", "00000000"},
        {REG_DWORD_BIG_ENDIAN, u"0x01020304", nullptr, "01020304"},
        {REG_DWORD_BIG_ENDIAN, u"+1", nullptr,
         "The option [/d] must be followed by a valid numeric"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(Narrow(c.data));
        std::string bytes, expected = c.bytes;
        const char *why = hostreg::EncodeData(c.type, c.data, c.separator, &bytes);
        if (why) {
            // Only the start of the message is compared, so the table can stop after its first
            // words. A row that expected bytes fails here too, since no message starts with its
            // hex digits.
            EXPECT_EQ(std::string(why).compare(0, expected.size(), expected), 0) << why;
        } else {
            EXPECT_EQ(Hex(bytes), expected);
        }
    }
}

// Copies by length, so nulls inside the data are kept. Callers must therefore build the string
// with an explicit length wherever the literal holds a null, or it would be cut there.
std::vector<BYTE> Bytes(const std::string &bytes)
{
    return std::vector<BYTE>(bytes.begin(), bytes.end());
}

// Strings are shown up to their first null: the characters a, null, z give "a". Numbers are shown
// in hex without leading zeros, but a REG_DWORD of only two bytes is shown as its bytes, "0102".
TEST(Hostreg, QueryShowsDataAsRegExeDoes)
{
    const struct {
        DWORD type;
        // The REG_MULTI_SZ rows fit one rule: the last two characters are left off and each
        // remaining null is shown as \0. So a, null, b, null, null gives "a\0b", and null, x, null
        // gives just "\0", because x is one of the last two.
        std::string data;
        const char *shown;
    } cases[] = {
        {REG_SZ, std::string("a\0b\0\0\0", 6), "ab"},
        {REG_SZ, std::string("a\0\0\0z\0", 6), "a"},
        {REG_SZ, "", ""},
        {REG_EXPAND_SZ, std::string("%\0P\0%\0\0\0", 8), "%P%"},
        {REG_MULTI_SZ, std::string("a\0\0\0b\0\0\0\0\0", 10), "a\\0b"},
        {REG_MULTI_SZ, std::string("\0\0x\0\0\0", 6), "\\0"},
        {REG_MULTI_SZ, std::string("\0\0x\0\0\0\0\0", 8), "\\0x"},
        {REG_MULTI_SZ, std::string("a\0\0\0\0\0b\0\0\0\0\0", 12), "a\\0\\0b"},
        {REG_MULTI_SZ, std::string("\0\0\0\0", 4), ""},
        {REG_DWORD_BIG_ENDIAN, std::string("\x01\x02\x03\x04", 4), "0x1020304"},
        {REG_DWORD, std::string("\x0a\0\0\0", 4), "0xa"},
        {REG_QWORD, std::string("\x55\x44\x33\x22\x11\0\0\0", 8), "0x1122334455"},
        {REG_DWORD, std::string("\x01\x02", 2), "0102"},
        {REG_BINARY, "\xab\x01", "AB01"},
        {REG_NONE, std::string("x\0", 2), "7800"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.shown);
        EXPECT_EQ(Narrow(hostreg::ShowData(c.type, Bytes(c.data))), c.shown);
    }
}

// The bytes ff fe are the byte order mark of UTF-16LE. The text follows as it lies in memory, two
// bytes for each unit, which matches the mark on a little-endian machine.
std::string Utf16File(const std::u16string &text)
{
    return std::string("\xff\xfe", 2) + std::string((const char *)text.data(), text.size() * 2);
}

// The changes, one line each: the kind, the key, and for a value its name, type and data.
std::string Describe(const std::vector<hostreg::Change> &changes)
{
    std::string out;
    // The kind is used as an index, so this list must keep the order of Change's enumerators. A
    // kind added there needs a word here, or the index runs past the end.
    const char *kinds[] = {"make", "delete-key", "set", "delete-value"};
    for (const hostreg::Change &change : changes) {
        // The full name has its root spelled out, so a file's [HKCU\Software] is expected as
        // HKEY_CURRENT_USER\Software.
        out += std::string(kinds[change.kind]) + " " + Narrow(change.key.full_name);
        // The other two kinds concern a whole key, so no value name is printed for them. The
        // default value, written @ in a file, shows as "".
        if (change.kind == hostreg::Change::kSetValue ||
            change.kind == hostreg::Change::kDeleteValue)
            out += " \"" + Narrow(change.name) + "\"";
        // The type is in decimal and the data in hex as stored: the string x"y becomes
        // 1:7800220079000000, where 1 is REG_SZ.
        if (change.kind == hostreg::Change::kSetValue)
            out += " " + std::to_string(change.type) + ":" +
                   Hex(std::string(change.data.begin(), change.data.end()));
        out += "\n";
    }
    return out;
}

// Each row is a complete file given as bytes, so the encoding is tested along with the syntax.
// Errors start with the given file name and the line number, counted from 1 with the header as the
// first line.
TEST(Hostreg, ImportReadsRegFilesWholeOrNotAtAll)
{
    const struct {
        const char *what;
        // The header and encoding decide how hex strings are read. Under REGEDIT4 their bytes are
        // 8-bit text and are widened, so hex(2):25,00 is stored as 25000000 and 80 as ac20. Under
        // version 5.00 they are already UTF-16 and kept, even in an 8-bit file: 64,00,00,00 stays
        // 64000000.
        std::string bytes;
        // A list whose last string lacks its null gains that one null and no more:
        // 61,00,00,00,62,00 becomes 6100000062000000. Types go up to ffffffff, printed as
        // 4294967295; the nine digits of 100000001 are refused, as are nine digits after dword:.
        const char *result; // the changes, or the error
    } cases[] = {
        {"REGEDIT4 with every kind of line",
         "REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\Software\\A]\r\n\"s\"=\"x\\\"y\"\r\n@=dword:"
         "0000001f\r\n"
         "\"h\"=hex:01,\\\r\n  02\r\n; a comment\r\n\"gone\"=-\r\n[-HKCU\\Software\\B]\r\n",
         "make HKEY_CURRENT_USER\\Software\\A\n"
         "set HKEY_CURRENT_USER\\Software\\A \"s\" 1:7800220079000000\n"
         "set HKEY_CURRENT_USER\\Software\\A \"\" 4:1f000000\n"
         "set HKEY_CURRENT_USER\\Software\\A \"h\" 3:0102\n"
         "delete-value HKEY_CURRENT_USER\\Software\\A \"gone\"\n"
         "delete-key HKEY_CURRENT_USER\\Software\\B\n"},
        {"version 5 in UTF-16",
         Utf16File(
             u"Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Ä]\r\n"
             u"\"m\"=hex(7):61,00,00,00,00,00\r\n"),
         "make HKEY_LOCAL_MACHINE\\Software\\Ä\n"
         "set HKEY_LOCAL_MACHINE\\Software\\Ä \"m\" 7:610000000000\n"},
        {"REGEDIT4 strings of hex(2) in the ANSI code page",
         "REGEDIT4\n[HKCU\\Software]\n\"e\"=hex(2):25,00\n",
         "make HKEY_CURRENT_USER\\Software\nset HKEY_CURRENT_USER\\Software \"e\" 2:25000000\n"},
        {"no header", "[HKCU\\Software]\n", "f.reg:1: not a registry file"},
        {"a value before any key", "REGEDIT4\n\"v\"=\"x\"\n", "f.reg:2: a value before any key"},
        {"a key not closed", "REGEDIT4\n\n[HKCU\\Software\n", "f.reg:3: a key without its closing"},
        {"bad data", "REGEDIT4\n[HKCU\\Software]\n\"v\"=dword:123456789\n",
         "f.reg:3: data that is neither"},
        {"a line that is nothing", "REGEDIT4\n[HKCU\\Software]\nv=1\n",
         "f.reg:3: neither a key, a value nor a comment"},
        {"an 8-bit file that is not UTF-8, in Windows-1252",
         "REGEDIT4\n[HKCU\\Software]\n\"g\"=\"\xf6\x80\"\n",
         "make HKEY_CURRENT_USER\\Software\nset HKEY_CURRENT_USER\\Software \"g\" "
         "1:f600ac200000\n"},
        {"comments after data, blanks after dword:, a comment line in a continued value",
         "REGEDIT4\n[HKCU\\Software]\n\"d\"=dword:\t1f ;c\n\"s\"=\"x\" ;c\n\"h\"=hex:01,\\\n; c\n "
         "02 ;c\n",
         "make HKEY_CURRENT_USER\\Software\nset HKEY_CURRENT_USER\\Software \"d\" 4:1f000000\n"
         "set HKEY_CURRENT_USER\\Software \"s\" 1:78000000\n"
         "set HKEY_CURRENT_USER\\Software \"h\" 3:0102\n"},
        {"REGEDIT4 strings of hex(1) in the ANSI code page",
         "REGEDIT4\n[HKCU\\Software]\n\"a\"=hex(1):61,62,00\n",
         "make HKEY_CURRENT_USER\\Software\nset HKEY_CURRENT_USER\\Software \"a\" "
         "1:610062000000\n"},
        {"a header with a blank after it", "REGEDIT4 \n[HKCU\\Software]\n",
         "f.reg:1: not a registry file"},
        {"a blank line before the header", "\nREGEDIT4\n[HKCU\\Software]\n",
         "f.reg:1: not a registry file"},
        {"text after a string", "REGEDIT4\n[HKCU\\Software]\n\"e\"=\"x\" y\n",
         "f.reg:3: data that is neither"},
        {"a value name with a null", "REGEDIT4\n[HKCU\\Software]\n\"a\\0b\"=\"x\"\n",
         "f.reg:3: a value name with a null character"},
        {"a type past 32 bits", "REGEDIT4\n[HKCU\\Software]\n\"a\"=hex(100000001):01\n",
         "f.reg:3: data that is neither"},
        {"a list without its last null",
         Utf16File(u"Windows Registry Editor Version 5.00\r\n[HKCU\\Software]\r\n"
                   u"\"m\"=hex(7):61,00,00,00,62,00\r\n"),
         "make HKEY_CURRENT_USER\\Software\nset HKEY_CURRENT_USER\\Software \"m\" "
         "7:6100000062000000\n"},
        {"a string with a null",
         Utf16File(
             u"Windows Registry Editor Version 5.00\r\n[HKCU\\Software]\r\n\"z\"=\"a\\0b\"\r\n"),
         "f.reg:3: a string with a null character"},
        {"hex(1) of an 8-bit version 5.00 file, byte for byte, as hivexregedit writes it",
         "Windows Registry Editor Version 5.00\n[HKCU\\Software]\n\"h\"=hex(1):64,00,00,00\n",
         "make HKEY_CURRENT_USER\\Software\nset HKEY_CURRENT_USER\\Software \"h\" 1:64000000\n"},
        {"REGEDIT4 hex(1) in Windows-1252, as its quoted strings",
         "REGEDIT4\n[HKCU\\Software]\n\"e\"=hex(1):80,00\n",
         "make HKEY_CURRENT_USER\\Software\nset HKEY_CURRENT_USER\\Software \"e\" 1:ac200000\n"},
        {"a continuation at the very end, with no line end",
         "REGEDIT4\n[HKCU\\Software]\n\"h\"=hex:01,\\", "f.reg:3: data that is neither"},
        {"the largest type", "REGEDIT4\n[HKCU\\Software]\n\"a\"=hex(ffffffff):01\n",
         "make HKEY_CURRENT_USER\\Software\nset HKEY_CURRENT_USER\\Software \"a\" 4294967295:01\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<hostreg::Change> changes;
        std::string error, expected = c.result;
        // Both outcomes are compared with the same column. A file wrongly accepted fails because
        // its changes do not read like an error, and one wrongly refused because its error does
        // not read like changes.
        if (hostreg::ParseRegFile("f.reg", c.bytes, &changes, &error)) {
            EXPECT_EQ(Describe(changes), expected);
        } else {
            EXPECT_EQ(error.compare(0, expected.size(), expected), 0) << error;
        }
    }
}

// Lines of exactly the longest length import reads are read; one character more is refused,
// naming the line.
TEST(Hostreg, ImportReadsLinesUpToTheLimitAndNoLonger)
{
    // This is 1048576, the number the expected message below spells out; the two must change
    // together.
    const size_t limit = 1 << 20;
    for (size_t length : {limit, limit + 1}) {
        SCOPED_TRACE(length);
        // Six characters of the line are not x: the quoted name takes three, then come the equals
        // sign and the two quotes around the data.
        std::string line = "\"v\"=\"" + std::string(length - 6, 'x') + "\"";
        // Checks the sum above, since a line one character off would test the wrong side of the
        // limit.
        ASSERT_EQ(line.size(), length);
        std::vector<hostreg::Change> changes;
        std::string error;
        bool read = hostreg::ParseRegFile("f.reg", "REGEDIT4\n[HKCU\\Software]\n" + line + "\n",
                                          &changes, &error);
        EXPECT_EQ(read, length == limit) << error;
        if (!read) {
            EXPECT_EQ(error, "f.reg:3: a line longer than 1048576 characters");
        }
    }
}

// Every value export writes is read back by import as it was: names and strings with quotes,
// backslashes, carriage returns and line feeds among them.
TEST(Hostreg, ExportedValuesImportBackUnchanged)
{
    // Each text serves as both the value's name and its data, because the two can be written
    // differently: a carriage return is escaped in a name but sends the data to hex(1).
    const std::u16string texts[] = {u"plain",    u"a\"quoted\"", u"back\\slash", u"cr\rhere",
                                    u"lf\nhere", u"both\r\n",    u"\r"};
    for (const std::u16string &text : texts) {
        SCOPED_TRACE(Narrow(text));
        // The null belongs to REG_SZ data; without it this would not be a whole string and would
        // test another form.
        std::u16string data = text + u'\0';
        std::vector<BYTE> bytes((const BYTE *)data.data(),
                                (const BYTE *)data.data() + data.size() * 2);
        hostreg::Value value = {text, REG_SZ, bytes};
        // ValueLine already ends its line, so the line end added after it makes a blank line,
        // which import must pass over.
        std::u16string file = u"Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CURRENT_USER"
                              u"\\Software]\r\n" +
                              hostreg::ValueLine(value) + u"\r\n";
        std::vector<hostreg::Change> changes;
        std::string error;
        ASSERT_TRUE(hostreg::ParseRegFile("f.reg", Utf16File(file), &changes, &error)) << error;
        // The first change makes the key and the second sets the value. The count must hold before
        // changes[1] is read.
        ASSERT_EQ(changes.size(), 2u);
        EXPECT_EQ(changes[1].name, text);
        EXPECT_EQ(changes[1].data, bytes);
    }
}

// Random values of every type and size come back from export and import byte for byte: a string
// that is not one whole string and its null, or a REG_DWORD of another size than 4, is written
// as hex(N): of its bytes. (A REG_MULTI_SZ whose last string lacks its null gains one on import,
// as Wine's import gives it: such lists are left out.)
TEST(Hostreg, RandomValuesSurviveExportAndImport)
{
    // The seed is fixed, so a failing value comes up again on the next run.
    std::mt19937 random(7);
    // The last type has no REG_ name; it can only come back if its number is carried in hex(N).
    const DWORD types[] = {REG_NONE,     REG_SZ,    REG_EXPAND_SZ,
                           REG_BINARY,   REG_DWORD, REG_DWORD_BIG_ENDIAN,
                           REG_MULTI_SZ, REG_QWORD, 0x12345678};
    int tried = 0;
    for (int n = 0; n < 3000; n++) {
        DWORD type = types[random() % (sizeof types / sizeof *types)];
        // Sizes run from 0 to 11, which covers empty data, odd lengths and the exact 4 and 8 bytes
        // of the number types.
        std::vector<BYTE> data(random() % 12);
        // About a third of the bytes are forced to zero, so that null characters turn up often
        // inside and at the end of strings.
        for (BYTE &b : data)
            b = random() % 3 == 0 ? 0 : (BYTE)random();
        size_t size = data.size();
        // Keeps only lists of even size that end in a null character. The size is tested first,
        // because size - 2 would wrap round for shorter data.
        if (type == REG_MULTI_SZ &&
            (size < 2 || size % 2 != 0 || data[size - 2] != 0 || data[size - 1] != 0))
            continue;
        tried++;
        hostreg::Value value = {u"v", type, data};
        std::u16string file = u"Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CURRENT_USER"
                              u"\\Software]\r\n" +
                              hostreg::ValueLine(value) + u"\r\n";
        std::vector<hostreg::Change> changes;
        std::string error;
        ASSERT_TRUE(hostreg::ParseRegFile("f.reg", Utf16File(file), &changes, &error))
            << error << ": " << Narrow(hostreg::ValueLine(value));
        ASSERT_EQ(changes.size(), 2u);
        EXPECT_EQ(changes[1].type, type) << Narrow(hostreg::ValueLine(value));
        EXPECT_EQ(changes[1].data, data) << Narrow(hostreg::ValueLine(value));
    }
    // Guards against a skip that drops too much. One type in nine is a list, so about 2667 of the
    // 3000 values remain even if every list is skipped.
    EXPECT_GT(tried, 2000);
}

// Export writes value lines as Wine does, but for strings that other readers would not take back
// from quotes (a line end, a lone surrogate, an odd byte): those go as hex(1): of their bytes.
TEST(Hostreg, ExportWritesValueLinesAsWineDoes)
{
    // Forty bytes do not fit on one line of output, so the row that uses them shows where a line
    // is broken and how it goes on.
    std::string long_data(40, '\x7f');
    const struct {
        hostreg::Value value;
        // The line is compared as UTF-8. The units d834 dd1e form a proper pair and stay in quotes
        // as the four bytes f0 9d 84 9e, while d800 or dc00 without its partner turns the string
        // into hex(1).
        const char *line;
    } cases[] = {
        {{u"", REG_SZ, Bytes(std::string("a\0\"\0\\\0\0\0", 8))}, "@=\"a\\\"\\\\\"\r\n"},
        {{u"n", REG_DWORD, Bytes(std::string("\x1f\0\0\0", 4))}, "\"n\"=dword:0000001f\r\n"},
        {{u"c\rr", REG_SZ, Bytes(std::string("a\0\r\0\0\0", 6))},
         "\"c\\rr\"=hex(1):61,00,0d,00,00,00\r\n"},
        {{u"lf", REG_SZ, Bytes(std::string("\n\0\0\0", 4))}, "\"lf\"=hex(1):0a,00,00,00\r\n"},
        {{u"hi", REG_SZ, Bytes(std::string("\0\xd8\0\0", 4))}, "\"hi\"=hex(1):00,d8,00,00\r\n"},
        {{u"lo", REG_SZ, Bytes(std::string("\0\xdc\0\0", 4))}, "\"lo\"=hex(1):00,dc,00,00\r\n"},
        {{u"hh", REG_SZ, Bytes(std::string("\0\xd8\0\xd8\0\xdc\0\0", 8))},
         "\"hh\"=hex(1):00,d8,00,d8,00,dc,00,00\r\n"},
        {{u"odd", REG_SZ, Bytes(std::string("a\0\0", 3))}, "\"odd\"=hex(1):61,00,00\r\n"},
        {{u"pair", REG_SZ, Bytes(std::string("\x34\xd8\x1e\xdd\0\0", 6))},
         "\"pair\"=\"\xf0\x9d\x84\x9e\"\r\n"},
        {{u"b", REG_BINARY, Bytes("\x01\x02")}, "\"b\"=hex:01,02\r\n"},
        {{u"q", REG_QWORD, Bytes(std::string("\x01\0\0\0\0\0\0\0", 8))},
         "\"q\"=hex(b):01,00,00,00,00,00,00,00\r\n"},
        {{u"long", REG_BINARY, Bytes(long_data)},
         // 11 columns of name and "hex:", then 22 bytes reach column 77: the line goes on.
         "\"long\"=hex:7f,7f,7f,7f,7f,7f,7f,7f,7f,7f,7f,7f,7f,7f,7f,7f,7f,7f,7f,7f,7f,7f,\\\r\n"
         "  7f,7f,7f,7f,7f,7f,7f,7f,7f,7f,7f,7f,7f,7f,7f,7f,7f,7f\r\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(Narrow(hostreg::ValueLine(c.value)), c.line);
    }
}

} // namespace
