#!/bin/sh
# The main job: set up the machine, build the plug-in for every target with its package
# and the report server, then compile the example installer for each target and run it
# silently under Wine against palvex-server (its SQLite default store), printing the
# reports it stored and where its dashboard is.
#
#   tools/demo.sh
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/tools/setup-machine.sh"
"$root/tools/build.sh"
"$root/tools/build-dashboard.sh" >"$root/build/dashboard.build.log" 2>&1 ||
  { cat "$root/build/dashboard.build.log" >&2; exit 1; }
cmake -S "$root" -B "$root/build/server" -DPALVEX_SERVER=ON >"$root/build/server.configure.log" 2>&1 ||
  { cat "$root/build/server.configure.log" >&2; exit 1; }
cmake --build "$root/build/server" -j "$(nproc)" --target palvex-server >"$root/build/server.build.log" 2>&1 ||
  { cat "$root/build/server.build.log" >&2; exit 1; }
echo
exec python3 "$root/tools/e2e/e2e.py" demo --plugins "$root/build/dist/Plugins"
