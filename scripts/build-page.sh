#!/usr/bin/env bash
# Builds the page into client/dist (the build embeds it into tovan-app).
set -euo pipefail
cd "$(dirname "$0")/../client/web"
[ -d node_modules ] || npm ci --no-audit --no-fund
npm run build
