#!/usr/bin/env bash
# Builds every preset and runs every test: the host build, then the Windows build under Wine,
# whose tests reuse the host build's runners.
set -euo pipefail
cd "$(dirname "$0")/.."
tests/install-deps.sh
for preset in default windows; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
done
ctest --preset default
ctest --preset windows
