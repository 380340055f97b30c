#!/usr/bin/env bash
# The performance benchmark, on runs that really write: before every measured run the measured
# folder's usage changes, so that the figures change and storage-reporter writes its value, as it
# does in use.
# - storage-reporter as packaged (linked against the system's libc and SQLite) and linked
#   statically (preset static), against df and the floor programs (linked statically, and one
#   dynamically), interleaved (bench/interleave.c: every round runs each command once, in a
#   random order, three sittings), in wall time with 95% intervals, instructions (callgrind) and
#   flushes to disk per run (strace);
# - an empty store against one of 1,000,000 values, interleaved the same way;
# - the writers' queue: 1, 8, 64 and 512 writers at once (bench/writers.c);
# - listing one key of many values, and import and export of 100,000 values (hyperfine), and
#   Wine's reg.exe on the same files where the Windows build and Wine are there;
# - FormatStorageReport in nanoseconds (Google Benchmark).
# BENCH_BUILD names the host build (default build/default) and BENCH_STATIC_BUILD the static one
# (default build/static, made when missing); --smoke runs one short iteration of each part, to
# keep the benchmark working.
set -euo pipefail
cd "$(dirname "$0")/.."
smoke=0
[ "${1:-}" = "--smoke" ] && smoke=1

for tool in hyperfine valgrind strace python3; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is missing (apt-get install $tool)" >&2; exit 1; }
done
B=${BENCH_BUILD:-$PWD/build/default} # an optimised host build
if [ ! -x "$B/storage-reporter" ] || [ ! -x "$B/bench/interleave" ]; then
  cmake --preset default >/dev/null && cmake --build --preset default >/dev/null
fi
S=${BENCH_STATIC_BUILD:-$PWD/build/static} # the same, linked statically
if [ ! -x "$S/storage-reporter" ]; then
  cmake -S . -B "$S" -G Ninja -DCMAKE_BUILD_TYPE=Release -DREPORTER_STATIC=ON -DREPORTER_TESTS=OFF \
    >/dev/null && cmake --build "$S" --target storage-reporter >/dev/null
fi
W=${BENCH_WINDOWS_BUILD:-$PWD/build/windows}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
dir=$work/measured # the measured folder, on the disk that holds the store
mkdir "$dir"
# Allocates or frees 4 MiB in the measured folder, at once (no delayed allocation), so that the
# free figure moves by more than the single-precision step of any volume below 32 TiB.
grow="sh -c 'if [ -s $dir/grow ]; then : >$dir/grow; else fallocate -l 4M $dir/grow; fi'"

if [ $smoke = 1 ]; then
  sittings=1 rounds=3 flush_runs=3 keys=10 values=100 writers=(1 8) writer_seconds=1
  listings=(100 200 1000) list_runs=(--runs 2) transfer=1000 transfer_runs=(--runs 1)
else
  sittings=3 rounds=200 flush_runs=200 keys=100000 values=1000000 writers=(1 8 64 512)
  writer_seconds=10 listings=(10000 20000 100000) list_runs=(--warmup 1 --runs 5)
  transfer=100000 transfer_runs=(--warmup 1 --runs 5)
fi
# The stores are made once, in the build, and a run starts from a copy.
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
  rm -f "$1-wal" "$1-shm" "$1-lock"
}
thousands() { python3 -c "print(format($1, ','))"; }
big=$B/bench-stores/$keys-$values.db
make_store "$big" $keys $values
cp "$big" "$work/big.db"
HOSTREG_PATH=$work/empty.db "$B/hostreg" add 'HKCU\Software\Bench' /f >/dev/null
HOSTREG_PATH=$work/empty.db "$B/storage-reporter" "$dir" HKCU 'Software\Bench' V # the value queried

reporter="$B/storage-reporter $dir HKCU Software\\\\Bench V"
static_reporter="$S/storage-reporter $dir HKCU Software\\\\Bench V"
query="$B/hostreg query HKCU\\\\Software\\\\Bench /v V"
df_command="df -B1 --output=size,used,avail $dir"
floor="$B/bench/floor $dir $work/floor.txt"
floor_dynamic="$B/bench/floor_dynamic $dir $work/floor-dynamic.txt"
floor_in_place="$B/bench/floor --in-place $dir $work/record"
floor_published="$B/bench/floor --published $dir $work/published-record"

