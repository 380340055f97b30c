#!/usr/bin/env bash
# Builds every preset and runs every test: the host build, then the Windows build under Wine,
# whose Wine-driven tests reuse the host build's runners.
set -euo pipefail
cd "$(dirname "$0")/.."
tests/install-deps.sh
for preset in default asan fuzz windows arm i686; do
  # With the tests, whatever an earlier build of the programs alone left in the cache.
  cmake --preset "$preset" -DREPORTER_TESTS=ON >/dev/null
  cmake --build --preset "$preset"
done
status=0
for preset in default asan fuzz windows arm i686; do
  ctest --preset "$preset" || status=1
done
exit $status
