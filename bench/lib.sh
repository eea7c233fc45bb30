# Shared by bench/run.sh and bench/run_tls.sh: collectors and installers of one phase.
# The caller sets work (scratch folder), tools (the repository's tools folder), WINE (the
# loader) and, optionally, target (named in failure messages) and COLLECTOR_SECONDS (how
# long a collector may live, default 300).
#
# The benchmarks listen on this machine's own 127.0.0.1:80 and :443 (their Wine servers
# stay up across phases, in the host's network). The tests never meet them there: each
# installer case has a network of its own. Where another program holds the port, the
# collector says so and the benchmark stops.

winpath() { printf 'Z:%s' "$1" | tr / '\\'; }
log() { echo "== $*"; }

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
  rm -f "$work/$name.ready"
  : >"$work/$name.jsonl"
  python3 "$tools/collector.py" --quiet --log "$work/$name.jsonl" --ready-file "$work/$name.ready" \
    --max-seconds "${COLLECTOR_SECONDS:-300}" "$@" >"$work/$name.collector.out" 2>&1 &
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
    echo "bench: ${target:+$target }$(basename "$exe") failed (exit code $rc):" >&2
    cat "$exe.out" >&2
    exit 1
  fi
}
