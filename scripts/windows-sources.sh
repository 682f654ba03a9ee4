#!/usr/bin/env bash
# windows-sources.sh DIR: unpacks into DIR the sources of the libraries that
# Debian builds for Linux but not for MinGW-w64, and prints the folder of
# each: today only libqrencode, for the QR codes. The tarball comes from
# Debian's source package (the .orig tarball is all the cross build needs),
# found through a deb-src index signed by the Debian archive key, and is kept
# in a cache outside the build tree so a new tree or a fresh clone finds it.
set -euo pipefail
dir=$(realpath -m "$1")
cache=${TOVAN_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tovan}/sources
# The version the cross build's CMake describes (cmake/WindowsDeps.cmake).
name=qrencode_4.1.1.orig.tar.bz2
sha256=e455d9732f8041cf5b9c388e345a641fd15707860f928e94507b1961256a6923
qr=$dir/qrencode

fail() {
  cat >&2 <<EOF
windows-sources.sh: $1
  The Windows build compiles libqrencode from Debian's source package $name,
  fetched once from deb.debian.org (needs the network and the package
  debian-archive-keyring) into $cache.
  Without a network, put that file there by hand (SHA-256 $sha256).
EOF
  exit 1
}

have_tarball() { [ -f "$cache/$name" ] && echo "$sha256  $cache/$name" | sha256sum -c --status; }

fetch() {
  work=$(mktemp -d "${TMPDIR:-/tmp}/tovan-sources.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  . /etc/os-release
  [ -n "${VERSION_CODENAME:-}" ] || fail "this machine names no Debian release in /etc/os-release"
  [ -f /usr/share/keyrings/debian-archive-keyring.gpg ] || fail "the Debian archive key is missing"
  mkdir -p "$work/parts" "$work/lists/partial"
  # A source entry of its own and lists of its own, so the machine's apt
  # set-up stays as it was.
  printf 'Types: deb-src\nURIs: http://deb.debian.org/debian\nSuites: %s\nComponents: main\nSigned-By: %s\n' \
    "$VERSION_CODENAME" /usr/share/keyrings/debian-archive-keyring.gpg > "$work/parts/debian-src.sources"
  local apt=(-qq -o Dir::Etc::SourceList=/dev/null -o "Dir::Etc::SourceParts=$work/parts"
             -o "Dir::State::Lists=$work/lists" -o "Dir::Cache=$work/cache")
  # apt hands downloads to its own user, who cannot write a private folder.
  [ "$(id -u)" -ne 0 ] || apt+=(-o APT::Sandbox::User=root)
  apt-get "${apt[@]}" --error-on=any update || fail "could not read Debian's source index for $VERSION_CODENAME"
  # Only the .orig tarball, at the address and with the hash the signed index gives.
  local line uri hash
  line=$(apt-get "${apt[@]}" source --print-uris qrencode | grep -F " $name " || true)
  [ -n "$line" ] || fail "Debian $VERSION_CODENAME has no $name"
  uri=$(echo "$line" | cut -d' ' -f1 | tr -d "'")
  hash=$(echo "$line" | cut -d' ' -f4)
  mkdir -p "$cache"
  /usr/lib/apt/apt-helper "${apt[@]}" download-file "$uri" "$work/$name" "$hash" >/dev/null ||
    fail "could not download $uri"
  mv "$work/$name" "$cache/$name.part" && mv "$cache/$name.part" "$cache/$name"
}

if [ ! -f "$qr/qrencode.h" ]; then
  have_tarball || fetch
  have_tarball || fail "$cache/$name is not the expected file"
  rm -rf "$qr" && mkdir -p "$qr"
  tar -xf "$cache/$name" -C "$qr" --strip-components=1
fi
echo "$qr"
