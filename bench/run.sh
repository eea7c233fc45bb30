#!/bin/bash
# The reporting benchmarks in one command: builds what they need, runs them and writes
# bench/RESULTS.md.
#
#   bench/run.sh
#
# 1. AddStatistic cost: a makensis-built amd64 installer times 2000 AddStatistic calls
#    against a stalled collector, interleaved in the same process with the floor (one
#    plug-in call, two debug-output calls) and, every 10th round, with the synchronous
#    way (one WinINet GET per report through the System plug-in) against a second
#    collector that answers after 50 ms.
# 2. Drain: 200 reports queued at once, then WaitThread, against a collector answering
#    after 5 ms, alternating with a bare WinINet loop of 200 GETs against the same
#    collector.
# 3. Size: both Palvex.dll builds, re-linked with a map to show where the bytes go.
#
# Runtime figures are from amd64-unicode installers under wine64 only: 32-bit Wine runs
# through qemu-user on the benchmark machine and crashes threaded programs that write
# debug output. Takes about 3 minutes.
#
# Environment:
#   PALVEX_BENCH_WORK     build and scratch folder (default /tmp/palvex-bench-$UID)
#   PALVEX_BENCH_PREFIX   Wine prefix (default /tmp/wine-palvex-bench; made on first use)
#   PALVEX_BENCH_CALLS    timed AddStatistic rounds (default 2000; warm-up 50 more)
#   PALVEX_BENCH_SYNC_EVERY  a synchronous report every this many rounds (default 10)
#   PALVEX_BENCH_ROUNDS   drain rounds, one of each kind per round (default 12)
#   PALVEX_BENCH_RESULTS  the results doc to write (default bench/RESULTS.md)
#
# Port 80: every phase that listens there holds /tmp/palvex-port80.lock (flock) from
# before the collector starts until the last installer using it has exited.
set -u

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
tools=$root/tools
work=${PALVEX_BENCH_WORK:-/tmp/palvex-bench-$(id -u)}
export WINEPREFIX=${PALVEX_BENCH_PREFIX:-/tmp/wine-palvex-bench}
export WINEDEBUG=-all  # nobody listens on the debugger output channel (see RESULTS.md)
WINE=/usr/lib/wine/wine64
CALLS=${PALVEX_BENCH_CALLS:-2000}
SYNC_EVERY=${PALVEX_BENCH_SYNC_EVERY:-10}
ROUNDS=${PALVEX_BENCH_ROUNDS:-12}
RESULTS=${PALVEX_BENCH_RESULTS:-$here/RESULTS.md}
LOCK=/tmp/palvex-port80.lock
# WinINet under Wine reads the usual proxy variables; the collector is on loopback.
unset http_proxy HTTP_PROXY https_proxy HTTPS_PROXY all_proxy ALL_PROXY

winpath() { printf 'Z:%s' "$1" | tr / '\\'; }
log() { echo "== $*"; }

port80_in_use() { "$tools/port80-in-use"; }

# ---- port-80 phases (run by this script under the lock, see the end) ---------------
collector_pids=()
installer_pid=""
stop_collectors() {
  local pid
  for pid in "${collector_pids[@]}"; do
    kill "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  collector_pids=()
}
phase_cleanup() {
  stop_collectors
  if [ -n "$installer_pid" ] && kill -0 "$installer_pid" 2>/dev/null; then
    kill "$installer_pid" 2>/dev/null
    wait "$installer_pid" 2>/dev/null
  fi
}

# start_collector NAME FLAGS...: log in $work/NAME.jsonl, port number in $work/NAME.ready.
# On port 80 unless FLAGS say otherwise.
start_collector() {
  local name=$1
  shift
  case " $* " in
    *" --port "*) ;;
    *)
      if port80_in_use; then
        echo "bench: something listens on 127.0.0.1:80 without holding $LOCK; stop it first" >&2
        exit 1
      fi ;;
  esac
  rm -f "$work/$name.ready"
  : >"$work/$name.jsonl"
  python3 "$tools/collector.py" --quiet --log "$work/$name.jsonl" --ready-file "$work/$name.ready" \
    --max-seconds 300 "$@" >"$work/$name.collector.out" 2>&1 &
  local pid=$!
  collector_pids+=("$pid")
  for _ in $(seq 200); do
    [ -s "$work/$name.ready" ] && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  echo "bench: the collector did not start:" >&2
  cat "$work/$name.collector.out" >&2
  exit 1
}

# run_installer EXE SAMPLES LIMIT: runs the installer, waits for it (at most LIMIT s).
# With STOP_AT_END=1 the collectors are stopped as soon as the samples file is complete.
run_installer() {
  local exe=$1 samples=$2 limit=$3
  rm -f "$samples"
  timeout -k 5 "$limit" "$WINE" "$exe" /S >"$exe.out" 2>&1 </dev/null &
  installer_pid=$!
  if [ "${STOP_AT_END:-0}" = 1 ]; then
    while kill -0 "$installer_pid" 2>/dev/null; do
      if grep -q '^end' "$samples" 2>/dev/null; then
        stop_collectors
        break
      fi
      sleep 0.1
    done
  fi
  wait "$installer_pid"
  local rc=$?
  installer_pid=""
  if [ $rc -ne 0 ] || ! grep -q '^end' "$samples" 2>/dev/null; then
    echo "bench: $(basename "$exe") failed (exit code $rc):" >&2
    cat "$exe.out" >&2
    exit 1
  fi
}

