#!/bin/sh
# Builds Palvex.dll for the three NSIS targets and lays out the plug-in package:
#
#   build/dist/Plugins/x86-unicode/Palvex.dll      (i686, the primary target)
#   build/dist/Plugins/amd64-unicode/Palvex.dll    (x86_64)
#   build/dist/Plugins/x86-ansi/Palvex.dll         (i686, `Unicode false` and NSIS 2 installers)
#   build/dist/Examples/Palvex/Palvex.nsi          (example script)
#   build/dist/Docs/Palvex/README.md               (how to call it, what it sends)
#
#   tools/build.sh [extra cmake -D options...]
#
# Set the report server and referrer at build time, for example:
#   tools/build.sh -DPALVEX_REPORT_HOST=stats.example.com -DPALVEX_REPORT_REFERRER=http://www.example.com/
# The defaults (127.0.0.1 and http://127.0.0.1/) never report to anyone else.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
out=${PALVEX_BUILD_DIR:-$root/build}
jobs=$(nproc 2>/dev/null || echo 2)
mkdir -p "$out"

# toolchain:build folder:package:installer text
for arch in i686:x86:x86-unicode:unicode x86_64:x64:amd64-unicode:unicode i686:x86-ansi:x86-ansi:ansi; do
  toolchain=${arch%%:*}
  rest=${arch#*:}
  dir=$out/${rest%%:*}
  rest=${rest#*:}
  charset=${rest#*:}
  rest=${rest%%:*}
  cmake -S "$root" -B "$dir" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-$toolchain.cmake" \
        -DPALVEX_BUILD_TESTS=OFF -DPALVEX_NSIS_CHARSET="$charset" "$@" >"$dir.configure.log" 2>&1 ||
    { cat "$dir.configure.log" >&2; exit 1; }
  cmake --build "$dir" -j "$jobs" >"$dir.build.log" 2>&1 || { cat "$dir.build.log" >&2; exit 1; }
  mkdir -p "$out/dist/Plugins/$rest"
  cp "$dir/Palvex.dll" "$out/dist/Plugins/$rest/Palvex.dll"
done
mkdir -p "$out/dist/Examples/Palvex" "$out/dist/Docs/Palvex"
cp "$root/examples/Palvex.nsi" "$out/dist/Examples/Palvex/"
cp "$root/docs/Palvex/README.md" "$out/dist/Docs/Palvex/"

echo "Palvex plug-in package in $out/dist:"
(cd "$out/dist" && find . -type f | sort | while read -r f; do printf '  %-45s %8s bytes\n' "$f" "$(wc -c <"$f")"; done)
