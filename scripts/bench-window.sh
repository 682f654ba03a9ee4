#!/usr/bin/env bash
# bench-window.sh [BUILD_DIR]: figures of the real window (start to first
# paint, the command round trip, memory and idle CPU). Takes about 4 minutes;
# TOVAN_BENCH_IDLE_S shortens the idle periods (60 s by default).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
export TOVAN_APP=$PWD/$build/client/app/tovan-app
export TOVAN_FAKE_BUS=$PWD/$build/tests/e2e/tovan_fake_desktop_bus
exec xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- node bench/window/window_bench.mjs
