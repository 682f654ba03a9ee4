#!/usr/bin/env bash
# soak-quit.sh [DIR] [RUNS]: the program's ends under Wine on a busy machine.
# While one busy loop per core (TOVAN_SOAK_LOOPS to change) keeps the cores
# busy, each of these runs RUNS times in a row (default 20) in one prefix of
# test-windows.sh, and stops at its first failure:
#   quit   tovan-app.exe comes up and quits from its tray (tovan_win_app_tests);
#   update the program ends after starting the installer, with its tasks and
#          blocking jobs in flight (the ProgramEnd tests of tovan_app_tests).
# Needs the Windows build's tests in DIR (default build-win). Not part of CI:
# it takes a few minutes.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build-win}
runs=${2:-20}
loops=${TOVAN_SOAK_LOOPS:-$(nproc)}

busy=()
stop_busy() { for pid in "${busy[@]}"; do kill "$pid" 2>/dev/null || true; done; }
trap stop_busy EXIT
for ((i = 0; i < loops; i++)); do
  (while :; do :; done) &
  busy+=($!)
done

soak() {
  local name=$1 tests=$2 log passed
  log=$(mktemp "${TMPDIR:-/tmp}/tovan-soak.XXXXXX")
  local rc=0
  bash scripts/test-windows.sh "$dir" -R "$tests" --repeat "until-fail:$runs" >"$log" 2>&1 || rc=$?
  passed=$(grep -E "Test +#[0-9]+: " "$log" | grep -F "$tests" | grep -c "Passed" || true)
  echo "$name: $passed of $runs passed in a row (${loops} busy loops on $(nproc) cores)"
  if [ "$rc" -ne 0 ]; then
    cat "$log"
    rm -f "$log"
    return 1
  fi
  rm -f "$log"
}

status=0
soak quit tovan_win_app_tests/ || status=1
soak update tovan_app_tests/locked || status=1
exit $status
