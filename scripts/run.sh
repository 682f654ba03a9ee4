#!/usr/bin/env bash
# run.sh [ARGS...]: installs only what building and running the program
# needs (scripts/apt/program-*.txt), builds the programs and the page and no
# test, lays them out as installed in dist/Tovan/ and starts tovan-app from
# there, beside its helper, with ARGS.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh program
# A build folder of its own: the test command's build/ keeps its tests.
bash scripts/build.sh build-run -DTOVAN_TESTS=OFF -DTOVAN_BENCH=OFF
cmake --install build-run --prefix dist/Tovan --strip >/dev/null
exec dist/Tovan/tovan-app "$@"
