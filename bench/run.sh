#!/usr/bin/env bash
# The performance benchmark, on runs that really write: before every measured run the measured
# folder's usage changes (hyperfine --prepare), so that the figures change and storage-reporter
# writes its value, as it does in use. storage-reporter against df and two floor programs in wall
# time (hyperfine), instructions (callgrind) and flushes to disk per run (strace); hostreg's cost
# per query; an empty store against one of 100,000 values; listing keys of many values; and
# FormatStorageReport in nanoseconds (Google Benchmark). BENCH_BUILD names the host build (default
# build/default); --smoke runs one short iteration of each part, to keep the benchmark working.
set -euo pipefail
cd "$(dirname "$0")/.."
smoke=0
[ "${1:-}" = "--smoke" ] && smoke=1

for tool in hyperfine valgrind strace python3; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is missing (apt-get install $tool)" >&2; exit 1; }
done
B=${BENCH_BUILD:-$PWD/build/default} # an optimised host build
if [ ! -x "$B/storage-reporter" ] || [ ! -x "$B/bench/floor" ]; then
  cmake --preset default >/dev/null && cmake --build --preset default >/dev/null
fi
W=${BENCH_WINDOWS_BUILD:-$PWD/build/windows}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
dir=$work/measured # the measured folder, on the disk that holds the store
mkdir "$dir"
# Allocates or frees 4 MiB in the measured folder, at once (no delayed allocation), so that the
# free figure moves by more than the single-precision step of any volume below 32 TiB.
grow="sh -c 'if [ -s $dir/grow ]; then : >$dir/grow; else fallocate -l 4M $dir/grow; fi'"

# The large store is made once and reused; a run then starts from a copy of it.
if [ $smoke = 1 ]; then keys=10 values=100; else keys=10000 values=100000; fi
make_store() { # path keys values
  if [ ! -f "$1" ]; then
    mkdir -p "$(dirname "$1")"
    HOSTREG_PATH=$1.tmp "$B/bench/make_store" "$2" "$3"
    HOSTREG_PATH=$1.tmp "$B/hostreg" add 'HKCU\Software\Bench' /f >/dev/null
    checkpoint "$1.tmp"
    mv "$1.tmp" "$1"
  fi
}
checkpoint() { # copies the log back into the store, so that the file alone is the whole store
  python3 -c 'import sqlite3,sys; sqlite3.connect(sys.argv[1]).execute("PRAGMA wal_checkpoint(TRUNCATE)")' "$1"
  rm -f "$1-wal" "$1-shm"
}
big=$B/bench-stores/$keys-$values.db
make_store "$big" $keys $values
cp "$big" "$work/big.db"
HOSTREG_PATH=$work/empty.db "$B/hostreg" add 'HKCU\Software\Bench' /f >/dev/null

reporter="$B/storage-reporter $dir HKCU Software\\\\Bench V"
query="$B/hostreg query HKCU\\\\Software\\\\Bench /v V"
df_command="df -B1 --output=size,used,avail $dir"
floor="$B/bench/floor $dir $work/floor.txt"
floor_in_place="$B/bench/floor --in-place $dir $work/record"
if [ $smoke = 1 ]; then runs=(--runs 3); flush_runs=3; else runs=(--warmup 50 --runs 500); flush_runs=200; fi

# One sitting: every command after the same change of the folder's usage.
HOSTREG_PATH=$work/empty.db hyperfine -N "${runs[@]}" --prepare "$grow" --style none \
  --export-json "$work/wall.json" \
  -n "storage-reporter, empty store" "$reporter" \
  -n "df -B1 --output=size,used,avail" "$df_command" \
  -n "floor: write, fsync, rename, fsync the folder" "$floor" \
  -n "floor: a checksummed record rewritten in place, one fdatasync" "$floor_in_place" \
  -n "hostreg query of the value" "$query" >/dev/null
hyperfine -N "${runs[@]}" --prepare "$grow" --style none --export-json "$work/stores.json" \
  -n "empty store" "env HOSTREG_PATH=$work/empty.db $reporter" \
  -n "$values values" "env HOSTREG_PATH=$work/big.db $reporter" >/dev/null

flushes() { # flushes to disk per run of the command over many runs, each after a change
  local total=0 n
  for _ in $(seq $flush_runs); do
    eval "$grow"
    n=$(HOSTREG_PATH=$work/empty.db strace -f -e trace=fsync,fdatasync,sync_file_range "$@" 2>&1 \
      >/dev/null | grep -cE '^(\[pid +[0-9]+\] )?(fsync|fdatasync|sync_file_range)\(' || true)
    total=$((total + n))
  done
  python3 -c "print('%.2f' % ($total / $flush_runs))"
}
count() { # instructions of one run of the command after a change, with HOSTREG_PATH as given
  local store=$1; shift
  eval "$grow"
  HOSTREG_PATH=$store valgrind --tool=callgrind --callgrind-out-file="$work/cg.out" "$@" \
    2>&1 >/dev/null | sed -n 's/.*Collected : \([0-9]*\).*/\1/p'
}
{
  for command in "$B/storage-reporter $dir HKCU Software\\Bench V" "$df_command" "$floor" \
    "$floor_in_place" "$B/hostreg query HKCU\\Software\\Bench /v V"; do
    # shellcheck disable=SC2086
    echo "$(count "$work/empty.db" $command) $(flushes $command)"
  done
  echo "$(count "$work/big.db" $B/storage-reporter "$dir" HKCU 'Software\Bench' V) 0"
} >"$work/instructions.txt"

# Listing one key of many values with hostreg query: each enumeration step goes on from the last
# name, so the time grows with the number of values, not with its square.
if [ $smoke = 1 ]; then listings=(100 200 1000); list_runs=(--runs 2); else listings=(10000 20000 100000); list_runs=(--warmup 1 --runs 5); fi
list_args=()
for n in "${listings[@]}"; do
  store=$B/bench-stores/list-$n.db
  make_store "$store" 1 "$n"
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
exe=$W/storage-reporter.exe
exe_size=$([ -f "$exe" ] && stat -c %s "$exe" || echo "")

python3 - "$work/wall.json" "$work/stores.json" "$work/instructions.txt" "$format_ns" "$exe_size" \
  "$values" "$keys" "$work/list.json" <<'PY'
import json, sys
wall, stores, counts_file, format_ns, exe_size, values, keys, listing = sys.argv[1:]
results = json.load(open(wall))["results"]
rows = [line.split() for line in open(counts_file)]
counts = [int(r[0]) for r in rows]
flushes = [r[1] for r in rows]
medians = [r["median"] * 1000 for r in results]
print("| command, every run after a change | median wall time | vs df | instructions | vs df | flushes per run |")
print("|---|---|---|---|---|---|")
for r, median, count, flush in zip(results, medians, counts, flushes):
    print("| %s | %.3f ms | %.2f | %s | %.2f | %s |"
          % (r["command"], median, median / medians[1], format(count, ","), count / counts[1], flush))
store_medians = [r["median"] * 1000 for r in json.load(open(stores))["results"]]
print()
print("| storage-reporter | median wall time | instructions |")
print("|---|---|---|")
print("| empty store | %.3f ms | %s |" % (store_medians[0], format(counts[0], ",")))
print("| %s values in %s keys | %.3f ms | %s |"
      % (format(int(values), ","), format(int(keys), ","), store_medians[1], format(counts[5], ",")))
print("| ratio | %.2f | %.2f |" % (store_medians[1] / store_medians[0], counts[5] / counts[0]))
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
