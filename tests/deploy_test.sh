#!/usr/bin/env bash
# What an administrator deploys: the install into a prefix, the manual pages, the systemd units
# and what they run, the Debian package and lintian's verdict on it, the stores' modes under any
# umask, and, in a bare Debian 12 root made with debootstrap (skipped where debootstrap or root
# is missing), the README's quick start and the package's whole life cycle: install, upgrade
# over itself, remove and purge, with values, conffile and HKEY_USERS checked on the way.
# Usage: deploy_test.sh BUILD_DIR VERSION SOURCE_DIR
set -euo pipefail
build=$(cd "$1" && pwd) version=$2 source=$(cd "$3" && pwd)
work=$(mktemp -d)
root=$work/bare
cleanup() {
  mountpoint -q "$root/proc" 2>/dev/null && umount "$root/proc"
  mountpoint -q "$root/proc" 2>/dev/null || rm -rf --one-file-system "$work"
}
trap cleanup EXIT
fail() { echo "deploy_test: $*" >&2; exit 1; }
value_line='REG_SZ    ([0-9]+\.[0-9]{3};){3}$'

expected_files="bin/hostreg
bin/storage-reporter
lib/systemd/system/storage-reporter@.service
lib/systemd/system/storage-reporter@.timer
lib/systemd/user/storage-reporter@.service
lib/systemd/user/storage-reporter@.timer
libexec/storage-reporter/downgrade-store
libexec/storage-reporter/publish
share/bash-completion/completions/hostreg
share/man/man1/hostreg.1
share/man/man1/storage-reporter.1
share/storage-reporter/default.conf"

# Runs the programs in bin against a store of their own.
check_programs() { # bin
  for program in storage-reporter hostreg; do
    [ "$("$1/$program" --version)" = "$version" ] || fail "$1/$program --version is not $version"
  done
  local store=$work/store-$RANDOM/registry.db
  HOSTREG_PATH=$store "$1/hostreg" add 'HKCU\Software\Deploy' /f >/dev/null
  HOSTREG_PATH=$store "$1/storage-reporter" "$work" HKCU 'Software\Deploy' Storage
  HOSTREG_PATH=$store "$1/hostreg" query 'HKCU\Software\Deploy' /v Storage |
    grep -Eq "Storage    $value_line" || fail "$1: no report written"
}

echo "deploy_test: the install"
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
installed=$(cd "$prefix" && find . -type f | sed 's|^\./||' | sort)
[ "$installed" = "$expected_files" ] || fail "installed files differ: $installed"
check_programs "$prefix/bin"
for scope in system user; do
  grep -q "^ExecStart=$prefix/libexec/storage-reporter/publish $scope " \
    "$prefix/lib/systemd/$scope/storage-reporter@.service" ||
    fail "the $scope service does not run the installed helper"
done
grep -q "^exec $prefix/bin/storage-reporter " "$prefix/libexec/storage-reporter/publish" ||
  fail "the helper does not run the installed program"

# hostreg's completion: the words offered after what is typed.
completions() { # words...
  bash -c '. "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1))
    _hostreg hostreg "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
    printf "%s\n" "${COMPREPLY[@]}"' _ "$prefix/share/bash-completion/completions/hostreg" "$@"
}
while IFS='|' read -r typed offered; do
  # shellcheck disable=SC2086
  got=$(completions hostreg $typed | tr '\n' ' ')
  [ "$got" = "$offered" ] || fail "completing 'hostreg $typed' offered '$got', not '$offered'"
done <<'EOF'
ex|export 
add HKCU\A /t REG_Q|REG_QWORD 
add HKCU\A -t REG_Q|REG_QWORD 
add HKCU\A /T REG_Q|REG_QWORD 
query HKCU\A -v|-v -ve 
add HKCU\A -v x -|-v -ve -t -s -d -f -reg:32 -reg:64 -? 
query HKCU\A /v|/v /ve 
copy HKLM\A HKU|HKU\\ 
delete HKCU\A /v|/v /ve /va 
EOF

