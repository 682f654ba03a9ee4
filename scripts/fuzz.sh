#!/usr/bin/env bash
# fuzz.sh [SECONDS]: builds every tests/fuzz/*_fuzz.cpp with clang and libFuzzer
# in build-fuzz, runs each on a few large hostile inputs (8 MiB), then fuzzes it
# for SECONDS (default 10) from its seed corpus. Any crash fails the script.
# Extra libFuzzer flags for one program may sit in tests/fuzz/<name>.args.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-${TOVAN_FUZZ_SECONDS:-10}}
dir=build-fuzz

CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTOVAN_FUZZ=ON -DTOVAN_BENCH=OFF -DTOVAN_WERROR=OFF -DCMAKE_UNITY_BUILD=ON
cmake --build "$dir" --target tovan_fuzz --parallel "$(nproc)"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Large inputs every reader must refuse or read without crashing.
big="$work/big"
mkdir -p "$big"
mib=$((8 * 1024 * 1024))
head -c "$mib" /dev/zero | tr '\0' '[' >"$big/deep_arrays"
head -c "$mib" /dev/zero | tr '\0' '{' >"$big/deep_objects"
{ printf '"'; head -c "$mib" /dev/zero | tr '\0' 'a'; printf '"'; } >"$big/long_string"
{ printf '['; head -c "$mib" /dev/zero | tr '\0' '1'; printf ']'; } >"$big/huge_number"
{ printf '{"connections":['; { yes '{"id":"c","upload":1,"chains":["a"]},' || true; } | head -c "$mib"; printf '{"id":"z"}]}'; } \
  >"$big/many_elements"
head -c "$mib" /dev/urandom >"$big/random_bytes"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

# fuzz_one NAME: the large inputs, then SECONDS of fuzzing; prints a report
# and fails if the program crashed.
fuzz_one() {
  local name=$1 prog="$dir/tests/fuzz/$1" args=() corpus="$work/corpus-$1"
  if [ ! -x "$prog" ]; then
    echo "== $name: not built with this compiler (see the configure warning); skipped"
    return 0
  fi
  if [ -f "tests/fuzz/$name.args" ]; then read -r -a args <"tests/fuzz/$name.args"; fi
  mkdir -p "$corpus"
  if [ -d "tests/fuzz/corpus/$name" ]; then cp -r "tests/fuzz/corpus/$name/." "$corpus/"; fi

  echo "== $name: large inputs"
  if ! "$prog" -rss_limit_mb=4096 -timeout=60 "${args[@]}" "$big"/* >"$work/$name-big.log" 2>&1; then
    tail -n 40 "$work/$name-big.log"
    return 1
  fi
  echo "== $name: fuzzing for ${seconds}s"
  if ! "$prog" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 -print_final_stats=1 \
      -artifact_prefix="$work/$name-" "${args[@]}" "$corpus" >"$work/$name.log" 2>&1; then
    tail -n 60 "$work/$name.log"
    for crash in "$work/$name"-*; do [ -f "$crash" ] && { echo "input: $crash"; xxd "$crash" | head -n 20; }; done
    return 1
  fi
  grep -E "stat::number_of_executed_units|stat::peak_rss_mb" "$work/$name.log" || true
}

# Each fuzzer uses one core: run as many side by side as there are cores,
# each report printed whole once its program is done.
shopt -s nullglob
names=()
for src in tests/fuzz/*_fuzz.cpp; do names+=("$(basename "$src" .cpp)"); done
status=0
running=()
finish() {
  local name=$1
  if ! wait "${pids[$name]}"; then status=1; fi
  cat "$work/$name.report"
}
declare -A pids
for name in "${names[@]}"; do
  fuzz_one "$name" >"$work/$name.report" 2>&1 &
  pids[$name]=$!
  running+=("$name")
  if [ "${#running[@]}" -ge "$(nproc)" ]; then
    finish "${running[0]}"
    running=("${running[@]:1}")
  fi
done
for name in "${running[@]}"; do finish "$name"; done
exit $status
