#!/usr/bin/env bash
# Makes the Debian package of a host build, BUILD/storage-reporter_VERSION_ARCH.deb, by Debian's
# rules: an install below /usr with the programs stripped, the manual pages and the changelog
# compressed, the copyright file, the timers' default settings as a conffile in
# /etc/storage-reporter/, the maintainer scripts beside this file, and Depends made from the
# libraries the programs load. Usage: make-deb.sh BUILD VERSION
set -euo pipefail
build=$(cd "$1" && pwd) version=$2
here=$(cd "$(dirname "$0")" && pwd)
for tool in dpkg-deb dpkg-shlibdeps objcopy; do
  command -v $tool >/dev/null || { echo "make-deb: $tool is missing (apt-get install dpkg-dev)" >&2; exit 1; }
done
changelog_version=$(sed -n '1s/^storage-reporter (\([^)]*\)).*/\1/p' "$here/changelog")
[ "$changelog_version" = "$version" ] ||
  { echo "make-deb: $here/changelog: its last entry is $changelog_version, not $version" >&2; exit 1; }

# The same bytes from the same source whatever the locale, umask, build folder or time: file
# times are the changelog's date (SOURCE_DATE_EPOCH, as Debian's reproducible builds set it, when
# it is not set already), the lists are sorted bytewise and the size counts bytes, not blocks.
export LC_ALL=C
SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(date -d "$(sed -n 's/^ -- .*>  //p' "$here/changelog" | head -1)" +%s)}
export SOURCE_DATE_EPOCH
stage=$build/deb-root
rm -rf "$stage"
umask 022
# An install as root (sudo cmake --install) leaves its manifest root's: it is made anew.
rm -f "$build/install_manifest.txt"
DESTDIR=$stage cmake --install "$build" --prefix /usr --strip >/dev/null
for program in storage-reporter hostreg; do objcopy --remove-section=.comment "$stage/usr/bin/$program"; done
gzip -9n "$stage"/usr/share/man/man1/*.1
install -D -m 0644 "$stage/usr/share/storage-reporter/default.conf" "$stage/etc/storage-reporter/default.conf"
doc=$stage/usr/share/doc/storage-reporter
install -D -m 0644 "$here/copyright" "$doc/copyright"
gzip -9n <"$here/changelog" >"$doc/changelog.gz"
gzip -9n <"$here/NEWS" >"$doc/NEWS.Debian.gz"

control=$stage/DEBIAN
mkdir "$control"
for script in postinst prerm postrm; do install -m 0755 "$here/$script" "$control/$script"; done
echo /etc/storage-reporter/default.conf >"$control/conffiles"
# The files' sums, but the conffile's, which dpkg keeps itself.
(cd "$stage" && find usr -type f -print0 | sort -z | xargs -0 md5sum) >"$control/md5sums"
# As dpkg-gencontrol counts it: each file's size in KiB, rounded up, and one for anything else.
installed_size=$(cd "$stage" && find . -path ./DEBIAN -prune -o ! -path . -printf '%y %s\n' |
  awk '$1 == "f" { kib += int(($2 + 1023) / 1024); next } { kib += 1 } END { print kib }')

# dpkg-shlibdeps reads the package's names from a debian/control of its own.
shlibs=$(mktemp -d)
trap 'rm -rf "$shlibs"' EXIT
mkdir "$shlibs/debian"
printf 'Source: storage-reporter\n\nPackage: storage-reporter\nArchitecture: any\n' >"$shlibs/debian/control"
depends=$(cd "$shlibs" && dpkg-shlibdeps -O -e"$stage/usr/bin/storage-reporter" \
  -e"$stage/usr/bin/hostreg" 2>/dev/null | sed -n 's/^shlibs:Depends=//p')

# The one-line summary is the manual's (.Nd), written there alone.
summary=$(sed -n 's/^\.Nd //p' "$here/../../man/storage-reporter.1")
arch=$(dpkg --print-architecture)
{
  echo "Package: storage-reporter"
  echo "Version: $version"
  echo "Architecture: $arch"
  echo "Maintainer: $(sed -n 's/^ -- \(.*>\)  .*/\1/p' "$here/changelog" | head -1)"
  echo "Installed-Size: $installed_size"
  [ -z "$depends" ] || echo "Depends: $depends"
  echo "Section: admin"
  echo "Priority: optional"
  echo "Description: $summary"
  sed 's/^/ /' "$here/description"
} >"$control/control"
deb=$build/storage-reporter_${version}_$arch.deb
find "$stage" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
dpkg-deb --root-owner-group -Zxz --build "$stage" "$deb" >/dev/null
echo "$deb"
