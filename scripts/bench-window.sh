#!/usr/bin/env bash
# bench-window.sh [BUILD_DIR]: figures of the real window (exec to first
# paint as the median of 5 starts, the command round trip, memory and idle
# CPU, also while connected).
# Takes about 6 minutes;
# TOVAN_BENCH_IDLE_S shortens the idle periods (60 s by default);
# TOVAN_BENCH_PAINT_ONLY=1 stops after the first paints.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
export TOVAN_APP=$PWD/$build/client/app/tovan-app
export TOVAN_FAKE_BUS=$PWD/$build/tests/e2e/tovan_fake_desktop_bus
# The connected figures need root (the helper service) and the test build.
if [ "$(id -u)" = 0 ]; then
  export TOVAN_APP_E2E=$PWD/$build/client/app/tovan-app-e2e
  export TOVAN_E2E_MACHINE=$PWD/$build/tests/e2e/tovan_e2e_machine
fi
exec xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- node bench/window/window_bench.mjs
