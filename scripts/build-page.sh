#!/usr/bin/env bash
# Builds the page into client/dist (the build embeds it into tovan-app) and
# its demonstration build into client/dist-demo (the page's flows use it).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/page-deps.sh
cd client/web
npm run build
