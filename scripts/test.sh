#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: plain build,
# sanitizer build, bounded fuzzing, benchmarks (figures printed).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs=$(nproc)

bash scripts/build.sh build -DTOVAN_WERROR=ON
ctest --test-dir build --output-on-failure -j "$jobs"

bash scripts/build.sh build-asan -DTOVAN_WERROR=ON -DTOVAN_SANITIZE=ON
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs"

if [ -x scripts/fuzz.sh ]; then bash scripts/fuzz.sh; fi
if [ -x scripts/bench.sh ]; then bash scripts/bench.sh build; fi
if [ -f client/web/package.json ]; then bash scripts/web-test.sh; fi
