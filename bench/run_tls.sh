#!/bin/bash
# The reporting benchmarks of the HTTPS build (PALVEX_REPORT_HTTPS=ON, host localhost),
# in one command: builds what they need, runs them and writes the section "Reports over
# HTTPS" of bench/RESULTS.md (the rest of the file is bench/run.sh's).
#
#   bench/run_tls.sh
#
# 1. Drain over TLS: 200 reports queued at once, then WaitThread, against
#    tools/collector.py with TLS on port 443 answering after 5 ms, alternating in the
#    same run with a bare WinINet loop of 200 HTTPS GETs (drain_bare.exe 200 https)
#    against the same collector. Overhead per report = (plug-in − bare loop) / 200.
# 2. AddStatistic cost of the HTTPS build: addstat_cost.nsi against a TLS collector on
#    443 that never answers (the worker is held in its first request, after the
#    handshake), beside the floor, as in bench/run.sh; the synchronous reports of that
#    installer go, as there, to a plain collector on a free port.
#
# The test authority and the server certificate for localhost are made fresh
# (tools/e2e/https_certs.sh) and trusted only in the benchmark's own Wine prefix. Runs
# under wine64 (amd64-unicode). Takes about 2 minutes.
#
# Environment:
#   PALVEX_BENCH_WORK     build and scratch folder (default /tmp/palvex-bench-tls-$UID)
#   PALVEX_BENCH_PREFIX   Wine prefix (default /tmp/wine-palvex-bench-https; made on first use)
#   PALVEX_BENCH_CALLS    timed AddStatistic rounds (default 2000; warm-up 50 more)
#   PALVEX_BENCH_SYNC_EVERY  a synchronous report every this many rounds (default 10)
#   PALVEX_BENCH_ROUNDS   drain rounds, one of each kind per round (default 12)
#   PALVEX_BENCH_RESULTS  the results doc to update (default bench/RESULTS.md)
#
# Port 443: the collectors listen on this machine's own 127.0.0.1:443 (bench/lib.sh).
set -u

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
tools=$root/tools
work=${PALVEX_BENCH_WORK:-/tmp/palvex-bench-tls-$(id -u)}
export WINEPREFIX=${PALVEX_BENCH_PREFIX:-/tmp/wine-palvex-bench-https}
export WINEDEBUG=-all
WINE=/usr/lib/wine/wine64
CALLS=${PALVEX_BENCH_CALLS:-2000}
SYNC_EVERY=${PALVEX_BENCH_SYNC_EVERY:-10}
ROUNDS=${PALVEX_BENCH_ROUNDS:-12}
RESULTS=${PALVEX_BENCH_RESULTS:-$here/RESULTS.md}
unset http_proxy HTTP_PROXY https_proxy HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY

. "$here/lib.sh"
# ---- port-443 phases (each run by this script as its own process, see the end) -----
tls=(--port 443 --tls-cert "$work/certs/good.pem" --tls-key "$work/certs/good.key")


phase() {
  trap phase_cleanup EXIT
  trap 'exit 130' INT TERM
  case $1 in
    cost)
      start_collector stall --stall "${tls[@]}"
      start_collector sync --port 0 --delay-ms 50
      STOP_AT_END=1 run_installer "$work/addstat_cost.exe" "$work/addstat_cost.txt" 300
      ;;
    drain)
      start_collector drain --delay-ms 5 "${tls[@]}"
      : >"$work/drain_runs.txt"
      local i k
      for i in $(seq "$ROUNDS"); do
        if [ $((i % 2)) = 1 ]; then order="plugin bare"; else order="bare plugin"; fi
        for k in $order; do
          if [ $k = plugin ]; then
            run_installer "$work/drain_plugin.exe" "$work/drain_plugin.txt" 60
            mv "$work/drain_plugin.txt" "$work/drain_plugin_$i.txt"
            echo "plugin $work/drain_plugin_$i.txt $i" >>"$work/drain_runs.txt"
          else
            timeout -k 5 60 "$WINE" "$work/drain_bare.exe" 200 https >"$work/drain_bare_$i.txt" 2>&1 </dev/null || {
              echo "bench: drain_bare.exe failed:" >&2
              cat "$work/drain_bare_$i.txt" >&2
              exit 1
            }
            echo "bare $work/drain_bare_$i.txt $i" >>"$work/drain_runs.txt"
          fi
        done
      done
      stop_collectors
      ;;
    *) echo "bench: unknown phase $1" >&2; exit 2 ;;
  esac
}

