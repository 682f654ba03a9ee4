#!/usr/bin/env bash
# windows-sources.sh DIR: unpacks into DIR the sources of the libraries that
# Debian builds for Linux but not for MinGW-w64: libqrencode (DIR/qrencode),
# for the QR codes, and cpp-httplib's single header (DIR/cpp-httplib), for
# the test servers. Each tarball comes from Debian's source package (the
# .orig tarball is all the cross build needs), found through a deb-src index
# signed by the Debian archive key, and is kept in a cache outside the build
# tree so a new tree or a fresh clone finds it.
set -euo pipefail
dir=$(realpath -m "$1")
cache=${TOVAN_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tovan}/sources
work=

fail() {
  cat >&2 <<EOF
windows-sources.sh: $1
  The Windows build compiles libraries from Debian's source packages,
  fetched once from deb.debian.org (needs the network and the package
  debian-archive-keyring) into $cache.
  Without a network, put the files there by hand:
$(printf '    %s (SHA-256 %s)\n' "${wanted[@]}")
EOF
  exit 1
}

have_tarball() { [ -f "$cache/$1" ] && echo "$2  $cache/$1" | sha256sum -c --status; }

# The private apt set-up is made once, for the first tarball missing.
apt=()
index() {
  [ -z "$work" ] || return 0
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
  apt=(-qq -o Dir::Etc::SourceList=/dev/null -o "Dir::Etc::SourceParts=$work/parts"
       -o "Dir::State::Lists=$work/lists" -o "Dir::Cache=$work/cache")
  # apt hands downloads to its own user, who cannot write a private folder.
  [ "$(id -u)" -ne 0 ] || apt+=(-o APT::Sandbox::User=root)
  apt-get "${apt[@]}" --error-on=any update || fail "could not read Debian's source index for $VERSION_CODENAME"
}

# fetch PACKAGE TARBALL: only the .orig tarball, at the address and with the
# hash the signed index gives.
fetch() {
  index
  local line uri hash
  line=$(apt-get "${apt[@]}" source --print-uris "$1" | grep -F " $2 " || true)
  [ -n "$line" ] || fail "Debian $VERSION_CODENAME has no $2"
  uri=$(echo "$line" | cut -d' ' -f1 | tr -d "'")
  hash=$(echo "$line" | cut -d' ' -f4)
  mkdir -p "$cache"
  /usr/lib/apt/apt-helper "${apt[@]}" download-file "$uri" "$work/$2" "$hash" >/dev/null ||
    fail "could not download $uri"
  mv "$work/$2" "$cache/$2.part" && mv "$cache/$2.part" "$cache/$2"
}

# unpack PACKAGE TARBALL SHA256 FOLDER FILE: the tarball's contents in
# DIR/FOLDER, unless FILE is there already.
unpack() {
  local out=$dir/$4
  if [ ! -f "$out/$5" ]; then
    have_tarball "$2" "$3" || fetch "$1" "$2"
    have_tarball "$2" "$3" || fail "$cache/$2 is not the expected file"
    rm -rf "$out" && mkdir -p "$out"
    tar -xf "$cache/$2" -C "$out" --strip-components=1
  fi
}

# The versions the cross build's CMake describes (cmake/WindowsDeps.cmake).
wanted=(qrencode_4.1.1.orig.tar.bz2 e455d9732f8041cf5b9c388e345a641fd15707860f928e94507b1961256a6923
        cpp-httplib_0.11.4+ds.orig.tar.xz 8b1a5df569003b6a4f24c68489bbda5c64aec94697bdc9ebba5d79408b2ae7eb)
unpack qrencode "${wanted[0]}" "${wanted[1]}" qrencode qrencode.h
unpack cpp-httplib "${wanted[2]}" "${wanted[3]}" cpp-httplib httplib.h
