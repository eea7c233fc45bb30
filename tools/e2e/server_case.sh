#!/bin/bash
# End-to-end against the real report server: an installer compiled by makensis with a
# built Palvex.dll runs silently under Wine and reports to palvex-server on
# 127.0.0.1:80; the rows the server stored must equal the installer's calls, in order.
#
#   tools/e2e/server_case.sh [options] --dll PATH/Palvex.dll TARGET CASE
#   tools/e2e/server_case.sh [options] --plugins DIST/Plugins TARGET CASE
#
# TARGET   amd64-unicode (wine64), x86-unicode or x86-ansi (32-bit Wine)
# CASE     a case of tests/e2e/cases.txt whose server mode is "normal" (the real server
#          answers every report) and that runs on TARGET, or "all" for every such case
# Options:
#   --server BIN       palvex-server (default $PALVEX_SERVER_BIN, else build/server/server/palvex-server)
#   --store STORE      store for the server (default: a new SQLite file in the work folder)
#   --admin ADDR:PORT  admin address (default 127.0.0.1:0)
#   --running ADDR:PORT  use the palvex-server already listening on 127.0.0.1:80 whose
#                      admin address this is, instead of starting one (tools/e2e/demo.sh)
#   --print            print the stored rows decoded
#
# Port 80 is the case's own: run it through tools/isolated (--wine64 for amd64-unicode,
# --wine32 for the x86 targets), which gives it a network and a copy of the Wine prefix
# (WINEPREFIX) of its own. PALVEX_E2E_STARTUP: seconds for Wine's start, added to the
# case's budget (default 5 for amd64, 60 for x86). Exit status 0 when every check passed.
set -u
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"

usage() { sed -n '2,24p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }

dll="" plugins="" server=${PALVEX_SERVER_BIN:-$root/build/server/server/palvex-server}
store="" admin=127.0.0.1:0 running="" print=0
while [ $# -gt 0 ]; do
  case $1 in
    --dll) dll=$2; shift 2 ;;
    --plugins) plugins=$2; shift 2 ;;
    --server) server=$2; shift 2 ;;
    --store) store=$2; shift 2 ;;
    --admin) admin=$2; shift 2 ;;
    --running) running=$2; shift 2 ;;
    --print) print=1; shift ;;
    -h|--help) usage ;;
    -*) echo "server_case.sh: unknown option $1" >&2; usage ;;
    *) break ;;
  esac
done
[ $# -eq 2 ] || usage
target=$1
case_name=$2
e2e_check_target server_case.sh "$target" amd64-unicode x86-unicode x86-ansi
[ -n "$plugins" ] && dll=$plugins/$target/Palvex.dll
if [ -z "$dll" ] || [ ! -f "$dll" ]; then
  echo "server_case.sh: no plug-in for $target (${dll:-give --dll or --plugins}); build it first (tools/build.sh)" >&2
  exit 1
fi
dll=$(e2e_abspath "$dll")
if [ -z "$running" ] && [ ! -x "$server" ]; then
  echo "server_case.sh: $server is not built (cmake -S . -B build/server -DPALVEX_SERVER=ON)" >&2
  exit 1
fi

cases=$root/tests/e2e/cases.txt
# The cases the real server can answer on this target: server mode "normal", and the
# target in the seventh column (targets separated by commas; none: every target).
server_cases() {
  awk -v t="$target" '!/^#/ && NF && $4 == "normal" && $5 == "all" {
    if ($7 == "") { print $1; next }
    n = split($7, ts, ","); for (i = 1; i <= n; i++) if (ts[i] == t) print $1 }' "$cases"
}
if [ "$case_name" != all ] && ! server_cases | grep -qx "$case_name"; then
  echo "server_case.sh: '$case_name' is not a case the real server answers on $target; cases:" \
       "$(server_cases | tr '\n' ' ')" >&2
  exit 2
fi

if [ "$case_name" = all ]; then
  opts=(--server "$server" --admin "$admin")
  [ -n "$store" ] && opts+=(--store "$store")
  [ -n "$running" ] && opts+=(--running "$running")
  [ $print = 1 ] && opts+=(--print)
  e2e_one_case() { "$0" "${opts[@]}" --dll "$dll" "$target" "$1"; }
  e2e_run_all "e2e-server $target" "$(server_cases)"
fi

row=$(awk -v n="$case_name" '!/^#/ && $1 == n' "$cases")
read -r _ script expect_file mode expect budget _ <<<"$row"
script=$root/$script
expect_file=$root/tests/e2e/$expect_file

startup=$(e2e_startup "$target" 60)
limit=$((budget + startup))
unset http_proxy HTTP_PROXY https_proxy HTTPS_PROXY all_proxy ALL_PROXY

work=$(mktemp -d /tmp/palvex-e2e-server.XXXXXX)
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then
    kill -9 "$server_pid" 2>/dev/null
    wait "$server_pid" 2>/dev/null
  fi
  [ -n "${PALVEX_E2E_WORK:-}" ] || rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 143' TERM
trap 'exit 130' INT

echo "== e2e-server $case_name on $target: $(basename "$script") -> palvex-server, budget ${budget}+${startup} s"

# ---- the installer --------------------------------------------------------------
e2e_compile "$target" "$dll" "$script" || exit 1

if ! e2e_can_run "$target"; then
  echo "FAIL: this machine cannot run 32-bit programs (tools/setup-machine.sh registers qemu-user)"
  exit 1
fi
e2e_wine "$target" || exit 1

# ---- the server -----------------------------------------------------------------
if [ -n "$running" ]; then
  admin_addr=$running
else
  [ -n "$store" ] || store=sqlite:$work/reports.db
  "$server" --listen 127.0.0.1:80 --admin "$admin" --store "$store" >"$work/server.out" 2>&1 &
  server_pid=$!
  admin_addr=""
  for _ in $(seq 300); do
    admin_addr=$(sed -n 's/^palvex-server: admin listening on \([0-9.]*:[0-9]*\).*/\1/p' "$work/server.out")
    grep -q '^palvex-server: ingest listening on' "$work/server.out" && [ -n "$admin_addr" ] && break
    if ! kill -0 "$server_pid" 2>/dev/null; then
      echo "palvex-server did not start:"; cat "$work/server.out"; server_pid=""; exit 1
    fi
    admin_addr=""
    sleep 0.05
  done
  [ -n "$admin_addr" ] || { echo "palvex-server did not listen within 15 s"; cat "$work/server.out"; exit 1; }
fi
before=$(python3 "$here/check_stored.py" --admin "$admin_addr" --max-id) || exit 1

e2e_run_installer "$limit"
echo "installer ran ${elapsed} s, exit code $rc"

status=0
verdict $rc "installer exit code 0"
verdict "$(python3 -c "print(0 if $elapsed <= $limit else 1)")" "installer exited by itself within $limit s"
python3 "$here/check_stored.py" --admin "$admin_addr" --expect "$expect_file" --after-id "$before" \
  $([ $print = 1 ] && echo --print) || status=1

if [ -n "$server_pid" ]; then
  kill -TERM "$server_pid"
  wait "$server_pid"
  code=$?
  server_pid=""
  verdict $code "palvex-server exits 0 on SIGTERM"
fi
if [ $status -eq 0 ]; then
  echo "== e2e-server $case_name on $target: passed"
else
  echo "== e2e-server $case_name on $target: FAILED"
  [ -s "$work/installer.out" ] && sed 's/^/   wine: /' "$work/installer.out" | head -20
  [ -s "$work/server.out" ] && sed 's/^/   server: /' "$work/server.out" | tail -20
fi
exit $status
