#!/bin/bash
# The reporting benchmarks in one command: builds what they need, runs them and writes
# bench/RESULTS.md.
#
#   bench/run.sh [--target amd64-unicode|x86-unicode|all]     (default: all)
#
# For each target (amd64-unicode installers under wine64, x86-unicode installers under
# 32-bit Wine in a win32 prefix), in the same run:
# 1. AddStatistic cost: a makensis-built installer times 3000 AddStatistic calls
#    against a stalled collector, interleaved in the same process with the floor (one
#    plug-in call, two debug-output calls) and, every 10th round, with the synchronous
#    way (one WinINet GET per report through the System plug-in) against a second
#    collector that answers after 50 ms.
# 2. Drain: 200 reports queued at once, then WaitThread, against a collector answering
#    after 5 ms, alternating with a bare WinINet loop of 200 GETs against the same
#    collector. With both targets every round runs all four, the order alternating.
# 3. Size: both Palvex.dll builds, re-linked with a map to show where the bytes go, and
#    the x86-ansi build (PALVEX_NSIS_CHARSET=ansi) for its size.
#
# x86-unicode needs a machine that runs 32-bit programs: natively, or through qemu-user
# 10 registered with binfmt_misc (tools/setup-machine.sh); it stops with a message where
# neither works. Under qemu absolute times are inflated; the ratios are what to judge.
# Takes about 8 minutes for both targets natively.
#
# A run with one target writes only that target's runtime figures.
#
# Environment:
#   PALVEX_BENCH_WORK     build and scratch folder (default /tmp/palvex-bench-$UID)
#   PALVEX_BENCH_PREFIX   wine64 prefix (default /tmp/wine-palvex-bench; made on first use)
#   PALVEX_BENCH_PREFIX32 win32 prefix for x86 (default /tmp/wine-palvex-bench32)
#   PALVEX_BENCH_CALLS    timed AddStatistic rounds (default 3000; warm-up 50 more)
#   PALVEX_BENCH_SYNC_EVERY  a synchronous report every this many rounds (default 10)
#   PALVEX_BENCH_ROUNDS   drain rounds, one of each kind per target per round (default 24)
#   PALVEX_BENCH_RESULTS  the results doc to write (default bench/RESULTS.md)
#
# Port 80: the collectors listen on this machine's own 127.0.0.1:80 (bench/lib.sh).
set -u

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
tools=$root/tools
work=${PALVEX_BENCH_WORK:-/tmp/palvex-bench-$(id -u)}
PREFIX64=${PALVEX_BENCH_PREFIX:-/tmp/wine-palvex-bench}
PREFIX32=${PALVEX_BENCH_PREFIX32:-/tmp/wine-palvex-bench32}
export WINEDEBUG=-all  # nobody listens on the debugger output channel (see RESULTS.md)
CALLS=${PALVEX_BENCH_CALLS:-3000}
SYNC_EVERY=${PALVEX_BENCH_SYNC_EVERY:-10}
ROUNDS=${PALVEX_BENCH_ROUNDS:-24}
RESULTS=${PALVEX_BENCH_RESULTS:-$here/RESULTS.md}
# WinINet under Wine reads the usual proxy variables; the collector is on loopback.
unset http_proxy HTTP_PROXY https_proxy HTTPS_PROXY all_proxy ALL_PROXY

. "$here/lib.sh"

# use_target TARGET: the loader, prefix and scratch folder of one target.
use_target() {
  target=$1
  tdir=$work/$target
  case $target in
    amd64-unicode)
      WINE=/usr/lib/wine/wine64
      export WINEPREFIX=$PREFIX64
      unset WINEARCH ;;
    x86-unicode)
      WINE=/usr/lib/wine/wine
      export WINEPREFIX=$PREFIX32
      export WINEARCH=win32 ;;
    *) echo "bench: unknown target $target" >&2; exit 2 ;;
  esac
}

# ---- port-80 phases (each run by this script as its own process, see the end) -------

# drain_run KIND ROUND: one drain run of the current target, recorded in drain_runs.txt.
drain_run() {
  local kind=$1 i=$2
  if [ "$kind" = plugin ]; then
    run_installer "$tdir/drain_plugin.exe" "$tdir/drain_plugin.txt" 60
    mv "$tdir/drain_plugin.txt" "$tdir/drain_plugin_$i.txt"
    echo "plugin $tdir/drain_plugin_$i.txt $i $target" >>"$work/drain_runs.txt"
  else
    timeout -k 5 60 "$WINE" "$tdir/drain_bare.exe" 200 >"$tdir/drain_bare_$i.txt" 2>&1 </dev/null || {
      echo "bench: $target drain_bare.exe failed:" >&2
      cat "$tdir/drain_bare_$i.txt" >&2
      exit 1
    }
    echo "bare $tdir/drain_bare_$i.txt $i $target" >>"$work/drain_runs.txt"
  fi
}

