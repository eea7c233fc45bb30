#!/bin/bash
# Compiles the example installer (examples/Palvex.nsi) for each target whose plug-in is
# built, runs each silently under Wine against palvex-server on 127.0.0.1:80 with its
# default SQLite store (palvex-reports.db in build/demo/), prints the reports the server
# stored, decoded, and where its dashboard is.
#
#   tools/e2e/demo.sh [DIST/Plugins]
#
# Without an argument the plug-ins come from build/dist/Plugins (tools/build.sh). The
# server is build/server/server/palvex-server (PALVEX_SERVER_BIN overrides it). The x86
# installers run under 32-bit Wine (through qemu-user where the kernel cannot run 32-bit
# programs). Afterwards the server keeps running for the dashboard until Enter is
# pressed when the demo runs on a terminal; otherwise for PALVEX_DEMO_KEEP seconds
# (default 0). The demo is for people: the server listens on this machine's own
# 127.0.0.1:80 and :8080, where a browser can reach the dashboard; when either is taken
# the server says so and the demo stops.
set -u
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
plugins=${1:-$root/build/dist/Plugins}
server=${PALVEX_SERVER_BIN:-$root/build/server/server/palvex-server}
demo=$root/build/demo

[ -x "$server" ] || { echo "demo: $server is not built (cmake -S . -B build/server -DPALVEX_SERVER=ON)" >&2; exit 1; }
targets=()
for t in amd64-unicode x86-unicode x86-ansi; do
  [ -f "$plugins/$t/Palvex.dll" ] && targets+=("$t")
done
[ ${#targets[@]} -gt 0 ] || { echo "demo: no plug-in in $plugins (tools/build.sh builds them)" >&2; exit 1; }

# A fresh store for the demo, then the server with every default.
mkdir -p "$demo"
rm -f "$demo"/palvex-reports.db "$demo"/palvex-reports.db-wal "$demo"/palvex-reports.db-shm
(cd "$demo" && exec "$server") >"$demo/server.out" 2>"$demo/server.err" &
server_pid=$!
stop_server() {
  if [ -n "$server_pid" ]; then
    kill -TERM "$server_pid" 2>/dev/null
    wait "$server_pid" 2>/dev/null
    server_pid=""
  fi
}
trap stop_server EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
for _ in $(seq 200); do
  grep -q 'admin listening on' "$demo/server.out" 2>/dev/null && break
  kill -0 "$server_pid" 2>/dev/null || break
  sleep 0.05
done
if ! grep -q 'admin listening on' "$demo/server.out" 2>/dev/null; then
  echo "demo: palvex-server did not start:"; cat "$demo/server.out" "$demo/server.err"; exit 1
fi
sed 's/^/  /' "$demo/server.out"
echo

status=0
for t in "${targets[@]}"; do
  "$here/server_case.sh" --running 127.0.0.1:8080 --plugins "$plugins" --print "$t" example || status=1
  echo
done

summary=$(curl -fsS http://127.0.0.1:8080/api/summary) || status=1
python3 -c 'import json, sys; s = json.loads(sys.argv[1]); print("palvex-server stored %d reports from %d machine(s), %s .. %s, in %s" % (s["total"], s["distinct_machines"], s["first"], s["last"], sys.argv[2]))' \
  "$summary" "$demo/palvex-reports.db" || status=1
echo "Dashboard: http://127.0.0.1:8080/   (API: /api/summary, /api/reports?format=csv, /metrics)"
if [ -t 0 ] && [ -t 1 ]; then
  printf 'palvex-server keeps running for the dashboard; press Enter to stop it. '
  read -r _
elif [ "${PALVEX_DEMO_KEEP:-0}" -gt 0 ]; then
  echo "palvex-server keeps running for ${PALVEX_DEMO_KEEP} s."
  sleep "$PALVEX_DEMO_KEEP"
fi
stop_server
echo "Stopped. To look again: (cd build/demo && ../server/server/palvex-server), then open the dashboard."
exit $status