echo "deploy_test: the manual pages"
makewhatis "$prefix/share/man"
for page in "$prefix"/share/man/man1/*.1; do
  out=$(MANPATH=$prefix/share/man:/usr/share/man mandoc -Tlint -W style "$page" 2>&1 |
    grep -v 'outdated mandoc.db') || true
  [ -z "$out" ] || fail "$page: $out"
done
# Every operation and switch that hostreg's usage names is in its manual, as the manual's
# .Cm (operations, switches) and .Dv (types).
manual=$(mandoc -Tascii "$prefix/share/man/man1/hostreg.1" | col -b)
words=$("$prefix/bin/hostreg" --help | grep -oE '^  hostreg [a-z-]+|/[a-z?]+(:[0-9]+)?|REG_[A-Z_]+|--[a-z]+' |
  sed 's/^  hostreg //' | sort -u)
for word in $words; do
  grep -qF -- "$word" <<<"$manual" || fail "hostreg.1 does not mention $word"
done
for operation in add query delete export import copy; do
  for word in $("$prefix/bin/hostreg" "$operation" /? | grep "^  hostreg $operation " | grep -oE '/[a-z]+' | sort -u); do
    grep -qE -- "(^|[^a-z])$word([^a-z]|$)" <<<"$manual" || fail "hostreg.1 does not mention $operation's $word"
  done
done
manual=$(mandoc -Tascii "$prefix/share/man/man1/storage-reporter.1" | col -b)
for word in --help --version HOSTREG_PATH HOSTREG_MACHINE_PATH XDG_STATE_HOME /etc/storage-reporter/ \
  "EXIT STATUS" "EXAMPLES"; do
  grep -qF -- "$word" <<<"$manual" || fail "storage-reporter.1 does not mention $word"
done

echo "deploy_test: the units"
units=$work/units
for scope in system user; do
  mkdir -p "$units/$scope"
  cp "$prefix/lib/systemd/$scope/storage-reporter@.service" "$units/$scope/storage-reporter@default.service"
  cp "$prefix/lib/systemd/$scope/storage-reporter@.timer" "$units/$scope/storage-reporter@default.timer"
  flag=$([ $scope = user ] && echo --user || true)
  mkdir -p -m 0700 "$work/runtime" # a user manager's, which verify --user needs
  out=$(XDG_RUNTIME_DIR=$work/runtime systemd-analyze verify $flag --man=no "$units/$scope/storage-reporter@default.service" \
    "$units/$scope/storage-reporter@default.timer" 2>&1) || fail "$scope units: $out"
  [ -z "$out" ] || fail "$scope units: $out"
done
exposure=$(systemd-analyze security --offline=yes "$units/system/storage-reporter@default.service" 2>&1 |
  sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')
[ -n "$exposure" ] || fail "systemd-analyze security gave no exposure level"
awk -v e="$exposure" 'BEGIN { exit !(e <= 2.5) }' || fail "the system service's exposure is $exposure, over 2.5"
grep -q "rates it $exposure (" "$source/docs/deploying.md" ||
  fail "the system service's exposure is $exposure, not the figure docs/deploying.md states"
# The user's service has what a user's manager enforces without a namespace (its comment says
# why): the figure docs/deploying.md states.
exposure=$(XDG_RUNTIME_DIR=$work/runtime systemd-analyze security --offline=yes --user \
  "$units/user/storage-reporter@default.service" 2>&1 | sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')
[ "$exposure" = 5.9 ] || fail "the user service's exposure is '$exposure', not the 5.9 docs/deploying.md states"

echo "deploy_test: what the units run"
publish=$prefix/libexec/storage-reporter/publish
conf=$work/conf
mkdir "$conf"
export HOSTREG_PATH=$work/units-store/registry.db
"$prefix/bin/hostreg" add 'HKCU\Software\Units' /f >/dev/null
"$prefix/bin/hostreg" add 'HKLM\Software\Units' /f >/dev/null
# scope | settings | exit status | what the standard error says | ROOT:VALUE it writes
while IFS='|' read -r scope settings status message value; do
  name=case$RANDOM
  [ "$settings" = missing ] || printf '%b' "$settings" >"$conf/$name.conf"
  set +e
  err=$("$publish" "$scope" "$conf/$name.conf" 2>&1 >/dev/null)
  got=$?
  set -e
  [ "$got" = "$status" ] || fail "publish $scope '$settings': exit $got, not $status ($err)"
  [[ "$err" == *"$message"* ]] || fail "publish $scope '$settings': said '$err', not '$message'"
  if [ -n "$value" ]; then
    "$prefix/bin/hostreg" query "${value%%:*}\\Software\\Units" /v "${value#*:}" | grep -Eq "$value_line" ||
      fail "publish $scope '$settings' wrote no value $value"
  fi
done <<EOF
system|DIRECTORY=/\nROOT=HKLM\nKEY='Software\\\\Units'\nVALUE=Machine\n|0||HKLM:Machine
user|DIRECTORY=/\nROOT=HKCU\nKEY='Software\\\\Units'\nVALUE=Mine\n|0||HKCU:Mine
system|missing|6|.conf: no such settings file; make it from $prefix/share/storage-reporter/default.conf|
system|DIRECTORY=/\nROOT=hkcu\nKEY='Software\\\\Units'\nVALUE=X\n|6|systemctl --user enable --now storage-reporter@|
system|DIRECTORY=/\nROOT=HKLM\nVALUE=X\n|6|KEY is not set|
user|DIRECTORY=/\nROOT=HKCU\nKEY='Software\\\\Missing'\nVALUE=X\n|3|Software\\Missing|
system|# a comment\n\nDIRECTORY="/"\nROOT=HKLM\nKEY='Software\\\\Units'\nVALUE=Quoted\n|0||HKLM:Quoted
system|DIRECTORY=/\nROOT=HKLM\nKEY='Software\\\\Units'\nVALUE=\$(touch $work/ran)\n|6|.conf:4: \$ and \` are not taken|
system|exit 0\nDIRECTORY=/\n|6|.conf:1: not a setting|
system|VALEU x\n|6|.conf:1: not a setting|
system|VALEU=x\n|6|.conf:1: VALEU is not a setting|
system|DIRECTORY=/\r\nROOT=HKLM\n|6|.conf:1: a carriage return|
system|DIRECTORY=/\nROOT=HKLM\nKEY=Software\\\\Units\n|6|.conf:3: KEY: quote a value|
system|DIRECTORY=/\nROOT=HKEY_LOCAL_MACHINE\nKEY='Software\\\\Units'\nVALUE=X\n|6|as ROOT=HKLM exactly|
system|DIRECTORY=/\nROOT=hklm\nKEY='Software\\\\Units'\nVALUE=X\n|6|as ROOT=HKLM exactly|
system|DIRECTORY=/\nROOT=HKU\nKEY='Software\\\\Units'\nVALUE=X\n|6|systemctl --user enable --now storage-reporter@|
EOF
[ ! -e "$work/ran" ] || fail "a settings file's \$(...) was run"
# An empty VALUE is the key's unnamed value.
printf '%s\n' DIRECTORY=/ ROOT=HKCU "KEY='Software\\Units'" VALUE= >"$conf/unnamed.conf"
"$publish" user "$conf/unnamed.conf"
"$prefix/bin/hostreg" query 'HKCU\Software\Units' /ve | grep -Eq "\(Default\)    $value_line" ||
  fail "an empty VALUE did not write the unnamed value"
unset HOSTREG_PATH

echo "deploy_test: the stores' modes whatever the umask"
for mask in 077 000; do
  (
    umask $mask
    XDG_STATE_HOME=$work/modes-$mask "$prefix/bin/hostreg" add 'HKCU\Software\M' /f >/dev/null
    [ "$(stat -c %a "$work/modes-$mask/hostreg")" = 700 ] || fail "umask $mask: the user's folder is not 0700"
    [ "$(stat -c %a "$work/modes-$mask/hostreg/registry.db")" = 600 ] || fail "umask $mask: the user's store is not 0600"
    if [ "$(id -u)" = 0 ]; then
      HOSTREG_MACHINE_PATH=$work/machine-$mask/hostreg/machine.db "$prefix/bin/hostreg" add 'HKLM\Software\M' /f >/dev/null
      [ "$(stat -c %a "$work/machine-$mask/hostreg")" = 755 ] || fail "umask $mask: the machine's folder is not 0755"
      [ "$(stat -c %a "$work/machine-$mask/hostreg/machine.db")" = 600 ] || fail "umask $mask: the machine store is not 0600"
      [ "$(stat -c %a "$work/machine-$mask/hostreg/machine.db-published")" = 644 ] || fail "umask $mask: the machine store's copy is not 0644"
    fi
  )
done

# The checkout's files as a tar stream: git's list in a clone, else every file but the builds
# (a copy of the checkout, or a machine without git).
source_files() {
  if [ -d "$source/.git" ] && command -v git >/dev/null; then
    git -C "$source" ls-files -z | (cd "$source" && xargs -0 tar -cf - --no-recursion)
  else
    (cd "$source" && find . -path ./build -prune -o -path ./.git -prune -o -type f -print0 |
      xargs -0 tar -cf - --no-recursion)
  fi
}
echo "deploy_test: the package"
deb=$(cmake --build "$build" --target deb | tail -1)
[ -f "$deb" ] || fail "no package made"
# The same bytes again, from a copy of the checkout and a build folder whose paths hold a blank,
# in another locale and umask, a second later.
cp "$deb" "$work/first.deb"
sleep 1
mkdir -p "$work/sp a/source"
source_files | tar -xf - -C "$work/sp a/source"
again=$(umask 077 && cmake -S "$work/sp a/source" -B "$work/sp a/build" -G Ninja \
  -DCMAKE_BUILD_TYPE=Release -DREPORTER_TESTS=OFF >/dev/null &&
  cmake --build "$work/sp a/build" >/dev/null &&
  LC_ALL=C.UTF-8 cmake --build "$work/sp a/build" --target deb | tail -1)
cmp -s "$work/first.deb" "$again" || fail "the package is not the same when made again: $again"
command -v lintian >/dev/null || fail "lintian is missing (apt-get install lintian)"
verdict=$(lintian --pedantic "$deb" 2>&1 | grep -E '^[EW]: ' || true)
[ -z "$verdict" ] || fail "lintian: $verdict"
packaged=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | sed 's|^\./usr/||' | sort)
expected_packaged=$( (sed 's/\.1$/.1.gz/' <<<"$expected_files"; echo ./etc/storage-reporter/default.conf
  echo share/doc/storage-reporter/changelog.gz; echo share/doc/storage-reporter/NEWS.Debian.gz
  echo share/doc/storage-reporter/copyright) | sort)
[ "$packaged" = "$expected_packaged" ] || fail "packaged files differ: $packaged"
depends=$(dpkg-deb -f "$deb" Depends)
[[ "$depends" == *libc6* && "$depends" == *libsqlite3-0* ]] || fail "the package depends on '$depends'"
dpkg-deb -e "$deb" "$work/control"
[ "$(cat "$work/control/conffiles")" = /etc/storage-reporter/default.conf ] || fail "conffiles: $(cat "$work/control/conffiles")"
dpkg-deb -x "$deb" "$work/package"
check_programs "$work/package/usr/bin"

if ! command -v debootstrap >/dev/null || [ "$(id -u)" != 0 ]; then
  echo "deploy_test: skipped the bare Debian 12 root (needs root and debootstrap)"
  exit 0
fi
echo "deploy_test: a bare Debian 12 root"
debootstrap --include=git bookworm "$root" http://deb.debian.org/debian >"$work/debootstrap.log" 2>&1 ||
  fail "debootstrap failed: $(tail -3 "$work/debootstrap.log")"
mount -t proc proc "$root/proc"
in_root() { chroot "$root" /usr/bin/env -i HOME=/root PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 "$@"; }
mkdir "$root/root/storage-reporter"
source_files | tar -xf - -C "$root/root/storage-reporter"
quick_start=$(awk '/^## Quick start/ {q = 1} q && /^```sh/ {getline; print; exit}' "$source/README.md")
out=$(in_root bash -c "cd /root/storage-reporter && $quick_start" 2>&1) || fail "the quick start failed: $(tail -5 <<<"$out")"
grep -Eq "StorageReport    $value_line" <<<"$out" || fail "the quick start showed no value: $(tail -5 <<<"$out")"

cp "$deb" "$root/tmp/package.deb"
# The upgrade from the release before, 1.0.0, as its package was made (cpack, from 8fdb202): its
# settings file, edited, and its timers, enabled under their old names.
if command -v git >/dev/null && git -C "$source" cat-file -e '8fdb202^{commit}' 2>/dev/null; then
  echo "deploy_test: the upgrade from 1.0.0"
  mkdir "$work/old"
  git -C "$source" archive 8fdb202 | tar -x -C "$work/old"
  { cmake -S "$work/old" -B "$work/old/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DREPORTER_TESTS=OFF &&
    cmake --build "$work/old/build" && (cd "$work/old/build" && cpack -G DEB); } >"$work/old.log" 2>&1 ||
    fail "the 1.0.0 package could not be made: $(tail -3 "$work/old.log")"
  cp "$work/old/build/storage-reporter_1.0.0_amd64.deb" "$root/tmp/old.deb"
  in_root dpkg -i /tmp/old.deb >/dev/null
  # A bare value with a blank, which 1.0.0's systemd EnvironmentFile= read whole.
  sed -i 's|^DIRECTORY=.*|DIRECTORY=/tmp|; s|^VALUE=.*|VALUE=Disk Carried|' "$root/etc/default/storage-reporter"
  in_root systemctl enable storage-reporter@HKLM.timer storage-reporter@HKCU.timer 2>/dev/null
  timers=$root/etc/systemd/system/timers.target.wants
  [ -L "$timers/storage-reporter@HKLM.timer" ] && [ -L "$timers/storage-reporter@HKCU.timer" ] ||
    fail "1.0.0's timers were not enabled"
  err=$(in_root dpkg -i /tmp/package.deb 2>&1 >/dev/null) || fail "the upgrade from 1.0.0 failed: $err"
  [ "$(in_root dpkg-query -W -f '${Version}' storage-reporter)" = "$version" ] || fail "the upgrade left $(in_root dpkg-query -W -f '${Version}' storage-reporter)"
  grep -qx 'DIRECTORY=/tmp' "$root/etc/storage-reporter/HKLM.conf" && grep -qx 'VALUE=Disk Carried' "$root/etc/storage-reporter/HKLM.conf" &&
    grep -qx 'ROOT=HKLM' "$root/etc/storage-reporter/HKLM.conf" ||
    fail "the edited settings were not carried over: $(cat "$root/etc/storage-reporter/HKLM.conf" 2>&1)"
  [ ! -e "$root/etc/default/storage-reporter" ] && [ -f "$root/etc/default/storage-reporter.dpkg-old" ] ||
    fail "the old settings file was not set aside"
  [ -L "$timers/storage-reporter@HKLM.timer" ] || fail "the upgrade disabled storage-reporter@HKLM.timer"
  [ ! -e "$timers/storage-reporter@HKCU.timer" ] && grep -q 'storage-reporter@HKCU.timer.*is disabled' <<<"$err" ||
    fail "storage-reporter@HKCU.timer was not disabled, saying so: $err"
  in_root /usr/libexec/storage-reporter/publish system /etc/storage-reporter/HKLM.conf ||
    fail "storage-reporter@HKLM.service fails after the upgrade"
  out=$(in_root hostreg query 'HKLM\Software\StorageReport' /v 'Disk Carried')
  grep -Eq "Disk Carried    $value_line" <<<"$out" || fail "the upgraded timer's service did not publish as its edited settings say: $out"
  # A downgrade whose store cannot be taken back is refused before anything changes.
  in_root hostreg add 'HKLM\Software\StorageReport' /v Down /d kept /f >/dev/null
  mv "$root/var/lib/hostreg/machine.db" "$work/machine.db.kept"
  head -c 4096 /dev/urandom >"$root/var/lib/hostreg/machine.db"
  cp "$root/var/lib/hostreg/machine.db" "$work/machine.db.unreadable"
  err=$(in_root dpkg -i /tmp/old.deb 2>&1 >/dev/null) && fail "a downgrade over a store it cannot take back went on"
  grep -q "refusing the downgrade to 1.0.0, which cannot read the machine's registry store" <<<"$err" ||
    fail "the refused downgrade said: $err"
  [ "$(in_root dpkg-query -W -f '${Status} ${Version}' storage-reporter)" = "install ok installed $version" ] ||
    fail "the refused downgrade left $(in_root dpkg-query -W -f '${Status} ${Version}' storage-reporter)"
  cmp -s "$root/var/lib/hostreg/machine.db" "$work/machine.db.unreadable" || fail "the refused downgrade changed the store"
  mv "$work/machine.db.kept" "$root/var/lib/hostreg/machine.db"
  # The downgrade to 1.0.0 takes the machine store back to the layout 1.0.0 reads, saying so, and
  # 1.0.0 reads every value; the upgrade after it upgrades the store again.
  err=$(in_root dpkg -i /tmp/old.deb 2>&1 >/dev/null) || fail "the downgrade to 1.0.0 failed: $err"
  grep -q "the machine's registry store is back at layout 2, which 1.0.0 reads" <<<"$err" ||
    fail "the downgrade did not say what it did with the store: $err"
  [ "$(in_root dpkg-query -W -f '${Status} ${Version}' storage-reporter)" = "install ok installed 1.0.0" ] ||
    fail "the downgrade left $(in_root dpkg-query -W -f '${Status} ${Version}' storage-reporter)"
  out=$(in_root hostreg query 'HKLM\Software\StorageReport' 2>&1) || fail "1.0.0 cannot read the store after the downgrade: $out"
  grep -q "Down    REG_SZ    kept" <<<"$out" && grep -Eq "Disk Carried    $value_line" <<<"$out" ||
    fail "1.0.0 read the store after the downgrade as: $out"
  err=$(in_root dpkg -i /tmp/package.deb 2>&1 >/dev/null) || fail "the upgrade after the downgrade failed: $err"
  out=$(in_root hostreg query 'HKLM\Software\StorageReport' /v Down)
  grep -q "Down    REG_SZ    kept" <<<"$out" || fail "the upgrade after the downgrade lost a value: $out"
fi

# The upgrade from f267172's package, whose service sourced its settings as shell: a comment after
# a value, which the shell took, works after the upgrade; a file that the reader refuses (PATH=,
# which the shell took and which would change what the service runs) is said at configure,
# naming its line, and the package is configured anyway.
if command -v git >/dev/null && git -C "$source" cat-file -e 'f267172^{commit}' 2>/dev/null; then
  echo "deploy_test: the upgrade from f267172's package"
  mkdir "$work/f267172"
  git -C "$source" archive f267172 | tar -x -C "$work/f267172"
  { cmake -S "$work/f267172" -B "$work/f267172/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DREPORTER_TESTS=OFF &&
    cmake --build "$work/f267172/build" && cmake --build "$work/f267172/build" --target deb; } >"$work/f267172.log" 2>&1 ||
    fail "f267172's package could not be made: $(tail -3 "$work/f267172.log")"
  cp "$work/f267172/build/storage-reporter_1.0.0_amd64.deb" "$root/tmp/f267172.deb"
  in_root dpkg -P storage-reporter >/dev/null 2>&1
  in_root dpkg -i /tmp/f267172.deb >/dev/null
  mkdir -p "$root/srv/data"
  printf "DIRECTORY=/srv/data   # the data volume\nROOT=HKLM\nKEY='Software\\\\StorageReport'\nVALUE=Data\n" >"$root/etc/storage-reporter/data2.conf"
  printf 'DIRECTORY=/srv\nROOT=HKLM\nKEY=Software\nPATH=/tmp\n' >"$root/etc/storage-reporter/twice.conf"
  in_root systemctl enable storage-reporter@data2.timer 2>/dev/null
  err=$(in_root dpkg -i /tmp/package.deb 2>&1 >/dev/null) || fail "the upgrade from f267172 failed: $err"
  [ "$(in_root dpkg-query -W -f '${Status} ${Version}' storage-reporter)" = "install ok installed $version" ] ||
    fail "the upgrade from f267172 left $(in_root dpkg-query -W -f '${Status} ${Version}' storage-reporter)"
  grep -q "warning: /etc/storage-reporter/twice.conf:4: PATH is not a setting" <<<"$err" ||
    fail "the upgrade did not say which settings its service refuses: $err"
  ! grep -q "data2.conf" <<<"$err" || fail "the upgrade refused settings f267172 took: $err"
  in_root /usr/libexec/storage-reporter/publish system /etc/storage-reporter/data2.conf ||
    fail "storage-reporter@data2.service fails after the upgrade from f267172"
  out=$(in_root hostreg query 'HKLM\Software\StorageReport' /v Data)
  grep -Eq "Data    $value_line" <<<"$out" || fail "the upgraded data2 timer's service did not publish: $out"
  in_root systemctl disable storage-reporter@data2.timer 2>/dev/null
  rm "$root/etc/storage-reporter/data2.conf" "$root/etc/storage-reporter/twice.conf"
fi

echo "deploy_test: the package's life cycle"
in_root dpkg -i /tmp/package.deb >/dev/null
[ "$(stat -c '%a %U' "$root"/var/lib/hostreg{,/machine.db,/machine.db-published} | tr '\n' ' ')" = "755 root 600 root 644 root " ] ||
  fail "the machine store's modes after install: $(stat -c '%a %U %n' "$root"/var/lib/hostreg{,/machine.db,/machine.db-published})"
in_root hostreg add 'HKLM\Software\StorageReport' /ve /d unnamed /f >/dev/null
in_root /usr/libexec/storage-reporter/publish system /etc/storage-reporter/default.conf
echo 'DIRECTORY=/tmp' >>"$root/etc/storage-reporter/default.conf"
in_root systemctl enable storage-reporter@default.timer 2>/dev/null
[ -L "$root/etc/systemd/system/timers.target.wants/storage-reporter@default.timer" ] || fail "the timer was not enabled"
in_root dpkg -i /tmp/package.deb >/dev/null # an upgrade over itself
out=$(in_root hostreg query 'HKLM\Software\StorageReport')
grep -q '(Default)    REG_SZ    unnamed' <<<"$out" || fail "the upgrade changed the unnamed value: $out"
grep -Eq "Storage    $value_line" <<<"$out" || fail "the upgrade lost the published value: $out"
grep -q '^DIRECTORY=/tmp$' "$root/etc/storage-reporter/default.conf" || fail "the upgrade lost the settings' edit"

# A machine store the package cannot use is left as it is, with a warning, and the install
# goes on: apt is never left with a half-configured package.
cp "$root/var/lib/hostreg/machine.db" "$work/machine.db.saved"
head -c 4096 /dev/urandom >"$root/var/lib/hostreg/machine.db"
cp "$root/var/lib/hostreg/machine.db" "$work/machine.db.garbage"
err=$(in_root dpkg -i /tmp/package.deb 2>&1 >/dev/null) || fail "the install failed on a store it cannot use: $err"
grep -q "warning: .*/var/lib/hostreg/machine.db" <<<"$err" || fail "the install did not say why it left the store: $err"
cmp -s "$root/var/lib/hostreg/machine.db" "$work/machine.db.garbage" || fail "the install changed a store it cannot use"
cp "$work/machine.db.saved" "$root/var/lib/hostreg/machine.db"

