#!/bin/bash
# Runs one end-to-end case of an HTTPS build of the plug-in (PALVEX_REPORT_HTTPS=ON,
# PALVEX_REPORT_HOST=localhost): a real installer, compiled by makensis, run silently
# under Wine against tools/collector.py speaking TLS on 127.0.0.1:443.
#
#   tools/e2e/https_case.sh --dll PATH/Palvex.dll --trust PATH/https_trust_ca.exe
#                           [--listener PATH/https_debug_listen.exe] TARGET CASE
#
# TARGET  amd64-unicode (64-bit Wine) or x86-unicode (32-bit Wine)
# CASE    good_with_wait     with_wait.nsi, certificate for localhost from the trusted
#                            test authority: every report arrives once, in order, over
#                            TLS, with the same request line and headers as over HTTP
#         good_without_wait  the same with without_wait.nsi (drained at the exit)
#         untrusted          a self-signed certificate the prefix does not trust
#         wrong_host         a certificate from the trusted authority for www.example.com
#         expired            a certificate from the trusted authority, expired in 2020
#         plain_http         a plain HTTP server (the collector without TLS) on 443
#         The four refusals run with_wait.nsi: nothing arrives as a report, the plug-in
#         did reach the server (the collector saw it give up in the handshake, or saw
#         the handshake bytes on the plain server), WinINet refused every report with
#         the error of the case, and the installer exits by itself within the budget.
#         all                every case in turn
#
# With --listener (a debugger-output recorder built for the target's architecture, run
# in the same prefix beside the installer) the plug-in's messages are checked too: a
# refusal case writes "[CStatistic] HttpSendRequest Failed! " once per report and no
# other failure; a good case writes every report's URL line and no failure.
#
# Each run makes a fresh test authority and certificates (tools/e2e/https_certs.sh) and
# trusts the authority in this test's own Wine prefix only (https_trust_ca.exe, built
# for the target's architecture), never on the host. Port 443 is the case's own: run it
# through tools/isolated (--wine64 for amd64-unicode, --wine32 for x86-unicode), which
# gives it a network and a copy of the Wine prefix of its own, so the authority is
# trusted in that copy only.
#
# Environment:
#   WINEPREFIX             the prefix (tools/isolated sets the case's copy)
#   PALVEX_E2E_STARTUP     seconds allowed for Wine to start the installer, added to the
#                          budget (default 5 for amd64, 45 for x86)
#   PALVEX_E2E_WORK        keep the installer, certificates, logs and outputs here
#   PALVEX_E2E_REFERRER    referrer the plug-in was built with (default http://127.0.0.1/)
# Exit status 0 when every check passed; 77 (skipped) where 32-bit programs cannot run
# at all, except under CI=true, where that is a failure.
set -u

here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
BUDGET=35
CASES="good_with_wait good_without_wait untrusted wrong_host expired plain_http"

usage() {
  sed -n '2,7p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}

dll=""
trust=""
listener=""
while [ $# -gt 0 ]; do
  case $1 in
    --dll) dll=$2; shift 2 ;;
    --trust) trust=$2; shift 2 ;;
    --listener) listener=$2; shift 2 ;;
    -h|--help) usage ;;
    -*) echo "https_case.sh: unknown option $1" >&2; usage ;;
    *) break ;;
  esac
