#!/usr/bin/env bash
# wine-run.sh WINE PROGRAM ARGS...: runs a Windows test program under Wine
# with its output through a file. A console host that Wine starts for a
# program's child can outlive the program with the output still open, and
# ctest would then wait for the end of that output until its time-out.
set -u
wine=$1; shift
out=$(mktemp "${TMPDIR:-/tmp}/tovan-wine-out.XXXXXX")
"$wine" "$@" >"$out" 2>&1 </dev/null
rc=$?
cat "$out"
rm -f "$out"
exit "$rc"
