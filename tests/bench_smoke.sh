#!/usr/bin/env bash
# The benchmark's short run, held to what it must show: figures in every row, and measured runs
# of the reporter that really write (at least one flush each), as the prepare step promises.
# Usage: bench_smoke.sh SOURCE_DIR
set -euo pipefail
out=$("$1/bench/run.sh" --smoke)
echo "$out"
fail() {
  echo "bench_smoke: $1" >&2
  exit 1
}
for row in 'storage-reporter as packaged' 'storage-reporter linked statically' 'df -B1' 'floor: write, fsync' 'floor: the same, linked' \
  'floor: a checksummed' 'hostreg query of the value' 'empty store' '100 values in 10 keys' \
  '100 values' '1,000 values' 'hostreg export' 'hostreg import' '\| 1 \| [0-9.]+ \|' \
  '\| 8 \| [0-9.]+ \|' 'FormatStorageReport'; do
  grep -qE -- "$row.*[0-9]+\.[0-9]+ (ms|us|ns)" <<<"$out" || fail "no time for \"$row\""
done
if [ "$(id -u)" = 0 ]; then # HKLM as root, at three sizes, against df and both floors
  for row in 'as packaged, into HKLM, 100 values' 'linked statically, into HKLM, 10,000 values'; do
    grep -qE -- "$row \| [0-9]+\.[0-9]+ ms \| [0-9.]+ .* \| [0-9]+\.[0-9]+ \|$" <<<"$out" || fail "no time for \"$row\""
  done
fi
for build in 'as packaged' 'linked statically'; do
  flushes=$(grep -E "^\| storage-reporter $build.*, empty store \|" <<<"$out" | awk -F'|' '{ print $8 }')
  awk -v f="$flushes" 'BEGIN { exit !(f + 0 >= 1) }' ||
    fail "the reporter's measured runs ($build) made $flushes flushes each: they wrote nothing"
done