# phase NAME [TARGET]: one port-80 phase, its collectors stopped when it ends.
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
      use_target "$2"
      COLLECTOR_SECONDS=700
      start_collector stall --stall
      start_collector sync --port 0 --delay-ms 50
      STOP_AT_END=1 run_installer "$tdir/addstat_cost.exe" "$tdir/addstat_cost.txt" 600
      ;;
    drain)
      # One collector for every round and target; each run's requests are told apart by
      # time. The targets' Wine servers stay up for the whole phase (started before it),
      # so no run pays for, or runs beside, a prefix starting up.
      COLLECTOR_SECONDS=$((120 + ROUNDS * 30 * $(echo "$TARGETS" | wc -w)))
      start_collector drain --delay-ms 5
      : >"$work/drain_runs.txt"
      local i k t order targets
      for i in $(seq "$ROUNDS"); do
        # Alternate which goes first, so that neither always runs after the other.
        if [ $((i % 2)) = 1 ]; then order="plugin bare"; targets=$TARGETS
        else order="bare plugin"; targets=$(echo "$TARGETS" | tr ' ' '\n' | tac | tr '\n' ' '); fi
        for t in $targets; do
          use_target "$t"
          for k in $order; do
            drain_run "$k" "$i"
          done
        done
      done
      stop_collectors
      ;;
    *) echo "bench: unknown phase $1" >&2; exit 2 ;;
  esac
}

if [ "${1:-}" = --phase ]; then
  phase "$2" "${3:-}"
  exit 0
fi
TARGETS="amd64-unicode x86-unicode"
if [ "${1:-}" = --target ] && [ $# = 2 ]; then
  case $2 in
    all) ;;
    amd64-unicode|x86-unicode) TARGETS=$2 ;;
    *) echo "bench: unknown target $2 (amd64-unicode, x86-unicode or all)" >&2; exit 2 ;;
  esac
