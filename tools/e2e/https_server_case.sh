#!/bin/bash
# The HTTPS build of the plug-in against palvex-server with TLS: a real installer
# (tests/e2e/with_wait.nsi), run under Wine, reports to palvex-server listening with
# --tls-cert/--tls-key on 127.0.0.1:443; the rows the server stored must be exactly the
# installer's calls, in order, from one machine identifier.
#
#   tools/e2e/https_server_case.sh --dll PATH/Palvex.dll --trust PATH/https_trust_ca.exe \
#       --server PATH/palvex-server TARGET
#
# TARGET is amd64-unicode or x86-unicode. The certificates, the test authority and the
# prefix are those of tools/e2e/https_case.sh; like it, the case runs through
# tools/isolated, on a port 443 and a copy of the prefix of its own. Exit status 0 when
# every check passed.
set -u
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
BUDGET=35

dll="" trust="" server=""
while [ $# -gt 0 ]; do
  case $1 in
    --dll) dll=$2; shift 2 ;;
    --trust) trust=$2; shift 2 ;;
    --server) server=$2; shift 2 ;;
    -*) echo "https_server_case.sh: unknown option $1" >&2; exit 2 ;;
    *) break ;;
  esac
done
[ $# -eq 1 ] || { sed -n '2,12p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }
target=$1
for f in "$dll" "$trust" "$server"; do
  [ -f "$f" ] || { echo "https_server_case.sh: $f does not exist (give --dll, --trust and --server)" >&2; exit 2; }
done
e2e_check_target https_server_case.sh "$target" amd64-unicode x86-unicode
startup=$(e2e_startup "$target" 45)
limit=$((BUDGET + startup))
unset http_proxy HTTP_PROXY https_proxy HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY
export WINEDEBUG=-all

e2e_workdir "https-server-$target" /tmp/palvex-https-server.XXXXXX
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null; wait "$server_pid" 2>/dev/null; fi
  [ "$keep" = 1 ] || rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
echo "== e2e https palvex-server on $target: with_wait.nsi, palvex-server with TLS on 443, budget ${BUDGET}+${startup} s"

e2e_wine "$target" || exit 1
e2e_trust_test_ca "$trust" || exit 1
e2e_compile "$target" "$dll" "$root/tests/e2e/with_wait.nsi" || exit 1

"$server" --listen 127.0.0.1:443 --admin 127.0.0.1:0 --store "sqlite:$work/reports.db" \
  --tls-cert "$work/certs/good.pem" --tls-key "$work/certs/good.key" >"$work/server.out" 2>"$work/server.err" &
server_pid=$!
admin=""
for _ in $(seq 200); do
  admin=$(sed -n 's/^palvex-server: admin listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/server.out")
  [ -n "$admin" ] && grep -q 'ingest listening on 127.0.0.1:443' "$work/server.out" && break
  kill -0 "$server_pid" 2>/dev/null || break
  sleep 0.05
done
if [ -z "$admin" ]; then
  echo "palvex-server did not start:"; cat "$work/server.out" "$work/server.err"; exit 1
fi

e2e_run_installer "$limit"
python3 - "$admin" "$root/tests/e2e/with_wait.expect" "$elapsed" "$limit" "$rc" <<'PY'
import json, re, sys, urllib.request
admin, expect, elapsed, limit, rc = sys.argv[1], sys.argv[2], float(sys.argv[3]), float(sys.argv[4]), int(sys.argv[5])
rows = json.load(urllib.request.urlopen("http://127.0.0.1:%s/api/reports?format=json" % admin, timeout=30))
want = []
for line in open(expect):
    line = line.split("#", 1)[0].split()
    if line:
        t, op, game, when, result, error, source = (int(v) for v in line)
        want.append({"oper_type": t, "oper_id": op, "game_id": game, "oper_time": when, "result": result,
                     "error_code": error, "source_id": source})
got = [{k: r[k] for k in want[0]} for r in rows]
failed = 0
def check(ok, what, detail=""):
    global failed
    print("  %s  %s%s" % ("ok  " if ok else "FAIL", what, "" if ok else ": " + detail))
    failed += not ok
check(rc == 0, "installer exit code 0", str(rc))
check(elapsed <= limit, "installer exited by itself within %.0f s" % limit, "it ran %.1f s" % elapsed)
check(got == want, "the stored rows are the installer's %d calls, in order" % len(want), json.dumps(got))
machines = {r["machine_id"] for r in rows}
check(len(machines) == 1 and re.match(r"^[0-9a-f]{32}$", next(iter(machines), "")) is not None,
      "one machine identifier of 32 lowercase hex digits", str(sorted(machines)))
sys.exit(1 if failed else 0)
PY
status=$?
kill "$server_pid" 2>/dev/null; wait "$server_pid"; server_rc=$?; server_pid=""
if [ $server_rc -ne 0 ]; then echo "  FAIL  palvex-server exit code 0 on SIGTERM ($server_rc)"; status=1; fi
[ $status -eq 0 ] && echo "== e2e https palvex-server on $target: passed" ||
  { sed 's/^/   /' "$work/server.err" | tail -10; echo "== e2e https palvex-server on $target: FAILED"; }
exit $status
