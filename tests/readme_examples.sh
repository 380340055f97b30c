#!/usr/bin/env bash
# Runs every command block of the README and of docs/ marked <!-- example: PATTERN --> as
# written, in order, in a temporary prefix, home and machine store, and checks that a line of its
# output matches PATTERN (an extended regular expression): /usr/local stands for the prefix, sudo
# runs the command as the caller (blocks with sudo need root), and the programs come from the
# prefix.
# With --as-written, runs every command block of the README and of the documents of a Linux
# machine (all but docs/windows.md), marked or not, in the order a reader meets them, as the
# caller, with the caller's home, PATH and sudo, from SOURCE_DIR: what a new user does on a new
# machine after the Quick start (the deploy test runs it so in a bare Debian 12 root). The test
# command (tests/run-all.sh) and blocks of the test suite's own (ctest) are left out. The blocks
# can be taken out first (--take-to BLOCKS, which needs python3) and run where they were put
# (--from BLOCKS, which does not: a bare machine has no python3).
# Usage: readme_examples.sh SOURCE_DIR BUILD_DIR
#        readme_examples.sh --as-written [--take-to BLOCKS | --from BLOCKS] SOURCE_DIR
set -euo pipefail
as_written=0 take_to='' from=''
[ "$1" = --as-written ] && { as_written=1; shift; }
[ "$1" = --take-to ] && { take_to=$2; shift 2; }
[ "$1" = --from ] && { from=$2; shift 2; }
source_dir=$1 build=${2:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
mkdir -p "$work/home" "$prefix"
[ $as_written = 1 ] || cmake --install "$build" --prefix "$prefix" >/dev/null
blocks=${take_to:-$work/blocks}

# The blocks: the lines between ```sh and ``` after a line <!-- example: PATTERN -->, and the
# pattern of each; with --as-written, every such block, whose pattern is empty when unmarked.
[ -n "$from" ] && blocks=$from || python3 - "$blocks" "$source_dir" $as_written <<'PY'
import os, re, sys
as_written = sys.argv[3] == "1"
# The README, then the documents in the order it first names them.
readme = os.path.join(sys.argv[2], "README.md")
lines = open(readme).read().split("\n")
for document in dict.fromkeys(re.findall(r"\]\((docs/[a-z]+\.md)\)", open(readme).read())):
    if not (as_written and document == "docs/windows.md"):
        lines += open(os.path.join(sys.argv[2], document)).read().split("\n")
os.makedirs(sys.argv[1])
n, i = 0, 0
while i < len(lines):
    marker = lines[i].strip()
    marked = marker.startswith("<!-- example") and lines[i + 1].strip() == "```sh"
    if marked and not (marker.startswith("<!-- example: ") and marker.endswith(" -->")):
        sys.exit("readme_examples: %s says nothing of what its example shows" % marker)
    start = i + 2 if marked else i + 1
    if marked or (as_written and marker == "```sh"):
        j = lines.index("```", start)
        block = "\n".join(lines[start:j]) + "\n"
        if not (as_written and re.search(r"tests/run-all\.sh|\bctest\b", block)):
            n += 1
            open(os.path.join(sys.argv[1], "%02d.sh" % n), "w").write(block)
            open(os.path.join(sys.argv[1], "%02d.pattern" % n), "w").write(marker[14:-4] if marked else "")
        i = j
    i += 1
PY
[ -z "$take_to" ] || exit 0
# Runs a block: as written, as the caller (--as-written), or in the temporary prefix, home and
# machine store.
run_block() { # block
  if [ $as_written = 1 ]; then
    (cd "$source_dir" && bash -euo pipefail "$1") </dev/null
    return
  fi
  sed -i "s|/usr/local|$prefix|g" "$1"
  (
    cd "$source_dir"
    export HOME=$work/home PATH=$prefix/bin:$PATH HOSTREG_MACHINE_PATH=$work/machine/machine.db
    unset HOSTREG_PATH XDG_STATE_HOME
    hostreg add 'HKCU\Software' /f >/dev/null # the store a reader of the README already has
    sudo() { "$@"; }
    set -euo pipefail
    # shellcheck disable=SC1090
    source "$1"
  )
}
count=0
for block in "$blocks"/*.sh; do
  if [ $as_written = 0 ] && grep -q '\bsudo\b' "$block" && [ "$(id -u)" -ne 0 ]; then
    echo "readme_examples: skipped $(basename "$block"): it needs root"
    continue
  fi
  run_block "$block" >"$work/out" 2>&1 || { echo "readme_examples: this block failed:"; cat "$block"; cat "$work/out"; exit 1; }
  pattern=$(cat "${block%.sh}.pattern") # empty for a block that is not marked (--as-written)
  [ -z "$pattern" ] || grep -qE -- "$pattern" "$work/out" || {
    echo "readme_examples: no line of this block's output matches $pattern:"
    cat "$block" "$work/out"
    exit 1
  }
  count=$((count + 1))
done
[ $count -gt 0 ] || { echo "readme_examples: no example ran"; exit 1; }
echo "readme_examples: $count blocks ran as written"
