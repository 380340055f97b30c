#!/usr/bin/env bash
# A tree's round trip through Samba's registry (samba-common-bin's `net registry`), on a private
# registry of the test's own (its smb.conf puts every folder in a temporary place; no server):
# hostreg export, `net registry import`, then `net registry export` and hostreg import. Samba
# takes hostreg's file whole, and every value comes back byte for byte; a string holding line
# ends is checked in Samba's registry instead, as Samba's own export writes it raw between quotes,
# which no reader of the format takes back. Skipped, saying so, without the tool.
# Usage: samba_test.sh HOSTREG
set -euo pipefail
hostreg=$1
command -v net >/dev/null || { echo "samba_test: skipped (net is missing: apt-get install samba-common-bin)"; exit 0; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -m 700 "$work/store"
export HOSTREG_PATH=$work/store/registry.db
fail() { echo "samba_test: $*" >&2; exit 1; }
mkdir "$work/samba"
{
  echo '[global]'
  for setting in 'lock directory' 'state directory' 'cache directory' 'private dir' 'ncalrpc dir' 'pid directory'; do
    echo "  $setting = $work/samba"
  done
  echo "  log file = $work/samba/log"
} >"$work/smb.conf"
net() { command net -s "$work/smb.conf" registry "$@"; }

key='HKCU\Software\Carried'
add() { "$hostreg" add "$@" /f >/dev/null || fail "hostreg add $* failed"; }
add "$key" /v text /d 'a "quoted" \ path'
add "$key" /v accents /d 'héllo € 𝄞'
add "$key" /v lines /d $'one\ntwo\r'
add "$key" /v path /t REG_EXPAND_SZ /d '%HOME%\bin'
add "$key" /v list /t REG_MULTI_SZ /d 'one\0twö'
add "$key" /v count /t REG_DWORD /d 42
add "$key" /v bytes /t REG_BINARY /d 00ff7f80
add "$key\Ünder" /v x /d y
printf 'Windows Registry Editor Version 5.00\r\n\r\n[%s]\r\n"lone"=hex(1):61,00,00,d8,00,00\r\n' \
  'HKEY_CURRENT_USER\Software\Carried' | iconv -f UTF-8 -t UTF-16 >"$work/lone.reg"
"$hostreg" import "$work/lone.reg" >/dev/null || fail "hostreg could not import a lone surrogate"
"$hostreg" export "$key" "$work/first.reg" /y >/dev/null

# Samba has no HKEY_CURRENT_USER: the tree goes below its HKEY_LOCAL_MACHINE.
iconv -f UTF-16 -t UTF-8 "$work/first.reg" | sed 's/^\[HKEY_CURRENT_USER\\/[HKEY_LOCAL_MACHINE\\/' |
  iconv -f UTF-8 -t UTF-16 >"$work/machine.reg"
net import "$work/machine.reg" >"$work/import.out" 2>&1 || fail "Samba refused hostreg's export: $(cat "$work/import.out")"
[ "$(net getvalueraw 'HKLM\Software\Carried' lines | od -An -tx1 | tr -d ' \n')" = 6f6e650a74776f0d0a ] ||
  fail "Samba holds the string with line ends otherwise: $(net getvalueraw 'HKLM\Software\Carried' lines | od -c)"
net deletevalue 'HKLM\Software\Carried' lines >/dev/null
net export 'HKLM\Software\Carried' "$work/samba.reg" >/dev/null 2>&1 || fail "Samba could not export the tree"
grep -q '^"lone"=hex(1):61,00,00,d8,00,00' "$work/samba.reg" || fail "Samba changed the lone surrogate: $(grep lone "$work/samba.reg")"

"$hostreg" delete "$key" /f >/dev/null
sed 's/^\[HKLM\\/[HKEY_CURRENT_USER\\/' "$work/samba.reg" >"$work/back.reg"
"$hostreg" import "$work/back.reg" >/dev/null || fail "hostreg could not import Samba's export"
add "$key" /v lines /d $'one\ntwo\r'
"$hostreg" export "$key" "$work/again.reg" /y >/dev/null
cmp -s "$work/first.reg" "$work/again.reg" ||
  fail "the tree came back otherwise: $(diff <(iconv -f UTF-16 -t UTF-8 "$work/first.reg") <(iconv -f UTF-16 -t UTF-8 "$work/again.reg"))"
echo "samba_test: Samba took the export whole and the tree came back byte for byte"