done
[ $# -eq 2 ] || usage
target=$1
case_name=$2
e2e_check_target https_case.sh "$target" amd64-unicode x86-unicode
[ -f "$dll" ] || { echo "https_case.sh: --dll $dll does not exist" >&2; exit 2; }
[ -f "$trust" ] || { echo "https_case.sh: --trust $trust does not exist" >&2; exit 2; }
dll=$(e2e_abspath "$dll")
trust=$(e2e_abspath "$trust")
if [ -n "$listener" ]; then
  [ -f "$listener" ] || { echo "https_case.sh: --listener $listener does not exist" >&2; exit 2; }
  listener=$(e2e_abspath "$listener")
fi

if [ "$case_name" = all ]; then
  e2e_one_case() { "$0" --dll "$dll" --trust "$trust" ${listener:+--listener "$listener"} "$target" "$1"; }
  e2e_run_all "e2e https $target" "$CASES"
fi

script=$root/tests/e2e/with_wait.nsi
expect_file=$root/tests/e2e/with_wait.expect
refusal=""  # the WinINet error the case must end in, as Wine's warnings show it
case $case_name in
  good_with_wait) cert=good ;;
  good_without_wait) cert=good; script=$root/tests/e2e/without_wait.nsi; expect_file=$root/tests/e2e/without_wait.expect ;;
  untrusted) cert=$case_name; refusal=12045 ;;   # ERROR_INTERNET_INVALID_CA
  wrong_host) cert=$case_name; refusal=12038 ;;  # ERROR_INTERNET_SEC_CERT_CN_INVALID
  expired) cert=$case_name; refusal=12037 ;;     # ERROR_INTERNET_SEC_CERT_DATE_INVALID
  plain_http) cert=""; refusal=12157 ;;          # ERROR_INTERNET_SECURITY_CHANNEL_ERROR
  *) echo "https_case.sh: no case '$case_name'; cases: $CASES all" >&2; exit 2 ;;
esac

startup=$(e2e_startup "$target" 45)
limit=$((BUDGET + startup))
# Wine reads the usual proxy variables; reports for localhost must go straight there.
unset http_proxy HTTP_PROXY https_proxy HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY
# WinINet's warnings say why it refused a connection (the error code of the handshake).
export WINEDEBUG=-all,warn+wininet

