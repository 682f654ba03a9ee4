#!/usr/bin/env bash
# Installs what is missing, builds and starts tovan-app.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
if [ -f client/web/package.json ]; then (cd client/web && npm ci --no-audit --no-fund && npm run build); fi
bash scripts/build.sh build
if [ -x build/client/app/tovan-app ]; then exec build/client/app/tovan-app "$@"; fi
echo "tovan-app has no window yet: the libraries and tovan-helper are built in build/." >&2
