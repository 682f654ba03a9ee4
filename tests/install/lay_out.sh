#!/usr/bin/env bash
# lay_out.sh BUILD DIR OBJDUMP SYSTEM CORE [PROGRAM...]: installs BUILD into
# DIR as a user's `cmake --install --strip` does and checks the folder: the
# app, the helper, the core and rules/, nothing else; the app and helper
# stripped; the core the very file the helper pins (CORE; "-" when the build
# pins a shipped core and installs none). Then copies each PROGRAM (test
# builds of the app) into DIR, so tests run them from the installed folder.
set -euo pipefail
build=$1 dir=$2 objdump=$3 core=$5
exe=""
[ "$4" = windows ] && exe=.exe
shift 5
fail() { echo "installed folder $dir: $1" >&2; exit 1; }

rm -rf "$dir"
cmake --install "$build" --prefix "$dir" --strip >/dev/null

wanted=(rules "tovan-app$exe" "tovan-helper$exe")
[ "$core" = - ] || wanted+=("tovan-core$exe")
have=$(ls -A "$dir" | sort | tr '\n' ' ')
expected=$(printf '%s\n' "${wanted[@]}" | sort | tr '\n' ' ')
[ "$have" = "$expected" ] || fail "holds [$have] instead of [$expected]"
[ -d "$dir/rules" ] || fail "rules is no folder"

for name in tovan-app tovan-helper; do
  file=$dir/$name$exe
  [ -x "$file" ] || fail "$name$exe is not executable"
  sections=$("$objdump" -h "$file") || fail "$objdump cannot read $name$exe"
  if grep -q '\.debug' <<<"$sections"; then fail "$name$exe keeps debug information"; fi
  "$objdump" -t "$file" | grep -q 'no symbols' || fail "$name$exe keeps its symbol table"
done
if [ "$core" != - ]; then
  [ -x "$dir/tovan-core$exe" ] || fail "tovan-core$exe is not executable"
  cmp -s "$core" "$dir/tovan-core$exe" || fail "tovan-core$exe is not the core the helper pins ($core)"
fi

for program in "$@"; do cp "$program" "$dir/"; done
echo "installed folder $dir: complete"
