#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: a release build
# with default options that also runs the benchmarks (figures printed), a
# sanitizer build with warnings as errors, the Windows cross build tested
# under Wine, bounded fuzzing, the window tests
# when there are any, and the page.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs=$(nproc)
started=$SECONDS
step() { echo "== $1 ($(( (SECONDS - started) / 60 )) min $(( (SECONDS - started) % 60 )) s)"; }

# First, as it needs no build: no co_await may build an object that GCC 12
# destroys twice (the check and its proof are in scripts/coawait/).
step "co_await check"
bash scripts/check-coawait.sh

# A release build as a packager makes it, and a sanitizer build below. Both
# treat warnings as errors, and both compile in unity batches: most of a
# source's compile time goes to the templates every source instantiates alike.
step "release build"
bash scripts/build.sh build -DCMAKE_BUILD_TYPE=Release -DTOVAN_PCH=ON -DCMAKE_UNITY_BUILD=ON -DTOVAN_TEST_SHARDS=4 -DTOVAN_WERROR=ON
step "tests"
ctest --test-dir build --output-on-failure -j "$jobs" -LE e2e

step "sanitizer build"
# -Og compiles a quarter faster than -O1 under the sanitizers' instrumentation
# and still runs the tests in well under a minute.
bash scripts/build.sh build-asan -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-Og -g1" \
  "-DCMAKE_C_FLAGS_DEBUG=-Og -g1" -DTOVAN_WERROR=ON -DTOVAN_SANITIZE=ON -DTOVAN_BENCH=OFF -DTOVAN_PCH=ON -DCMAKE_UNITY_BUILD=ON -DTOVAN_TEST_SHARDS=4
step "sanitizer tests"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs" -LE e2e

# Windows: the MinGW-w64 cross build of what has a Windows side, its tests
# under Wine. Without debug information, which nothing here reads: the
# stage's compile is an eighth shorter.
step "windows build"
bash scripts/build-windows.sh build-win "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -DNDEBUG" \
  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -DNDEBUG" -DTOVAN_WERROR=ON -DCMAKE_UNITY_BUILD=ON -DTOVAN_TEST_SHARDS=2
step "windows tests"
bash scripts/test-windows.sh build-win

if [ -x scripts/fuzz.sh ]; then step "fuzzing"; bash scripts/fuzz.sh; fi
if [ -x scripts/bench.sh ]; then step "benchmarks"; bash scripts/bench.sh build; fi

# Window tests run only once the project has some. Each has its own display,
# session bus and home, and mostly waits on the window: two at a time.
if ctest --test-dir build -N -L e2e | grep -q "Total Tests: [1-9]"; then
  step "window tests"
  xvfb-run -a dbus-run-session -- ctest --test-dir build --output-on-failure -j 2 -L e2e
fi

if [ -f client/web/package.json ]; then step "page"; bash scripts/web-test.sh; fi
step "done"
