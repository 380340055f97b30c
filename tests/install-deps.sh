#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when any is missing; with --build,
# only those the host build needs (the programs, without their tests).
set -euo pipefail
packages=(cmake ninja-build g++ libsqlite3-dev)
if [ "${1:-}" != "--build" ]; then
  packages+=(clang libgtest-dev libbenchmark-dev valgrind hyperfine python3 g++-mingw-w64-x86-64
    wine64 g++-arm-linux-gnueabi g++-i686-linux-gnu qemu-user-static mandoc systemd sqlite3 strace
    unicode-data dpkg-dev lintian debootstrap libwin-hivex-perl samba-common-bin libnss-wrapper git)
fi
missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: as root, run: apt-get install ${missing[*]}" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q "${missing[@]}"