echo "deploy_test: HKEY_USERS"
in_root useradd -m alice
in_root useradd -m bob
in_root runuser -u alice -- hostreg add 'HKCU\Software\StorageReport' /v Storage /d '1.000;0.500;0.500;' /f >/dev/null
users=$(in_root hostreg query HKU)
grep -qx 'HKEY_USERS\\alice' <<<"$users" && ! grep -q bob <<<"$users" || fail "HKU lists: $users"
for caller in root alice; do
  out=$(in_root runuser -u $caller -- hostreg query 'HKU\alice\Software\StorageReport' /v Storage)
  grep -q 'Storage    REG_SZ    1.000;0.500;0.500;' <<<"$out" || fail "$caller read alice's tree as: $out"
done
out=$(in_root runuser -u bob -- hostreg query 'HKU\alice\Software' 2>&1) && fail "bob read alice's tree"
grep -q "only root reads another user's tree" <<<"$out" || fail "bob was told: $out"
out=$(in_root hostreg add 'HKU\alice\Software\StorageReport' /v Storage /d x /f 2>&1) && fail "root wrote alice's tree"
grep -q "read, never written" <<<"$out" || fail "root's write to alice's tree said: $out"
strangers=$(find "$root/home/alice" ! -uid "$(in_root id -u alice)")
[ -z "$strangers" ] || fail "root left files in alice's home: $strangers"

