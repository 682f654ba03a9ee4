#!/usr/bin/env bash
# run.sh [ARGS...]: installs only what building and running the program
# needs (scripts/apt/program-*.txt), builds the programs and the page and no
# test, lays them out as installed in dist/Tovan/ and starts tovan-app from
# there, beside its helper, with ARGS.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh program
# A build folder of its own: the test command's build/ keeps its tests.
# Unity batches and precompiled headers: most of a clean build goes to the
# templates every source instantiates alike.
bash scripts/build.sh build-run -DCMAKE_BUILD_TYPE=Release -DTOVAN_TESTS=OFF -DTOVAN_BENCH=OFF -DTOVAN_PCH=ON -DCMAKE_UNITY_BUILD=ON
cmake --install build-run --prefix dist/Tovan --strip >/dev/null
exec dist/Tovan/tovan-app "$@"