if [ "${1:-}" = --phase ]; then
  phase "$2"
  exit 0
fi
if [ $# -gt 0 ]; then
  sed -n '2,30p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
fi

mkdir -p "$work"
started=$(date +%s)

# ---- build ----------------------------------------------------------------------
log "building the HTTPS Palvex.dll (x86_64) in $work/build-https-x86_64"
if ! { cmake -S "$root" -B "$work/build-https-x86_64" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-x86_64.cmake" \
         -DPALVEX_BUILD_TESTS=OFF -DPALVEX_REPORT_HTTPS=ON -DPALVEX_REPORT_HOST=localhost &&
       cmake --build "$work/build-https-x86_64" -j4; } >"$work/build.log" 2>&1; then
  cat "$work/build.log" >&2
  exit 1
fi
log "building the benchmark helpers"
CXX64=x86_64-w64-mingw32-g++-posix
mkdir -p "$work/plugins"
$CXX64 -Os -Wall -Wextra -Werror -shared -static -s -I"$root" -o "$work/plugins/BenchNoop.dll" \
  "$here/addstat_noop.cpp" || exit 1
$CXX64 -O2 -Wall -Wextra -Werror -static -s -o "$work/drain_bare.exe" "$here/drain_bare.cpp" -lwininet || exit 1
$CXX64 -Os -Wall -Wextra -Werror -municode -static -s -o "$work/https_trust_ca.exe" \
  "$root/tests/e2e/https_trust_ca.cpp" -lcrypt32 -lws2_32 || exit 1
cp "$work/build-https-x86_64/Palvex.dll" "$work/plugins/Palvex.dll"

log "makensis addstat_cost.nsi, drain_plugin.nsi"
makensis -V2 -DPLUGINS="$work/plugins" -DOUTFILE="$work/addstat_cost.exe" -DSAMPLES="$(winpath "$work/addstat_cost.txt")" \
  -DSYNCPORT="$(winpath "$work/sync.ready")" -DCALLS="$CALLS" -DSYNC_EVERY="$SYNC_EVERY" "$here/addstat_cost.nsi" \
  >"$work/makensis.log" 2>&1 &&
makensis -V2 -DPLUGINS="$work/plugins" -DOUTFILE="$work/drain_plugin.exe" -DSAMPLES="$(winpath "$work/drain_plugin.txt")" \
  "$here/drain_plugin.nsi" >>"$work/makensis.log" 2>&1 || {
  cat "$work/makensis.log" >&2
  exit 1
}

# ---- Wine prefix, test authority ------------------------------------------------------
"$tools/wine-prefix" "$WINEPREFIX" "$WINE" || exit 1
rm -rf "$WINEPREFIX"/drive_c/users/*/AppData/Local/Microsoft/Windows/INetCache
rm -rf "$work/certs"
"$tools/e2e/https_certs.sh" "$work/certs" || exit 1
"$tools/wine-run" "$work/https_trust_ca.exe" "$(winpath "$work/certs/ca.der")" "Palvex test CA" || exit 1

# ---- the runs ----------------------------------------------------------------------
export work ROUNDS
log "drain over TLS: $ROUNDS rounds of 200 reports, plug-in and bare WinINet loop, collector answering after 5 ms"
"$0" --phase drain || exit 1
log "AddStatistic cost (HTTPS build): $CALLS rounds against a stalled TLS collector"
"$0" --phase cost || exit 1

# ---- results --------------------------------------------------------------------
log "writing the HTTPS section of $RESULTS"
python3 "$here/report_tls.py" --work "$work" --root "$root" --out "$RESULTS" \
  --seconds $(($(date +%s) - started)) || exit 1
log "done in $(($(date +%s) - started)) s"
