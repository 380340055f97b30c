#!/usr/bin/env bash
# The performance benchmark: a storage-reporter run against df and against a floor program,
# in wall time (hyperfine) and in instructions (callgrind), on an empty store and on one with
# 100,000 values in 10,000 keys, and FormatStorageReport in nanoseconds (Google Benchmark).
# --smoke runs one short iteration of each part, to keep the benchmark working.
set -euo pipefail
cd "$(dirname "$0")/.."
smoke=0
[ "${1:-}" = "--smoke" ] && smoke=1

for tool in hyperfine valgrind python3; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is missing (apt-get install $tool)" >&2; exit 1; }
done
B=${BENCH_BUILD:-$PWD/build/default} # an optimised host build
if [ ! -x "$B/storage-reporter" ] || [ ! -x "$B/bench/floor" ]; then
  cmake --preset default >/dev/null && cmake --build --preset default >/dev/null
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
dir=/tmp

# The large store is made once and reused; a run then starts from a copy of it.
if [ $smoke = 1 ]; then keys=10 values=100; else keys=10000 values=100000; fi
big=$B/bench-stores/$keys-$values.db
if [ ! -f "$big" ]; then
  mkdir -p "$(dirname "$big")"
  HOSTREG_PATH=$big.tmp "$B/hostreg" add 'HKCU\Software\Bench' /f >/dev/null
  HOSTREG_PATH=$big.tmp "$B/bench/make_store" $keys $values
  rm -f "$big.tmp-wal" "$big.tmp-shm"
  mv "$big.tmp" "$big"
fi
cp "$big" "$work/big.db"
HOSTREG_PATH=$work/empty.db "$B/hostreg" add 'HKCU\Software\Bench' /f >/dev/null

reporter="$B/storage-reporter $dir HKCU Software\\\\Bench V"
df_command="df -B1 --output=size,used,avail $dir"
floor="$B/bench/floor $dir $work/floor.txt"
if [ $smoke = 1 ]; then runs=(--runs 2); else runs=(--warmup 50 --runs 500); fi

# Each ratio comes from one hyperfine run: the reporter against df and the floor, with the store
# given in the environment; then the reporter on the two stores, both started through env.
HOSTREG_PATH=$work/empty.db hyperfine -N "${runs[@]}" --style none --export-json "$work/wall.json" \
  -n "storage-reporter, empty store" "$reporter" \
  -n "df" "$df_command" \
  -n "floor (statvfs, write, fsync, rename)" "$floor" >/dev/null
hyperfine -N "${runs[@]}" --style none --export-json "$work/stores.json" \
  -n "empty store" "env HOSTREG_PATH=$work/empty.db $reporter" \
  -n "$values values" "env HOSTREG_PATH=$work/big.db $reporter" >/dev/null

count() { # instructions of one run of the command, with HOSTREG_PATH as given
  local store=$1; shift
  HOSTREG_PATH=$store valgrind --tool=callgrind --callgrind-out-file="$work/cg.out" "$@" \
    2>&1 >/dev/null | sed -n 's/.*Collected : \([0-9]*\).*/\1/p'
}
{
  count "$work/empty.db" $B/storage-reporter $dir HKCU 'Software\Bench' V
  count "$work/empty.db" df -B1 --output=size,used,avail $dir
  count "$work/empty.db" $B/bench/floor $dir "$work/floor.txt"
  count "$work/big.db" $B/storage-reporter $dir HKCU 'Software\Bench' V
} >"$work/instructions.txt"

# Listing one key of many values with hostreg query: each enumeration step goes on from the last
# name, so the time grows with the number of values, not with its square.
if [ $smoke = 1 ]; then listings=(100 200 1000); list_runs=(--runs 2); else listings=(10000 20000 100000); list_runs=(--warmup 1 --runs 5); fi
list_args=()
for n in "${listings[@]}"; do
  store=$B/bench-stores/list-$n.db
  if [ ! -f "$store" ]; then
    mkdir -p "$(dirname "$store")"
    HOSTREG_PATH=$store.tmp "$B/bench/make_store" 1 "$n"
    rm -f "$store.tmp-wal" "$store.tmp-shm"
    mv "$store.tmp" "$store"
  fi
  list_args+=(-n "$n" "env HOSTREG_PATH=$store $B/hostreg query HKCU\\\\Software\\\\Filler\\\\Key0")
done
hyperfine -N "${list_runs[@]}" --style none --export-json "$work/list.json" "${list_args[@]}" >/dev/null

format_ns=""
if [ -x "$B/bench/format_benchmark" ]; then
  min_time=1; [ $smoke = 1 ] && min_time=0.01
  "$B/bench/format_benchmark" --benchmark_min_time=$min_time --benchmark_format=json \
    >"$work/format.json"
  format_ns=$(python3 -c 'import json,sys; print("%.1f" % json.load(open(sys.argv[1]))["benchmarks"][0]["cpu_time"])' "$work/format.json")
fi
exe=build/windows/storage-reporter.exe
exe_size=$([ -f $exe ] && stat -c %s $exe || echo "")

python3 - "$work/wall.json" "$work/stores.json" "$work/instructions.txt" "$format_ns" "$exe_size" \
  "$values" "$keys" "$work/list.json" <<'PY'
import json, sys
wall, stores, counts_file, format_ns, exe_size, values, keys, listing = sys.argv[1:]
results = json.load(open(wall))["results"]
counts = [int(line) for line in open(counts_file)]
medians = [r["median"] * 1000 for r in results]
print("| command | median wall time | vs df | instructions | vs df |")
print("|---|---|---|---|---|")
for r, median, count in zip(results, medians, counts):
    print("| %s | %.3f ms | %.2f | %s | %.2f |"
          % (r["command"], median, median / medians[1], format(count, ","), count / counts[1]))
store_medians = [r["median"] * 1000 for r in json.load(open(stores))["results"]]
print()
print("| storage-reporter | median wall time | instructions |")
print("|---|---|---|")
print("| empty store | %.3f ms | %s |" % (store_medians[0], format(counts[0], ",")))
print("| %s values in %s keys | %.3f ms | %s |"
      % (format(int(values), ","), format(int(keys), ","), store_medians[1], format(counts[3], ",")))
print("| ratio | %.2f | %.2f |" % (store_medians[1] / store_medians[0], counts[3] / counts[0]))
print()
print("| hostreg query of one key | median wall time | per value | vs the first |")
print("|---|---|---|---|")
lists = json.load(open(listing))["results"]
for r in lists:
    n = int(r["command"])
    print("| %s values | %.1f ms | %.2f us | %.2f |" % (format(n, ","), r["median"] * 1000,
          r["median"] * 1e6 / n, r["median"] / lists[0]["median"]))
print()
if format_ns:
    print("FormatStorageReport: %s ns per text" % format_ns)
if exe_size:
    print("storage-reporter.exe, stripped: %s bytes" % format(int(exe_size), ","))
PY
