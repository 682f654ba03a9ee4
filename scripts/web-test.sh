#!/usr/bin/env bash
# Builds the page (sizes and CJK coverage checked by the build) and runs its
# tests: logic in Vitest, then flows and screenshots in Chromium against the
# page's demonstration build served on 127.0.0.1.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/page-deps.sh
cd client/web
# The program's build has usually just built the page: then only the type
# check runs again (incremental, it covers the tests too). Anything the page
# is built from that is newer than the built page means a full build.
if [ -f ../dist/index.html ] && [ -f ../dist-demo/index.html ] && [ -z "$(find src index.html package.json package-lock.json vite.config.ts \
  tsconfig.json scripts -newer ../dist/index.html -print -quit)" ]; then
  npx tsc --noEmit
else
  npm run build
fi
npx vitest run
npx vitest run --config vitest.e2e.config.ts
