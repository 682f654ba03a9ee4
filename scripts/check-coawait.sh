#!/usr/bin/env bash
# check-coawait.sh [--jobs N] [--skip-proof]: fails when a full-expression
# that awaits holds an object that GCC 12 destroys twice. GCC 12, Debian 12's
# compiler for both the Linux and the MinGW-w64 build, does so with objects
# that have a destructor and that no constructor call or function return
# makes on the spot: aggregates, lambdas' closures, ?: results of class type,
# new-expressions' objects, thrown objects (a double free in the helper's
# relay once). The rule is scripts/coawait/matcher.q; shapes.cpp beside it is
# its proof, built and run here under AddressSanitizer, and the planted case
# the matcher must report, for the Linux and the Windows target alike.
# The tree is searched with clang-query-19 (clang-tools-19): the oldest
# clang in Debian 12 that parses all of it; 14 and 15 lack parenthesised
# aggregates and captured structured bindings, which the tree uses. Every
# source that awaits or spawns a coroutine (or reads a header that does) is
# parsed for Linux; Windows-only sources, and shared ones whose Windows-only
# parts may change what an await reads, for the MinGW-w64 target too. About
# three minutes on two cores.
#
# Why a check rather than another compiler: Debian 12 has no GCC newer than
# 12, and its clang has no MinGW-w64 runtime of its own: for Windows it
# would borrow GCC's libstdc++ and runtime, a second toolchain with its own
# coroutine faults and warnings to keep clean on both systems. The mend the
# check asks for is one line: name the object before the co_await.
set -euo pipefail
cd "$(dirname "$0")/.."
exec python3 scripts/coawait/check.py "$@"
