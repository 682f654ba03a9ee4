#!/usr/bin/env bash
# The link launcher of the Windows build: runs GCC's link step with LLVM's
# lld instead of GNU ld. This GCC is built to call one fixed linker (no
# -fuse-ld), and GNU ld takes minutes on the engine tests' thousands of COMDAT
# sections where lld takes a second. GCC still chooses the start files and
# libraries: its own linker command (-###) is run with lld in place of collect2.
set -euo pipefail
line=$("$@" -### 2>&1 | grep -E '^ "?[^ ]*collect2' | tail -n 1) ||
  { echo "mingw-lld-link.sh: GCC printed no link command for: $*" >&2; exit 1; }
eval "set -- $line"
shift
args=()
while [ $# -gt 0 ]; do
  case $1 in
    -plugin) shift ;;          # GCC's LTO plugin is for GNU ld
    -plugin-opt=*) ;;
    *) args+=("$1") ;;
  esac
  shift
done
exec ld.lld "${args[@]}"
