#!/bin/sh
# Attach cost of Palvex.dll under wine64 (see attach_cost.cpp for the cases).
#
#   bench/attach_cost.sh <x64 build dir> [runs]
#
# The build dir is a cross build with the tests (it holds Palvex.dll and
# tests/win/identity_attach_cost.exe). Runs in a prefix of its own, made on first use,
# so that the profile file it deletes and recreates is nobody else's.
set -eu
build=$(cd "$1" && pwd)
runs=${2:-21}
here=$(cd "$(dirname "$0")" && pwd)
WINEPREFIX=${WINEPREFIX:-/tmp/wine-identity-bench}
export WINEPREFIX
dll="Z:$(printf '%s' "$build/Palvex.dll" | tr / '\\')"
exec "$here/../tools/wine-run" "$build/tests/win/identity_attach_cost.exe" "$dll" "$runs"
