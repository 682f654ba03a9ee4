#!/usr/bin/env bash
# soak-quit.sh [DIR] [RUNS]: the program's ends under Wine on a busy machine.
# While one busy loop per core (TOVAN_SOAK_LOOPS to change) keeps the cores
# busy, each test below runs RUNS times (default 20) in one prefix of
# test-windows.sh, and the passes are counted:
#   quit    tovan-app.exe comes up and quits from its tray;
#   update  the program ends after starting the installer, with tasks and
#           blocking jobs in flight (and the same after the tray's quit).
# Needs the Windows build's tests in DIR (default build-win). Not part of CI:
# it takes several minutes. Fails unless every run passed.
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
echo "$loops busy loops on $(nproc) cores"

status=0
# soak CTEST_NAME LABEL=GTEST_NAME...: the test program repeats its tests
# itself (ctest would repeat its fixtures too).
soak() {
  local tests=$1 log pair label name passed failed
  shift
  log=$(mktemp "${TMPDIR:-/tmp}/tovan-soak.XXXXXX")
  GTEST_REPEAT=$runs bash scripts/test-windows.sh "$dir" -R "$tests" -V >"$log" 2>&1 || true
  local ok=1
  for pair in "$@"; do
    label=${pair%%=*} name=${pair#*=}
    passed=$(grep -F "[       OK ] $name " "$log" | grep -c " ms)$" || true)
    failed=$(grep -F "[  FAILED  ] $name" "$log" | grep -c " ms)$" || true)
    echo "$label: $passed of $runs runs passed, $failed failed"
    [ "$passed" -eq "$runs" ] || ok=0
  done
  if [ "$ok" -eq 0 ]; then
    grep -E "Failure|FAILED|Timeout" -A12 "$log" | head -200
    status=1
  fi
  rm -f "$log"
}

soak tovan_win_app_tests/locked \
  "quit (tovan-app.exe, the tray)=AppProgram.ComesUpOnceHandsASecondStartOverAndQuitsFromItsTray"
soak tovan_app_tests/locked \
  "update's exit (in flight)=AfterExit/ProgramEnd.EndsWithEveryTaskAndBlockingJobInFlight/UpdatesExit" \
  "tray's quit (in flight)=AfterExit/ProgramEnd.EndsWithEveryTaskAndBlockingJobInFlight/TraysQuit"
exit $status
