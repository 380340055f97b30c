#!/usr/bin/env bash
# Runs every command block of the README and of docs/ marked <!-- example: PATTERN --> as
# written, in order, in a
# temporary prefix, home and machine store, and checks that a line of its output matches PATTERN
# (an extended regular expression): /usr/local stands for the prefix, sudo runs the command as
# the caller (blocks with sudo need root), and the programs come from the prefix.
# Usage: readme_examples.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source_dir=$1 build=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
mkdir -p "$work/home" "$prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null

# The blocks: the lines between ```sh and ``` after a line <!-- example: PATTERN -->, and the
# pattern of each.
python3 - "$work/blocks" "$source_dir" <<'PY'
import os, re, sys
# The README, then the documents in the order its "Read more" names them.
readme = os.path.join(sys.argv[2], "README.md")
lines = open(readme).read().split("\n")
for document in dict.fromkeys(re.findall(r"\]\((docs/[a-z]+\.md)\)", open(readme).read())):
    lines += open(os.path.join(sys.argv[2], document)).read().split("\n")
os.makedirs(sys.argv[1])
n, i = 0, 0
while i < len(lines):
    marker = lines[i].strip()
    if marker.startswith("<!-- example") and lines[i + 1].strip() == "```sh":
        if not (marker.startswith("<!-- example: ") and marker.endswith(" -->")):
            sys.exit("readme_examples: %s says nothing of what its example shows" % marker)
        j = lines.index("```", i + 2)
        n += 1
        open(os.path.join(sys.argv[1], "%02d.sh" % n), "w").write("\n".join(lines[i + 2:j]) + "\n")
        open(os.path.join(sys.argv[1], "%02d.pattern" % n), "w").write(marker[14:-4])
        i = j
    i += 1
PY
count=0
for block in "$work"/blocks/*.sh; do
  if grep -q '\bsudo\b' "$block" && [ "$(id -u)" -ne 0 ]; then
    echo "readme_examples: skipped $(basename "$block"): it needs root"
    continue
  fi
  sed -i "s|/usr/local|$prefix|g" "$block"
  (
    cd "$source_dir"
    export HOME=$work/home PATH=$prefix/bin:$PATH HOSTREG_MACHINE_PATH=$work/machine/machine.db
    unset HOSTREG_PATH XDG_STATE_HOME
    hostreg add 'HKCU\Software' /f >/dev/null # the store a reader of the README already has
    sudo() { "$@"; }
    set -euo pipefail
    # shellcheck disable=SC1090
    source "$block"
  ) >"$work/out" 2>&1 || { echo "readme_examples: this block failed:"; cat "$block"; cat "$work/out"; exit 1; }
  pattern=$(cat "${block%.sh}.pattern")
  grep -qE -- "$pattern" "$work/out" || {
    echo "readme_examples: no line of this block's output matches $pattern:"
    cat "$block" "$work/out"
    exit 1
  }
  count=$((count + 1))
done
[ $count -gt 0 ] || { echo "readme_examples: no example ran"; exit 1; }
echo "readme_examples: $count blocks ran as written"
