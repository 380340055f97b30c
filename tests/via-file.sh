#!/bin/sh
# Runs a command with its output going through a file: Wine's services outlive the program that
# started them and would hold a pipe open long after it exited.
out=$(mktemp) || exit 1
"$@" >"$out" 2>&1 </dev/null
rc=$?
cat "$out"
rm -f "$out"
exit $rc
