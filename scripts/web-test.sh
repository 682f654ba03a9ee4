#!/usr/bin/env bash
# Builds the page (sizes and CJK coverage checked by the build) and runs its
# tests: logic in Vitest, then flows and screenshots in Chromium against the
# built page served on 127.0.0.1.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cd client/web
npm ci --no-audit --no-fund
npm run build
npx vitest run
npx vitest run --config vitest.e2e.config.ts
