#!/usr/bin/env bash
# build-windows.sh [DIR] [cmake options...]: cross-builds the Windows programs
# and their tests with MinGW-w64 into DIR (default build-win).
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build-win}; shift || true
# libqrencode has no MinGW build in Debian: its source package's is built here.
qrencode=$(bash scripts/windows-sources.sh "$dir/sources")
cmake -S . -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTOVAN_BENCH=OFF "-DTOVAN_QRENCODE_SOURCE=$qrencode" "$@" >/dev/null
cmake --build "$dir" --parallel "${TOVAN_JOBS:-$(nproc)}"