echo "deploy_test: remove and purge"
in_root dpkg -r storage-reporter >/dev/null
[ ! -e "$root/etc/systemd/system/timers.target.wants/storage-reporter@default.timer" ] &&
  [ ! -L "$root/etc/systemd/system/timers.target.wants/storage-reporter@default.timer" ] || fail "remove left the timer enabled"
[ -f "$root/etc/storage-reporter/default.conf" ] || fail "remove took the settings"
[ -f "$root/var/lib/hostreg/machine.db" ] || fail "remove took the machine store"
err=$(in_root dpkg -P storage-reporter 2>&1 >/dev/null)
grep -q "removing the machine's registry store" <<<"$err" || fail "purge did not say it removes the store: $err"
[ ! -e "$root/var/lib/hostreg" ] || fail "purge left /var/lib/hostreg"
[ ! -e "$root/etc/storage-reporter" ] || fail "purge left /etc/storage-reporter"
[ ! -e "$root/etc/default/storage-reporter.dpkg-old" ] || fail "purge left 1.0.0's settings"
[ -z "$(in_root dpkg-query -W -f '${Status}' storage-reporter 2>/dev/null)" ] || fail "dpkg still knows the package"
# A new user with sudo on this machine follows the README and its documents from the top, every
# block in the order written, in a copy of the source of their own.
echo "deploy_test: every block of the README and its documents, in order, as a user with sudo"
in_root apt-get install -y -q sudo >"$work/sudo.log" 2>&1 || fail "sudo could not be installed: $(tail -3 "$work/sudo.log")"
in_root useradd -m -s /bin/bash -G sudo dave
echo "127.0.1.1 $(hostname)" >>"$root/etc/hosts" # for sudo
# systemd does not run as PID 1 here: a stand-in systemctl, first in PATH, does what the real one
# does offline (enable), and for --now starts each timer's service once, as systemd would: the
# ExecStart of the unit that systemd would pick, with its specifiers.
cat >"$root/usr/local/bin/systemctl" <<'SH'
#!/bin/sh
set -e
now=0 user=0 args=''
for a in "$@"; do
  case $a in --now) now=1 ;; --user) user=1; args="$args $a" ;; *) args="$args $a" ;; esac