elif [ $# -gt 0 ]; then
  sed -n '2,37p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
fi
export TARGETS

mkdir -p "$work"
started=$(date +%s)

# ---- can this machine run the targets? --------------------------------------------
for t in $TARGETS; do
  [ "$t" = x86-unicode ] || continue
  if ! "$tools/qemu-i386-binfmt.sh" --check; then
    echo "bench: this machine cannot run 32-bit programs, so x86-unicode cannot be timed:" \
         "run tools/setup-machine.sh (as root) or pass --target amd64-unicode" >&2
    exit 1
  fi
  # How the 32-bit figures are taken, for the results.
  if "$tools/qemu-i386-binfmt.sh" --qemu; then
    interp=$(sed -n 's/^interpreter //p' /proc/sys/fs/binfmt_misc/qemu-i386)
    echo "qemu-user $("$interp" --version 2>/dev/null | head -n 1 | sed 's/.*version //')" \
      >"$work/x86-runner.txt"
  else
    echo native >"$work/x86-runner.txt"
  fi
  /usr/lib/wine/wine --version >>"$work/x86-runner.txt" 2>/dev/null
done

# ---- build ----------------------------------------------------------------------
for arch in x86_64 i686; do
  log "building Palvex.dll ($arch) in $work/build-$arch"
  if ! { cmake -S "$root" -B "$work/build-$arch" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-$arch.cmake" \
           -DPALVEX_BUILD_TESTS=OFF && cmake --build "$work/build-$arch" -j4; } >"$work/build-$arch.log" 2>&1; then
    cat "$work/build-$arch.log" >&2
    exit 1
  fi
done
# The x86-ansi package (i686, narrow installer text), measured for size only.
log "building Palvex.dll (x86-ansi) in $work/build-x86-ansi"
if ! { cmake -S "$root" -B "$work/build-x86-ansi" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-i686.cmake"          -DPALVEX_BUILD_TESTS=OFF -DPALVEX_NSIS_CHARSET=ansi && cmake --build "$work/build-x86-ansi" -j4; }        >"$work/build-x86-ansi.log" 2>&1; then
  cat "$work/build-x86-ansi.log" >&2
  exit 1
fi
log "building the benchmark helpers"
for t in $TARGETS; do
  use_target "$t"
  case $t in
    amd64-unicode) cxx=x86_64-w64-mingw32-g++-posix; build=$work/build-x86_64 ;;
    x86-unicode) cxx=i686-w64-mingw32-g++-posix; build=$work/build-i686 ;;
  esac
  mkdir -p "$tdir/plugins"
  $cxx -Os -Wall -Wextra -Werror -shared -static -s -I"$root" -o "$tdir/plugins/BenchNoop.dll" \
    "$here/addstat_noop.cpp" || exit 1
  $cxx -O2 -Wall -Wextra -Werror -static -s -o "$tdir/drain_bare.exe" "$here/drain_bare.cpp" -lwininet || exit 1
  cp "$build/Palvex.dll" "$tdir/plugins/Palvex.dll"
done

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

# ---- installers and prefixes ------------------------------------------------------
for t in $TARGETS; do
  use_target "$t"
  log "makensis addstat_cost.nsi, drain_plugin.nsi for $t"
  makensis -V2 -DTARGET="$t" -DPLUGINS="$tdir/plugins" -DOUTFILE="$tdir/addstat_cost.exe" \
    -DSAMPLES="$(winpath "$tdir/addstat_cost.txt")" -DSYNCPORT="$(winpath "$work/sync.ready")" \
    -DCALLS="$CALLS" -DSYNC_EVERY="$SYNC_EVERY" "$here/addstat_cost.nsi" >"$tdir/makensis.log" 2>&1 &&
  makensis -V2 -DTARGET="$t" -DPLUGINS="$tdir/plugins" -DOUTFILE="$tdir/drain_plugin.exe" \
    -DSAMPLES="$(winpath "$tdir/drain_plugin.txt")" "$here/drain_plugin.nsi" >>"$tdir/makensis.log" 2>&1 || {
    cat "$tdir/makensis.log" >&2
    exit 1
  }
  if [ -f "$WINEPREFIX/system.reg" ] && [ "$t" = x86-unicode ] && ! grep -q '^#arch=win32' "$WINEPREFIX/system.reg"; then
    echo "bench: $WINEPREFIX is not a win32 prefix; give PALVEX_BENCH_PREFIX32 another folder" >&2
    exit 1
  fi
  "$tools/wine-prefix" "$WINEPREFIX" "$WINE" || exit 1
  # WinINet keeps every answer in its URL cache; start each run from an empty one.
  rm -rf "$WINEPREFIX"/drive_c/users/*/AppData/Local/Microsoft/Windows/INetCache
done

# Keep each target's Wine server (and the prefix's system processes) up for the whole
# run, so that no timed run starts a prefix or runs beside one starting up; stopped at
# the end.
servers_up=""
sampler=""
stop_servers() {
  local t
  [ -n "$sampler" ] && kill "$sampler" 2>/dev/null
  for t in $servers_up; do
    use_target "$t"
    /usr/lib/wine/wineserver -k >/dev/null 2>&1 </dev/null
  done
}
trap stop_servers EXIT
trap 'exit 130' INT TERM
for t in $TARGETS; do
  use_target "$t"
  /usr/lib/wine/wineserver -p >/dev/null 2>&1 </dev/null
  servers_up="$servers_up $t"
  # A first program starts the prefix's own processes (services and the like), which
  # then stay up with the server.
  "$WINE" cmd.exe /c exit 0 >"$tdir/prefix-start.out" 2>&1 </dev/null
done

# ---- the runs ----------------------------------------------------------------------
export work ROUNDS
# The machine's load while the runs go on, every 10 s, for the results.
echo "$(date +%s) $(cut -d' ' -f1 /proc/loadavg)" >"$work/load.txt"
(while sleep 10; do echo "$(date +%s) $(cut -d' ' -f1 /proc/loadavg)" >>"$work/load.txt"; done) &
sampler=$!
for t in $TARGETS; do
  log "AddStatistic cost ($t): $CALLS rounds against a stalled collector, a synchronous report every $SYNC_EVERY rounds"
  "$0" --phase cost "$t" || exit 1
done
log "drain: $ROUNDS rounds of 200 reports, plug-in and bare WinINet loop ($TARGETS), collector answering after 5 ms"
"$0" --phase drain || exit 1

kill "$sampler" 2>/dev/null
sampler=""

# ---- results --------------------------------------------------------------------
log "writing $RESULTS"
python3 "$here/report_results.py" --work "$work" --root "$root" --out "$RESULTS" \
  --targets "$(echo $TARGETS | tr ' ' ,)" --seconds $(($(date +%s) - started)) || exit 1
log "done in $(($(date +%s) - started)) s"
