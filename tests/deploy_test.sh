#!/usr/bin/env bash
# What an administrator deploys: the install into a prefix, the Debian package, the manual pages
# and the systemd units. Usage: deploy_test.sh BUILD_DIR VERSION
set -euo pipefail
build=$1 version=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "deploy_test: $*" >&2; exit 1; }

expected_files="bin/hostreg
bin/storage-reporter
lib/systemd/system/storage-reporter@.service
lib/systemd/system/storage-reporter@.timer
lib/systemd/system/storage-reporter@HKCU.service.d/user.conf
share/man/man1/hostreg.1
share/man/man1/storage-reporter.1
share/storage-reporter/default"

# Runs the programs in bin against a store of their own.
check_programs() { # bin
  for program in storage-reporter hostreg; do
    [ "$("$1/$program" --version)" = "$version" ] || fail "$1/$program --version is not $version"
  done
  local store=$work/store-$RANDOM/registry.db
  HOSTREG_PATH=$store "$1/hostreg" add 'HKCU\Software\Deploy' /f >/dev/null
  HOSTREG_PATH=$store "$1/storage-reporter" "$work" HKCU 'Software\Deploy' Storage
  HOSTREG_PATH=$store "$1/hostreg" query 'HKCU\Software\Deploy' /v Storage |
    grep -Eq 'Storage    REG_SZ    ([0-9]+\.[0-9]{3};){3}$' || fail "$1: no report written"
}

# The install.
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
installed=$(cd "$prefix" && find . -type f | sed 's|^\./||' | sort)
[ "$installed" = "$expected_files" ] || fail "installed files differ: $installed"
check_programs "$prefix/bin"
grep -q "^ExecStart=$prefix/bin/storage-reporter " "$prefix/lib/systemd/system/storage-reporter@.service" ||
  fail "the service does not run the installed program"

# The manual pages: no warning from mandoc's lint.
for page in "$prefix"/share/man/man1/*.1; do
  out=$(mandoc -Tlint -W warning "$page" 2>&1) || fail "$page: $out"
  [ -z "$out" ] || fail "$page: $out"
done

# The units, as the instances an administrator enables, with the drop-in beside them.
units=$work/units
cp -r "$prefix/lib/systemd/system" "$units"
for root in HKLM HKCU; do
  cp "$units/storage-reporter@.service" "$units/storage-reporter@$root.service"
  cp "$units/storage-reporter@.timer" "$units/storage-reporter@$root.timer"
  out=$(systemd-analyze verify --man=no "$units/storage-reporter@$root.service" \
    "$units/storage-reporter@$root.timer" 2>&1) || fail "units for $root: $out"
  [ -z "$out" ] || fail "units for $root: $out"
done

# The package: its files, no dependencies, its maintainer script, and programs that run.
(cd "$build" && cpack -G DEB -B "$work/package" >/dev/null)
deb=$(ls "$work"/package/storage-reporter_"$version"_*.deb)
packaged=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | sed 's|^\./usr/||' | sort)
[ "$packaged" = "$expected_files" ] || fail "packaged files differ: $packaged"
[ -z "$(dpkg-deb -f "$deb" Depends)" ] || fail "the package depends on $(dpkg-deb -f "$deb" Depends)"
dpkg-deb -e "$deb" "$work/control"
grep -q "hostreg add 'HKLM\\\\Software\\\\StorageReport' /f" "$work/control/postinst" ||
  fail "postinst does not make the machine store"
dpkg-deb -x "$deb" "$work/root"
check_programs "$work/root/usr/bin"
grep -q '^ExecStart=/usr/bin/storage-reporter ' "$work/root/usr/lib/systemd/system/storage-reporter@.service" ||
  fail "the packaged service does not run /usr/bin/storage-reporter"
echo "deploy_test: install, package, manual pages and units are as they should be"