phase() {
  trap phase_cleanup EXIT
  trap 'exit 130' INT TERM
  case $1 in
    cost)
      # Port 80 stalled: the worker sends the first report and then waits for an answer
      # forever, so every timed call only queues. The synchronous reports go to a second
      # collector on a free port (the installer reads it from sync.ready). Once the
      # timings are written both stop: the drain at unload then meets a closed port and
      # the installer exits at once.
      start_collector stall --stall
      start_collector sync --port 0 --delay-ms 50
      STOP_AT_END=1 run_installer "$work/addstat_cost.exe" "$work/addstat_cost.txt" 300
      ;;
    drain)
      # One collector for every round; each run's requests are told apart by time.
      start_collector drain --delay-ms 5
      : >"$work/drain_runs.txt"
      local i k
      for i in $(seq "$ROUNDS"); do
        # Alternate which goes first, so that neither always runs after the other.
        if [ $((i % 2)) = 1 ]; then order="plugin bare"; else order="bare plugin"; fi
        for k in $order; do
          if [ $k = plugin ]; then
            run_installer "$work/drain_plugin.exe" "$work/drain_plugin.txt" 60
            mv "$work/drain_plugin.txt" "$work/drain_plugin_$i.txt"
            echo "plugin $work/drain_plugin_$i.txt $i" >>"$work/drain_runs.txt"
          else
            timeout -k 5 60 "$WINE" "$work/drain_bare.exe" 200 >"$work/drain_bare_$i.txt" 2>&1 </dev/null || {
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
for arch in x86_64 i686; do
  log "building Palvex.dll ($arch) in $work/build-$arch"
  if ! { cmake -S "$root" -B "$work/build-$arch" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-$arch.cmake" \
           -DPALVEX_BUILD_TESTS=OFF && cmake --build "$work/build-$arch" -j4; } >"$work/build-$arch.log" 2>&1; then
    cat "$work/build-$arch.log" >&2
    exit 1
  fi
done
log "building the benchmark helpers"
CXX64=x86_64-w64-mingw32-g++-posix
mkdir -p "$work/plugins"
$CXX64 -Os -Wall -Wextra -Werror -shared -static -s -I"$root" -o "$work/plugins/BenchNoop.dll" \
  "$here/addstat_noop.cpp" || exit 1
$CXX64 -O2 -Wall -Wextra -Werror -static -s -o "$work/drain_bare.exe" "$here/drain_bare.cpp" -lwininet || exit 1
cp "$work/build-x86_64/Palvex.dll" "$work/plugins/Palvex.dll"

# ---- size: re-link each DLL by hand with a map ------------------------------------
for arch in x86_64 i686; do
  b=$work/build-$arch
  m=$work/map-$arch
  rm -rf "$m"
  mkdir -p "$m"
  cmd=$(grep -- ' -o Palvex.dll ' "$b/CMakeFiles/Palvex.dir/link.txt")
  cmd=${cmd/ -o Palvex.dll / -o $m/Palvex.dll }
  cmd=${cmd/--out-implib,libPalvex.dll.a/--out-implib,$m/libPalvex.dll.a}
  (cd "$b" && eval "$cmd -Wl,-Map,$m/Palvex.map") || { echo "bench: re-link of $arch failed" >&2; exit 1; }
  python3 "$here/report_size.py" "$m/Palvex.map" --json "$m/size.json" >"$m/size.txt" || exit 1
  # The hand link must give the same image as the build (the time stamp aside).
  if [ "$(stat -c %s "$m/Palvex.dll")" != "$(stat -c %s "$b/Palvex.dll")" ]; then
    echo "bench: the re-linked $arch DLL differs in size from the build's" >&2
    exit 1
  fi
done

# ---- installers -----------------------------------------------------------------
log "makensis addstat_cost.nsi, drain_plugin.nsi"
makensis -V2 -DPLUGINS="$work/plugins" -DOUTFILE="$work/addstat_cost.exe" -DSAMPLES="$(winpath "$work/addstat_cost.txt")" \
  -DSYNCPORT="$(winpath "$work/sync.ready")" -DCALLS="$CALLS" -DSYNC_EVERY="$SYNC_EVERY" "$here/addstat_cost.nsi" \
  >"$work/makensis.log" 2>&1 &&
makensis -V2 -DPLUGINS="$work/plugins" -DOUTFILE="$work/drain_plugin.exe" -DSAMPLES="$(winpath "$work/drain_plugin.txt")" \
  "$here/drain_plugin.nsi" >>"$work/makensis.log" 2>&1 || {
  cat "$work/makensis.log" >&2
  exit 1
}

"$tools/wine-prefix" "$WINEPREFIX" "$WINE" || exit 1
# WinINet keeps every answer in its URL cache; start each run from an empty one.
rm -rf "$WINEPREFIX"/drive_c/users/*/AppData/Local/Microsoft/Windows/INetCache

# ---- the runs (each phase holds the port-80 lock) ---------------------------------
export work ROUNDS
log "AddStatistic cost: $CALLS rounds against a stalled collector, a synchronous report every $SYNC_EVERY rounds"
flock "$LOCK" "$0" --phase cost || exit 1
log "drain: $ROUNDS rounds of 200 reports, plug-in and bare WinINet loop, collector answering after 5 ms"
flock "$LOCK" "$0" --phase drain || exit 1

# ---- results --------------------------------------------------------------------
log "writing $RESULTS"
python3 "$here/report_results.py" --work "$work" --root "$root" --out "$RESULTS" \
  --seconds $(($(date +%s) - started)) || exit 1
log "done in $(($(date +%s) - started)) s"
