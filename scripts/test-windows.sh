#!/usr/bin/env bash
# test-windows.sh [DIR] [ctest options...]: runs the Windows build's tests
# under Wine, in a prefix made for this run and removed after it, with one
# wineserver kept up for the whole run (each program then starts in well
# under a second).
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build-win}; shift || true
wine=/usr/lib/wine
export WINEPREFIX WINEDEBUG=-all
WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/tovan-wine.XXXXXX")
finish() {
  "$wine/wineserver" -k 2>/dev/null || true
  rm -rf "$WINEPREFIX"
}
trap finish EXIT
"$wine/wineserver" -p
"$wine/wine64" wineboot -i >/dev/null 2>&1
# Wine's null display driver: without a display Wine makes no top-level
# windows, and the power-events and tray windows are top-level.
# The desktop process that wineboot started read the driver before this, so
# the prefix starts again.
"$wine/wine64" reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null 2>&1
# The service manager gives a starting service 10 s to reach its dispatcher;
# a loaded machine's first start in a new prefix can take longer. Wine reads
# this value as a string (a number is ignored), when the prefix starts again
# below.
"$wine/wine64" reg add 'HKLM\System\CurrentControlSet\Control' /v ServicesPipeTimeout /t REG_SZ /d 60000 /f >/dev/null 2>&1
# A program that crashes ends at once with the fault's code: Wine's own
# debugger would hold it, and the stage, until ctest's time-out.
"$wine/wine64" reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' /v Debugger \
  /d 'C:\windows\system32\cmd.exe /c exit %ld %ld' /f >/dev/null 2>&1
"$wine/wineserver" -k 2>/dev/null || true
"$wine/wineserver" -w
"$wine/wineserver" -p
"$wine/wine64" wineboot >/dev/null 2>&1
ctest --test-dir "$dir" --output-on-failure -j "${TOVAN_JOBS:-$(nproc)}" "$@"
