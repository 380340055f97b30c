#!/usr/bin/env bash
# The units' settings reader (systemd/publish.in) over a table of settings files: what it hands
# the reporter, or the line it refuses and why. The reporter it runs is a stand-in that prints
# its arguments, one per line in brackets, so that each case shows exactly what would be run.
# Usage: settings_test.sh PUBLISH_IN
set -euo pipefail
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "settings_test: $*" >&2; exit 1; }
sed "s|@BINDIR@|$work/bin|g; s|@DATADIR@|/usr/share|g" "$1" >"$work/publish"
mkdir "$work/bin"
printf '#!/bin/sh\nfor a in "$@"; do printf "[%%s]\\n" "$a"; done\n' >"$work/bin/storage-reporter"
chmod 755 "$work/publish" "$work/bin/storage-reporter"
cases=0
# Each case: the scope, the settings file (printf's format), the status, and what is printed
# (the reporter's arguments, or a part of the refusal).
check() { # scope settings status expected
  cases=$((cases + 1))
  printf "$2" >"$work/case.conf"
  local status=0 out
  out=$("$work/publish" "$1" "$work/case.conf" 2>&1) || status=$?
  [ "$status" = "$3" ] || fail "case $cases: exit $status, not $3: $out"
  grep -qF -- "$4" <<<"$out" || fail "case $cases: '$4' not in: $out"
}
args='[/srv]\n[HKLM]\n[Software\\Acme]\n[Disk Space]'
check system 'DIRECTORY=/srv\nROOT=HKLM\nKEY='"'"'Software\\Acme'"'"'\nVALUE="Disk Space"\n' 0 "$(printf "$args")"
check system '# a comment\n\nDIRECTORY=/srv\nROOT=HKLM\nKEY='"'"'Software\\Acme'"'"'\nVALUE='"'"'Disk Space'"'"'' 0 "$(printf "$args")"
check user 'DIRECTORY=/home/me\nROOT=HKCU\nKEY=Software\n' 0 "$(printf '[/home/me]\n[HKCU]\n[Software]\n[]')"
# As the releases before read them: a bare value with blanks (systemd's EnvironmentFile=), a
# comment after a blank (the shell), blanks around the value.
check system 'DIRECTORY=/srv/data   # the data volume\nROOT=HKLM\nKEY=Software\nVALUE=Disk Space\n' 0 "$(printf '[/srv/data]\n[HKLM]\n[Software]\n[Disk Space]')"
check system 'DIRECTORY=/srv\nROOT=HKLM  \nKEY=\t'"'"'Software\\Acme'"'"' # it\nVALUE="a#b" #\n' 0 "$(printf '[/srv]\n[HKLM]\n[Software\\Acme]\n[a#b]')"
check system 'DIRECTORY=/srv\nROOT=HKLM\nKEY=Software\nVALUE=a#b\n' 0 "[a#b]"
check system 'DIRECTORY=/srv\nROOT=HKLM\nKEY=Software\nVALUE='"'"'say "hi"'"'"'\n' 0 '[say "hi"]'
check system 'DIRECTORY=/srv\nROOT=HKLM\nKEY=Software\\Acme\n' 6 "case.conf:3: KEY: quote a value that holds quotes or backslashes"
check system 'DIRECTORY=/srv\nROOT=HKLM\nKEY=Software\nVALUE='"'"'x'"'"'y\n' 6 "case.conf:4: VALUE: more after the quoted value"
check system 'DIRECTORY=/srv\nROOT=HKLM\nKEY=Software\nVALUE='"'"'x'"'"'#y\n' 6 "case.conf:4: VALUE: more after the quoted value"
check system 'DIRECTORY=/srv\nROOT=HKLM\nKEY=Software\nVALUE='"'"'x\n' 6 "case.conf:4: VALUE: a quote that does not end"
check system 'DIRECTORY = /srv\nROOT=HKLM\nKEY=Software\n' 6 "case.conf:1: DIRECTORY: no blanks before the ="
check system 'DIRECTORY=/srv\nROOT=HKLM\nKEY=Software\nVALUE='"'"'it'"'"'s'"'"'\n' 6 "case.conf:4: VALUE: a quote inside the quoted value"
check system 'DIRECTORY=/srv\nROOT=HKLM\nKEY=Software\nVALUE="say "hi""\n' 6 "case.conf:4: VALUE: a quote inside the quoted value"
check system 'DIRECTORY=$HOME\nROOT=HKLM\nKEY=Software\n' 6 'case.conf:1: $ and ` are not taken'
check system 'DIRECTORY=`id`\nROOT=HKLM\nKEY=Software\n' 6 'case.conf:1: $ and ` are not taken'
check system 'DIRECTORY=/srv\r\nROOT=HKLM\nKEY=Software\n' 6 "case.conf:1: a carriage return"
check system 'DIRECTORY=/srv\nROOT=HKLM\nKEY=Software\nPATH=/tmp\n' 6 "case.conf:4: PATH is not a setting"
check system 'DIRECTORY=/srv\nROOT=HKLM\nKEY=Software\nexport VALUE=x\n' 6 "case.conf:4: export VALUE is not a setting"
check system 'DIRECTORY=/srv\n  ROOT=HKLM\nKEY=Software\n' 6 "case.conf:2: not a setting: NAME=value"
check system 'DIRECTORY=/srv\nROOT=HKLM\n' 6 "KEY is not set"
check system 'DIRECTORY=/srv\nROOT=HKCU\nKEY=Software\n' 6 "the system's units write HKEY_LOCAL_MACHINE alone"
check system 'DIRECTORY=/srv\nROOT=hklm\nKEY=Software\n' 6 "the system's units write HKEY_LOCAL_MACHINE alone"
check system '\357\273\277DIRECTORY=/srv\nROOT=HKLM\nKEY=Software\n' 6 "case.conf:1: a byte order mark"
# A name set twice: the last, as the releases before took it, and a warning naming both lines.
check system 'DIRECTORY=/srv\nROOT=HKLM\nKEY=Software\nDIRECTORY=/\n' 0 "case.conf:4: DIRECTORY is set again (first on line 1): the last is taken"
check system 'DIRECTORY=/srv\nROOT=HKLM\nKEY=Software\nDIRECTORY=/\n' 0 "$(printf '[/]\n[HKLM]')"
check system 'DIRECTORY=/srv\nROOT=HKLM\nKEY=Software\nVALUE=Sto\000rage\n' 6 "case.conf:4: a NUL byte"
check system 'DIRECTORY=/srv\nROOT=HKLM\nKEY=Software\nVALUE=caf\351\n' 6 "case.conf:4: not UTF-8"
check system 'ROOT=HKLM\nDIRECTORY=\nKEY=Software\n' 6 "case.conf:2: DIRECTORY: not an absolute path"
check system 'ROOT=HKLM\nKEY=Software\nDIRECTORY=srv\n' 6 "case.conf:3: DIRECTORY: not an absolute path"
check system 'DIRECTORY=~/data\nROOT=HKLM\nKEY=Software\n' 6 "case.conf:1: DIRECTORY: not an absolute path"
check system "DIRECTORY=/srv\nROOT=HKLM\nKEY=Software\nVALUE=$(head -c 70000 /dev/zero | tr '\0' x)\n" 6 "larger than 64 KiB"
# Said, not run: what the service would run, each argument in single quotes.
cases=$((cases + 1))
printf 'DIRECTORY=/srv\nROOT=HKLM\nKEY='"'"'Software\\Acme'"'"'\nVALUE="it'"'"'s"\n' >"$work/case.conf"
out=$("$work/publish" --check system "$work/case.conf" 2>&1) || fail "--check refused: $out"
[ "$out" = "storage-reporter@case: $work/case.conf: would run: $work/bin/storage-reporter '/srv' 'HKLM' 'Software\Acme' 'it'\\''s'" ] ||
  fail "--check said: $out"