# Interleaved, df first: every ratio is to df's run in the same round.
HOSTREG_PATH=$work/empty.db "$B/bench/interleave" $sittings $rounds "$grow" \
  "df -B1 --output=size,used,avail" "$df_command" \
  "storage-reporter as packaged (shared libc and SQLite), empty store" "$reporter" \
  "storage-reporter linked statically, empty store" "$static_reporter" \
  "floor: write, fsync, rename, fsync the folder" "$floor" \
  "floor: the same, linked dynamically" "$floor_dynamic" \
  "floor: a checksummed record rewritten in place, one fdatasync" "$floor_in_place" \
  "hostreg query of the value" "$query" >"$work/wall.tsv"
# Into HKLM as root, against df and the floor: machine stores of three sizes, whose copies for
# other users every write brings up to date with its changes, so that the write costs the same
# at every size.
if [ "$(id -u)" = 0 ]; then
  if [ $smoke = 1 ]; then machine_sizes=(10:100 100:1000 1000:10000); else
    machine_sizes=(100:1000 10000:100000 $keys:$values)
  fi
  machine_sitting=("df -B1 --output=size,used,avail" "$df_command" \
    "floor: write, fsync, rename, fsync the folder" "$floor" \
    "floor: the same, linked dynamically" "$floor_dynamic" \
    "floor: a record rewritten in place, then in the copy that is not current, which is switched to (three flushes)" "$floor_published")
  for size in "${machine_sizes[@]}"; do
    n=${size#*:}
    make_store "$B/bench-stores/${size%:*}-$n.db" "${size%:*}" "$n"
    mkdir -p "$work/machine-$n"
    cp "$B/bench-stores/${size%:*}-$n.db" "$work/machine-$n/machine.db"
    env -u HOSTREG_PATH HOSTREG_MACHINE_PATH="$work/machine-$n/machine.db" "$B/hostreg" add \
      'HKLM\Software\Bench' /f >/dev/null
    for build in "as packaged:$B" "linked statically:$S"; do
      machine_sitting+=("storage-reporter ${build%%:*}, into HKLM, $(thousands "$n") values" \
        "HOSTREG_PATH= HOSTREG_MACHINE_PATH=$work/machine-$n/machine.db ${build#*:}/storage-reporter $dir HKLM Software\\\\Bench V")
    done
  done
  "$B/bench/interleave" $sittings $rounds "$grow" "${machine_sitting[@]}" >"$work/machine.tsv"
fi
# Into HKLM as root: the machine store, whose copy for other users every write publishes.
machine_args=()
if [ "$(id -u)" = 0 ]; then
  machine="env HOSTREG_MACHINE_PATH=$work/machine/machine.db"
  $machine "$B/hostreg" add 'HKLM\Software\Bench' /f >/dev/null
  machine_args=("HKLM as root, its copy published" "HOSTREG_PATH= HOSTREG_MACHINE_PATH=$work/machine/machine.db $B/storage-reporter $dir HKLM Software\\\\Bench V")
fi
"$B/bench/interleave" $sittings $rounds "$grow" \
  "empty store" "HOSTREG_PATH=$work/empty.db $reporter" \
  "$(thousands $values) values in $(thousands $keys) keys" "HOSTREG_PATH=$work/big.db $reporter" \
  "${machine_args[@]}" >"$work/stores.tsv"

# Runs the command with the store given: a file for both roots (HOSTREG_PATH), or, as
# machine:FILE, the machine store alone (HOSTREG_MACHINE_PATH).
with_store() { # store command...
  local store=$1; shift
  case $store in
  machine:*) env -u HOSTREG_PATH HOSTREG_MACHINE_PATH="${store#machine:}" "$@" ;;
  *) env HOSTREG_PATH="$store" "$@" ;;
  esac
}
flushes() { # store command: flushes to disk per run of the command over many runs, each after a change
  local store=$1 total=0 n; shift
  for _ in $(seq $flush_runs); do
    eval "$grow"
    n=$(with_store "$store" strace -f -e trace=fsync,fdatasync,sync_file_range "$@" 2>&1 \
      >/dev/null | grep -cE '^(\[pid +[0-9]+\] )?(fsync|fdatasync|sync_file_range)\(' || true)
    total=$((total + n))
  done
  python3 -c "print('%.2f' % ($total / $flush_runs))"
}
count() { # store command: instructions of one run of the command after a change
  local store=$1; shift
  eval "$grow"
  with_store "$store" valgrind --tool=callgrind --callgrind-out-file="$work/cg.out" "$@" \
    2>&1 >/dev/null | sed -n 's/.*Collected : \([0-9]*\).*/\1/p'
}
{
  for command in "$df_command" "$B/storage-reporter $dir HKCU Software\\Bench V" \
    "$S/storage-reporter $dir HKCU Software\\Bench V" "$floor" \
    "$floor_dynamic" "$floor_in_place" "$B/hostreg query HKCU\\Software\\Bench /v V"; do
    # shellcheck disable=SC2086
    echo "$(count "$work/empty.db" $command) $(flushes "$work/empty.db" $command)"
  done
  echo "$(count "$work/big.db" $B/storage-reporter "$dir" HKCU 'Software\Bench' V) -"
  if [ ${#machine_args[@]} -gt 0 ]; then
    machine_run=("$B/storage-reporter" "$dir" HKLM 'Software\Bench' V)
    echo "$(count "machine:$work/machine/machine.db" "${machine_run[@]}") $(flushes \
      "machine:$work/machine/machine.db" "${machine_run[@]}")"
  fi
} >"$work/instructions.txt"

# The writers' queue: each writer sets its own value again and again.
HOSTREG_PATH=$work/queue.db "$B/hostreg" add 'HKCU\Software\Queue' /f >/dev/null
for n in "${writers[@]}"; do
  HOSTREG_PATH=$work/queue.db "$B/bench/writers" "$n" $writer_seconds "$B/hostreg" add \
    'HKCU\Software\Queue' /v 'W{w}' /d '{n}' /f
done >"$work/writers.txt"

# Listing one key of many values with hostreg query: each enumeration step goes on from the last
# name, so the time grows with the number of values, not with its square.
list_args=()
for n in "${listings[@]}"; do
  store=$B/bench-stores/list-$n.db
  make_store "$store" 1 "$n"
  list_args+=(-n "$n" "env HOSTREG_PATH=$store $B/hostreg query HKCU\\\\Software\\\\Filler\\\\Key0")
done
hyperfine -N "${list_runs[@]}" --style none --export-json "$work/list.json" "${list_args[@]}" >/dev/null

# Export and import of a tree of many values, and the same files with Wine's reg.exe.
transfer_store=$B/bench-stores/$((transfer / 10))-$transfer.db
make_store "$transfer_store" $((transfer / 10)) $transfer
cp "$transfer_store" "$work/transfer.db"
HOSTREG_PATH=$work/transfer.db "$B/hostreg" export 'HKCU\Software\Filler' "$work/tree.reg" /y
# Each import into a new store: the prepare commands go with the commands, in order.
transfer_args=(--prepare true -n "hostreg export" "env HOSTREG_PATH=$work/transfer.db $B/hostreg export HKCU\\\\Software\\\\Filler $work/out.reg /y"
  --prepare "rm -f $work/imported.db $work/imported.db-wal $work/imported.db-shm $work/imported.db-lock"
  -n "hostreg import" "env HOSTREG_PATH=$work/imported.db $B/hostreg import $work/tree.reg")
wine=/usr/lib/wine/wine64
if [ -x "$wine" ] && [ -f "$W/storage-reporter.exe" ] && [ $smoke = 0 ]; then
  export WINEPREFIX=$work/wineprefix WINEDEBUG=-all
  "$wine" wineboot --init >/dev/null 2>&1 && wineserver -w
  "$wine" reg import "Z:${work//\//\\}\\tree.reg" >/dev/null 2>&1
  wineserver -p 2>/dev/null || true
  transfer_args+=(--prepare true -n "Wine's reg export" "$wine reg export HKCU\\\\Software\\\\Filler Z:${work//\//\\\\}\\\\wine-out.reg /y"
    --prepare true -n "Wine's reg import" "$wine reg import Z:${work//\//\\\\}\\\\tree.reg")
fi
hyperfine -N "${transfer_runs[@]}" --style none --export-json "$work/transfer.json" \
  "${transfer_args[@]}" >/dev/null
[ -n "${WINEPREFIX:-}" ] && { wineserver -k 2>/dev/null || true; }

format_ns=""
if [ -x "$B/bench/format_benchmark" ]; then
  min_time=1; [ $smoke = 1 ] && min_time=0.01
  "$B/bench/format_benchmark" --benchmark_min_time=$min_time --benchmark_format=json \
    >"$work/format.json"
  format_ns=$(python3 -c 'import json,sys; print("%.1f" % json.load(open(sys.argv[1]))["benchmarks"][0]["cpu_time"])' "$work/format.json")
fi
exe=$W/storage-reporter.exe
exe_size=$([ -f "$exe" ] && stat -c %s "$exe" || echo "")

python3 - "$work" "$format_ns" "$exe_size" "$sittings" "$rounds" "$transfer" <<'PY'
import json, os, sys
work, format_ns, exe_size, sittings, rounds, transfer = sys.argv[1:]
def rows(name):
    return [line.rstrip("\n").split("\t") for line in open("%s/%s" % (work, name))]
counts = [line.split() for line in open(work + "/instructions.txt")]
print("Interleaved: %s sitting(s) of %s rounds; medians, with 95%% intervals and each sitting's"
      " median ratio" % (sittings, rounds))
print()
def floors(table):
    """Each row's ratio to the floor of its own linking (the dynamic one for the packaged build and
    hostreg), as the quotient of the two median ratios to df; "" for the floors and df."""
    ratio = {row[0]: float(row[4]) for row in table}
    static = next(r for n, r in ratio.items() if n.startswith("floor: write"))
    dynamic = next(r for n, r in ratio.items() if n.startswith("floor: the same, linked dynamically"))
    def of(name):
        if name.startswith("floor") or name.startswith("df"):
            return ""
        return "%.2f" % (ratio[name] / (static if "statically" in name else dynamic))
    return of


wall = rows("wall.tsv")
of_floor = floors(wall)
print("| command, every run after a change | median wall time | vs df (95% interval; sittings) | vs its floor | instructions | vs df | flushes per run |")
print("|---|---|---|---|---|---|---|")
for row, (instructions, flush) in zip(wall, counts):
    name, median, low, high, ratio, rlow, rhigh, each = row
    print("| %s | %s ms | %s (%s to %s; %s) | %s | %s | %.2f | %s |"
          % (name, median, ratio, rlow, rhigh, each.replace(",", ", "), of_floor(name),
             format(int(instructions), ","), int(instructions) / int(counts[0][0]), flush))
print()
print("| storage-reporter | median wall time | vs the empty store (95% interval; sittings) | instructions | flushes per run |")
print("|---|---|---|---|---|")
store_counts = [counts[1], counts[7]] + counts[8:]
for row, (instructions, flush) in zip(rows("stores.tsv"), store_counts):
    name, median, low, high, ratio, rlow, rhigh, each = row
    print("| %s | %s ms | %s (%s to %s; %s) | %s | %s |"
          % (name, median, ratio, rlow, rhigh, each.replace(",", ", "), format(int(instructions), ","),
             flush))
if os.path.exists(work + "/machine.tsv"):
    print()
    machine = rows("machine.tsv")
    of_floor = floors(machine)
    print("| as root, every run after a change | median wall time | vs df (95% interval; sittings) | vs its floor |")
    print("|---|---|---|---|")
    for name, median, low, high, ratio, rlow, rhigh, each in machine:
        print("| %s | %s ms | %s (%s to %s; %s) | %s |"
              % (name, median, ratio, rlow, rhigh, each.replace(",", ", "), of_floor(name)))
print()
print("| writers at once, each writing again and again | runs per second | median run | longest run | 64 x one writer's median + 100 ms |")
print("|---|---|---|---|---|")
single = None
for line in open(work + "/writers.txt"):
    n, runs, rate, median, longest, failed = line.split()
    single = single or float(median)
    bound = "%.1f ms" % (64 * single + 100) if n == "64" else ""
    print("| %s | %s | %s ms | %s ms | %s |" % (n, rate, median, longest, bound)
          + ("" if failed == "0" else " (%s failed)" % failed))
print()
print("| hostreg query of one key | median wall time | per value | vs the first |")
print("|---|---|---|---|")
lists = json.load(open(work + "/list.json"))["results"]
for r in lists:
    n = int(r["command"])
    print("| %s values | %.1f ms | %.2f us | %.2f |" % (format(n, ","), r["median"] * 1000,
          r["median"] * 1e6 / n, r["median"] / lists[0]["median"]))
print()
print("| %s values in %s keys | median wall time | per value |" % (format(int(transfer), ","), format(int(transfer) // 10, ",")))
print("|---|---|---|")
for r in json.load(open(work + "/transfer.json"))["results"]:
    print("| %s | %.1f ms | %.2f us |" % (r["command"], r["median"] * 1000, r["median"] * 1e6 / int(transfer)))
print()
if format_ns:
    print("FormatStorageReport: %s ns per text" % format_ns)
if exe_size:
    print("storage-reporter.exe, stripped: %s bytes" % format(int(exe_size), ","))
PY
