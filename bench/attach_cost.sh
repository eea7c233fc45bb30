#!/bin/sh
# Attach cost of Palvex.dll under wine64 (see attach_cost.cpp for the cases).
#
#   bench/attach_cost.sh <x64 build dir> [runs] [Palvex.dll]
#
# The build dir is a cross build with the tests (it holds tests/win/
# identity_attach_cost.exe); the plug-in measured is the third argument, by default the
# build dir's own Palvex.dll (give the shipped one, build/dist/Plugins/amd64-unicode/). Runs in a prefix of its own, made on first use,
# so that the profile file it deletes and recreates is nobody else's.
set -eu
build=$(cd "$1" && pwd)
runs=${2:-21}
here=$(cd "$(dirname "$0")" && pwd)
WINEPREFIX=${WINEPREFIX:-/tmp/wine-identity-bench}
export WINEPREFIX
plugin=$(cd "$(dirname "${3:-$build/Palvex.dll}")" && pwd)/$(basename "${3:-$build/Palvex.dll}")
dll="Z:$(printf '%s' "$plugin" | tr / '\\')"
exec "$here/../tools/wine-run" "$build/tests/win/identity_attach_cost.exe" "$dll" "$runs"