# Settings that another user owns or may write, or in a folder so, are refused, naming the owner.
printf 'DIRECTORY=/srv\nROOT=HKLM\nKEY=Software\n' >"$work/case.conf"
for mode in 0666 0620; do
  cases=$((cases + 1))
  chmod "$mode" "$work/case.conf"
  status=0
  out=$("$work/publish" --check system "$work/case.conf" 2>&1) || status=$?
  [ "$status" = 6 ] && grep -q "case.conf: writable by group or others (mode ${mode#0}; owner $(id -un))" <<<"$out" ||
    fail "settings of mode $mode: exit $status: $out"
done
chmod 0644 "$work/case.conf"
mkdir -m 0777 "$work/open"
cp "$work/case.conf" "$work/open/case.conf"
out=$("$work/publish" --check system "$work/open/case.conf" 2>&1) && fail "a folder all may write was taken"
grep -q "$work/open: writable by group or others (mode 777" <<<"$out" || fail "a folder all may write: $out"
if [ "$(id -u)" = 0 ]; then
  cases=$((cases + 1))
  chown nobody "$work/case.conf"
  out=$("$work/publish" --check system "$work/case.conf" 2>&1) && fail "settings of nobody's were taken"
  grep -q "case.conf: owned by nobody, neither root nor the unit's user" <<<"$out" || fail "nobody's settings: $out"
  chown root "$work/case.conf"
fi
# In the journal (stderr its stream, as JOURNAL_STREAM names it), each line has its priority.
cases=$((cases + 1))
printf 'DIRECTORY=/srv\nROOT=HKLM\nKEY=Software\nDIRECTORY=/\nPATH=/tmp\n' >"$work/case.conf"
: >"$work/journal"
stream=$(stat -c '%d:%i' "$work/journal")
JOURNAL_STREAM=$stream "$work/publish" system "$work/case.conf" 2>>"$work/journal" >/dev/null && fail "PATH= was taken"
grep -q '^<4>storage-reporter@case: .*case.conf:4: DIRECTORY is set again' "$work/journal" &&
  grep -q '^<3>storage-reporter@case: .*case.conf:5: PATH is not a setting' "$work/journal" ||
  fail "the journal's priorities: $(cat "$work/journal")"
mkdir "$work/folder.conf"
out=$("$work/publish" system "$work/folder.conf" 2>&1) && fail "a folder was read as settings"
grep -q "folder.conf: a folder, not a settings file" <<<"$out" || fail "a folder: $out"
status=0
out=$("$work/publish" system "$work/missing.conf" 2>&1) || status=$?
[ "$status" = 6 ] && grep -q "no such settings file" <<<"$out" || fail "a missing file: exit $status: $out"
echo "settings_test: $cases settings files read as they say, and a missing one refused"
