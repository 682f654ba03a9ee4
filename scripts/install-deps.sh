#!/usr/bin/env bash
# install-deps.sh [LIST...]: installs the Debian packages of the named lists
# that are missing, once. The lists are scripts/apt/LIST-*.txt and LIST.txt:
#   program  building and running tovan-app and tovan-helper (scripts/run.sh)
#   tests    everything the Linux tests, fuzzing, benchmarks and window and
#            page tests add
#   windows  the Windows cross build and its tests under Wine, on its own
# Without a list, all of them (scripts/test.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO=sudo
lists=("$@")
[ ${#lists[@]} -gt 0 ] || lists=(program tests windows)
files=()
for list in "${lists[@]}"; do
  case $list in
    program|tests|windows) ;;
    *) echo "install-deps.sh: no package list '$list' (program, tests, windows)" >&2; exit 2 ;;
  esac
  files+=($(ls scripts/apt/"$list".txt scripts/apt/"$list"-*.txt 2>/dev/null || true))
done
mapfile -t wanted < <(cat "${files[@]}" | sed 's/#.*//' | tr -s ' \t' '\n' | grep -v '^$' | sort -u)
missing=()
for p in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The page's toolchain runs on Node.js; a machine that has none gets Debian's.
if [[ " ${lists[*]} " =~ " program " || " ${lists[*]} " =~ " tests " ]] && ! command -v node >/dev/null; then
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends nodejs npm
fi