e2e_workdir "https-$target-$case_name" /tmp/palvex-https-e2e.XXXXXX
collector_pid=""
listener_pid=""
cleanup() {
  if [ -n "$collector_pid" ]; then
    kill "$collector_pid" 2>/dev/null
    wait "$collector_pid" 2>/dev/null
  fi
  if [ -n "$listener_pid" ]; then
    touch "$work/listener.stop"
    wait "$listener_pid" 2>/dev/null
  fi
  [ "$keep" = 1 ] || rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

echo "== e2e https $case_name on $target: $(basename "$script"), server: ${cert:-plain HTTP} on 443, budget ${BUDGET}+${startup} s"

# ---- Wine prefix, test authority ----------------------------------------------
if ! e2e_can_run "$target"; then
  if [ "${CI:-}" = true ]; then
    echo "FAIL: this machine cannot run 32-bit programs (tools/setup-machine.sh registers qemu-user)"
    exit 1
  fi
  echo "SKIPPED: this machine cannot run 32-bit programs (tools/setup-machine.sh, as root, fixes that)"
  exit 77
fi
e2e_wine "$target" || exit 1
e2e_trust_test_ca "$trust" || exit 1

# ---- the installer --------------------------------------------------------------
e2e_compile "$target" "$dll" "$script" || exit 1

# ---- port 443: collector and installer ----------------------------------------------
log=$work/requests.jsonl
: >"$log"
tls_flags=()
[ -n "$cert" ] && tls_flags=(--tls-cert "$work/certs/$cert.pem" --tls-key "$work/certs/$cert.key")
e2e_start_collector "$log" $((limit + 120)) --port 443 "${tls_flags[@]}" || exit 1

if [ -n "$listener" ]; then
  "$runner" "$listener" "$(e2e_winpath "$work/debug.txt")" "$(e2e_winpath "$work/listener.ready")" \
    "$(e2e_winpath "$work/listener.stop")" >"$work/listener.out" 2>&1 &
  listener_pid=$!
  if ! e2e_wait_ready -e "$work/listener.ready" "$listener_pid" 600 0.1; then
    echo "the debug output listener did not start:"
    cat "$work/listener.out"
    exit 1
  fi
fi

e2e_run_installer "$limit"
kill "$collector_pid" 2>/dev/null
wait "$collector_pid" 2>/dev/null
collector_pid=""
if [ -n "$listener_pid" ]; then
  touch "$work/listener.stop"
  wait "$listener_pid" 2>/dev/null
  listener_pid=""
fi

sed 's/^/   /' "$work/collector.out" | head -20
echo "installer ran ${elapsed} s, exit code $rc"

# ---- checks -----------------------------------------------------------------------
status=0
[ $rc -eq 0 ] || { echo "  FAIL  installer exit code 0"; status=1; }
reports=$(grep -cv '^#\|^[[:space:]]*$' "$expect_file")
if [ -n "$listener" ]; then
  # The plug-in's messages, without the writer's process id.
  sed 's/^[0-9]* //' "$work/debug.txt" >"$work/messages.txt"
  url_lines=$(grep -c '^Palvex::/cgi-bin/' "$work/messages.txt")
  send_failed=$(grep -cx '\[CStatistic\] HttpSendRequest Failed! ' "$work/messages.txt")
  other_failed=$(grep '^\[CStatistic\]' "$work/messages.txt" | grep -cvx '\[CStatistic\] HttpSendRequest Failed! ')
  [ "$url_lines" -eq "$reports" ]; verdict $? "the debug output has the URL line of each of the $reports reports ($url_lines)"
  if [ "$cert" = good ]; then
    [ "$send_failed" -eq 0 ] && [ "$other_failed" -eq 0 ]
    verdict $? "no failure message in the debug output"
  else
    [ "$send_failed" -eq "$reports" ] && [ "$other_failed" -eq 0 ]
    verdict $? "\"[CStatistic] HttpSendRequest Failed! \" once per report in the debug output ($send_failed), no other failure"
  fi
fi
# Every refused handshake, by its error code.
grep -ao 'Failed to establish SSL connection: [0-9a-f]* ([0-9]*)' "$work/installer.out" |
  sed 's/.*(\([0-9]*\))$/\1/' >"$work/refusals.txt"
refused=$(grep -c . "$work/refusals.txt")
codes=$(sort -u "$work/refusals.txt" | tr '\n' ' ')
if [ "$cert" = good ]; then
  python3 "$here/check.py" --log "$log" --expect "$expect_file" --mode all \
    --exit-time "$end" --elapsed "$elapsed" --limit "$limit" --host localhost \
    --referrer "${PALVEX_E2E_REFERRER:-http://127.0.0.1/}" || status=1
  python3 - "$log" <<'PY'
import json, sys
entries = [json.loads(l) for l in open(sys.argv[1]) if l.strip()]
bad = [e["seq"] for e in entries if not str(e.get("tls") or "").startswith("TLSv1.")]
print("  %s  every request came over TLS (%s)" % ("ok  " if entries and not bad else "FAIL",
      ", ".join(sorted(set(str(e.get("tls")) for e in entries))) or "none"))
sys.exit(1 if bad or not entries else 0)
PY
  [ $? -eq 0 ] || status=1
  [ "$refused" -eq 0 ]; verdict $? "WinINet refused no connection"
else
  # Nothing may arrive as a report: a plain HTTP server sees the TLS handshake, not a request.
  python3 - "$log" "$work/reports.jsonl" <<'PY'
import json, sys
entries = [json.loads(l) for l in open(sys.argv[1]) if l.strip()]
with open(sys.argv[2], "w") as out:
    for e in entries:
        if e.get("report") is not None or e["request_line"].startswith("GET "):
            out.write(json.dumps(e) + "\n")
PY
  python3 "$here/check.py" --log "$work/reports.jsonl" --expect "$expect_file" --mode none \
    --elapsed "$elapsed" --limit "$limit" || status=1
  [ "$refused" -ge "$reports" ] && [ "$codes" = "$refusal " ]
  verdict $? "WinINet refused every report with $refusal ($refused refusal(s), codes: ${codes:-none})"
  if [ -n "$cert" ]; then
    # The plug-in did reach the server and gave up in or right after the handshake
    # (WinINet checks the certificate once the handshake is through).
    handshakes=$(grep -ac '^collector: TLS \(handshake failed\|connection closed without a request\)' "$work/collector.out")
    [ "$handshakes" -ge 1 ]; verdict $? "the client reached the TLS server and left without a request ($handshakes time(s))"
  else
    # The plain server saw the client's handshake, not a request.
    seen=$(grep -c . "$log")
    [ "$seen" -ge 1 ]; verdict $? "the plain server saw the client's connections ($seen)"
  fi
fi
if [ $status -eq 0 ]; then
  echo "== e2e https $case_name on $target: passed"
else
  echo "-- Wine's output (tail):"
  tail -20 "$work/installer.out" | sed 's/^/   /'
  echo "== e2e https $case_name on $target: FAILED${PALVEX_E2E_WORK:+ (files in $work)}"
fi
exit $status
