#!/usr/bin/env bash
# A tree's round trip through a Windows hive file with another tool, hivexregedit (Debian's
# libwin-hivex-perl): hostreg export, hivexregedit --merge into a hive, hivexregedit --export,
# hostreg import; the tree exported again is the first export, byte for byte. hivexregedit writes
# an 8-bit file with the 5.00 header and every string as hex(1), hex(2) or hex(7) of its UTF-16LE
# bytes, which a 5.00 file's hex(N) carries as they stand. Skipped, saying so, without the tool.
# Usage: hivex_test.sh HOSTREG
set -euo pipefail
hostreg=$1
command -v hivexregedit >/dev/null || { echo "hivex_test: skipped (hivexregedit is missing: apt-get install libwin-hivex-perl)"; exit 0; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -m 700 "$work/store"
export HOSTREG_PATH=$work/store/registry.db
fail() { echo "hivex_test: $*" >&2; exit 1; }

# A hive file whose root key is empty: the base block, then one bin holding the root key's
# cell, its security cell and a free cell for the rest (the layout hivex reads and extends).
python3 - "$work/empty.hiv" <<'PY'
import struct, sys
BIN = 4096
def cell(data):
    size = (len(data) + 4 + 7) // 8 * 8
    return struct.pack("<i", -size) + data + b"\0" * (size - 4 - len(data))
name = b"ROOT"
security_at = 0x20 + 8 * ((80 + len(name) + 7) // 8)  # right after the root key's cell
root = struct.pack("<2sHQIIIIIIIIIIIIIIIHH", b"nk", 0x2C, 0, 0, 0, 0, 0, 0xFFFFFFFF, 0xFFFFFFFF,
                   0, 0xFFFFFFFF, security_at, 0xFFFFFFFF, 0, 0, 0, 0, 0, len(name), 0) + name
descriptor = struct.pack("<BBHIIII", 1, 0, 0x8000, 0, 0, 0, 0)  # self-relative, nothing in it
security = struct.pack("<2sHIIII", b"sk", 0, security_at, security_at, 1, len(descriptor)) + descriptor
cells = cell(root) + cell(security)
free = BIN - 0x20 - len(cells)
cells += struct.pack("<i", free) + b"\0" * (free - 4)
base = bytearray(4096)
struct.pack_into("<4sIIQIIIIIII", base, 0, b"regf", 1, 1, 0, 1, 3, 0, 1, 0x20, BIN, 1)
checksum = 0
for i in range(0, 0x1FC, 4):
    checksum ^= struct.unpack_from("<I", base, i)[0]
struct.pack_into("<I", base, 0x1FC, checksum)
open(sys.argv[1], "wb").write(bytes(base) + struct.pack("<4sIIIIQI", b"hbin", 0, BIN, 0, 0, 0, 0) + cells)
PY

# Every type, ASCII and not, the names and data of 29's cases among them ("default" is the one a
# reader of hex(1) as ANSI text cut to "d"), and strings that export writes as hex(1).
key='HKCU\Software\Hive'
add() { "$hostreg" add "$@" /f >/dev/null || fail "hostreg add $* failed"; }
add "$key" /v default /d default
add "$key" /v accents /d 'héllo € ∑ 𝄞'
add "$key" /v empty /d ''
add "$key" /ve /d 'the default value'
add "$key" /v path /t REG_EXPAND_SZ /d '%HOME%\bin'
add "$key" /v list /t REG_MULTI_SZ /d 'one\0twö\0'
add "$key" /v count /t REG_DWORD /d 42
add "$key" /v big /t REG_QWORD /d 0x123456789abcdef
add "$key" /v bytes /t REG_BINARY /d 00ff7f80
add "$key" /v none /t REG_NONE /d ''
add "$key\Ünder\deeper" /v x /d y
# Strings that the format's quotes cannot carry to other readers: line ends and lone surrogates.
add "$key" /v lines /d $'one\ntwo\r'
printf 'Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CURRENT_USER\\Software\\Hive]\r\n"lone"=hex(1):61,00,00,d8,00,00\r\n"low"=hex(1):00,dc,62,00,00,00\r\n' |
  iconv -f UTF-8 -t UTF-16 >"$work/lone.reg"
"$hostreg" import "$work/lone.reg" >/dev/null || fail "hostreg could not import lone surrogates"
"$hostreg" export "$key" "$work/first.reg" /y >/dev/null

# hivexregedit reads and writes the local encoding (UTF-8, LF), and Perl decodes it so when told.
iconv -f UTF-16 -t UTF-8 "$work/first.reg" | sed 's/\r$//' >"$work/first-utf8.reg"
cp "$work/empty.hiv" "$work/tree.hiv"
export PERL_UNICODE=SD
hivexregedit --merge --prefix 'HKEY_CURRENT_USER\Software' "$work/tree.hiv" "$work/first-utf8.reg" ||
  fail "hivexregedit could not merge hostreg's export"
hivexregedit --export --prefix 'HKEY_CURRENT_USER\Software' "$work/tree.hiv" '\Hive' >"$work/hive.reg" ||
  fail "hivexregedit could not export the hive"
grep -q '^"default"=hex(1):64,00,65,00,66,00' "$work/hive.reg" || fail "hivexregedit wrote no hex(1) string: $(head -5 "$work/hive.reg")"
grep -q '^"lines"=hex(1):6f,00,6e,00,65,00,0a,00' "$work/hive.reg" || fail "the line ends did not reach the hive: $(grep lines "$work/hive.reg")"

"$hostreg" delete "$key" /f >/dev/null
"$hostreg" import "$work/hive.reg" >/dev/null || fail "hostreg could not import hivexregedit's export"
"$hostreg" export "$key" "$work/again.reg" /y >/dev/null
cmp -s "$work/first.reg" "$work/again.reg" ||
  fail "the tree came back otherwise: $(diff <(iconv -f UTF-16 -t UTF-8 "$work/first.reg") <(iconv -f UTF-16 -t UTF-8 "$work/again.reg"))"
echo "hivex_test: the tree came back from a hive file byte for byte"
