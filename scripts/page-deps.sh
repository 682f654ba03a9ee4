#!/usr/bin/env bash
# Installs the page's npm packages unless node_modules already holds the
# install of this very lock file (the build and the page tests of one run
# both need them; a second `npm ci` would only delete and unpack them again).
set -euo pipefail
cd "$(dirname "$0")/../client/web"
stamp=node_modules/.installed-lock.json
if cmp -s package-lock.json "$stamp"; then exit 0; fi
npm ci --no-audit --no-fund
cp package-lock.json "$stamp"
