#!/usr/bin/env bash
# bench.sh BUILD_DIR: runs every benchmark program of the build briefly and
# prints its figures. Figures only; nothing here passes or fails on speed.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
shopt -s nullglob
progs=("$dir"/bench/*_bench)
if [ ${#progs[@]} -eq 0 ]; then
  echo "bench: no benchmark programs in $dir/bench" >&2
  exit 1
fi
for p in "${progs[@]}"; do
  echo "== $(basename "$p")"
  "$p" --benchmark_min_time=0.05 --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
done
