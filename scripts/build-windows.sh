#!/usr/bin/env bash
# build-windows.sh [DIR] [cmake options...]: cross-builds the Windows programs
# and their tests with MinGW-w64 into DIR (default build-win), after
# installing what the Windows stage needs (scripts/apt/windows.txt).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh windows
dir=${1:-build-win}; shift || true
# libqrencode and cpp-httplib have no MinGW build in Debian: their source
# packages' are built here.
sources=$(realpath -m "$dir/sources")
bash scripts/windows-sources.sh "$sources"
cmake -S . -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTOVAN_BENCH=OFF "-DTOVAN_QRENCODE_SOURCE=$sources/qrencode" \
  "-DTOVAN_HTTPLIB_SOURCE=$sources/cpp-httplib" "$@" >/dev/null
cmake --build "$dir" --parallel "${TOVAN_JOBS:-$(nproc)}"
