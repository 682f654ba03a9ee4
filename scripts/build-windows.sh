#!/usr/bin/env bash
# build-windows.sh [DIR] [cmake options...]: cross-builds the Windows programs
# and their tests with MinGW-w64 into DIR (default build-win).
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build-win}; shift || true
cmake -S . -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTOVAN_BENCH=OFF "$@" >/dev/null
cmake --build "$dir" --parallel "${TOVAN_JOBS:-$(nproc)}"