done
/usr/bin/systemctl $args
[ $now = 1 ] || exit 0
if [ $user = 1 ]; then folders="$HOME/.config/systemd/user /usr/local/lib/systemd/user /usr/lib/systemd/user"
else folders="/etc/systemd/system /usr/local/lib/systemd/system /usr/lib/systemd/system"; fi
for a in "$@"; do
  case $a in *@*.timer) ;; *) continue ;; esac
  template=${a%%@*}@.service instance=${a#*@}; instance=${instance%.timer}
  for folder in $folders; do [ -f "$folder/$template" ] && break; done
  command=$(sed -n 's/^ExecStart=//p' "$folder/$template" | sed "s|%i|$instance|g; s|%E|$HOME/.config|g; s|%h|$HOME|g")
  $command
done
SH
chmod 755 "$root/usr/local/bin/systemctl"
echo 'dave ALL=(ALL) NOPASSWD: ALL' >"$root/etc/sudoers.d/dave"
chmod 0440 "$root/etc/sudoers.d/dave"
mkdir "$root/home/dave/storage-reporter"
source_files | tar -xf - -C "$root/home/dave/storage-reporter"
"$source/tests/readme_examples.sh" --as-written --take-to "$root/home/dave/blocks" "$source"
in_root chown -R dave:dave /home/dave/storage-reporter /home/dave/blocks
out=$(in_root runuser -l dave -c 'cd storage-reporter && tests/readme_examples.sh --as-written --from ~/blocks .' 2>&1) ||
  fail "a block failed as a user with sudo: $(tail -15 <<<"$out")"
echo "$out" | tail -1
[ "$(in_root dpkg-query -W -f '${Version}' storage-reporter)" = "$version" ] || fail "the blocks did not install the package"
[ -L "$root/etc/systemd/system/timers.target.wants/storage-reporter@default.timer" ] || fail "the blocks did not enable the system's timer"
[ -L "$root/home/dave/.config/systemd/user/timers.target.wants/storage-reporter@home.timer" ] || fail "the blocks did not enable the user's timer"
out=$(in_root hostreg query 'HKLM\Software\StorageReport' /v Storage)
grep -Eq "Storage    $value_line" <<<"$out" || fail "the system's timer published nothing: $out"
out=$(in_root runuser -u dave -- hostreg query 'HKCU\Software\StorageReport' /v Home)
grep -Eq "Home    $value_line" <<<"$out" || fail "the user's timer published nothing: $out"
strangers=$(find "$root/home/dave" ! -uid "$(in_root id -u dave)")
[ -z "$strangers" ] || fail "the blocks left files of another user in dave's home: $strangers"

echo "deploy_test: install, manual pages, units, package, quick start, life cycle and the README's blocks are as they should be"
