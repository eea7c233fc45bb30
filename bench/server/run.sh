#!/bin/bash
# palvex-server under load beside nginx, in one run; writes bench/RESULTS-server.md.
#
#   bench/server/run.sh [--server LABEL=PATH]...
#
# With --server (repeatable), each program given is measured in turn against the same
# nginx run, each on a store of its own; e.g. the release before and after a change:
#   PALVEX_BENCH_ROUNDS=3 bench/server/run.sh --server old=/work/old/palvex-server \
#     --server new=build/server/server/palvex-server
# LABEL: letters, digits, '-' and '_'. With PALVEX_BENCH_ROUNDS=R each program runs R
# times per store and mode, the order of the programs reversed every other round (so a
# drift of the machine's load does not always favour the same one); the tables show the
# round with the median rate. Two runs of one program differ by up to ~20 % on a loaded
# machine: compare programs over 3 or more rounds.
#
# For each connection mode, keep-alive (wrk -t4 -c64) and one connection per request
# ("Connection: close", as WinINet sends reports), wrk sends the exact report request,
# each with its own operation id (report.lua), to:
#   1. Debian's nginx (4 workers, access log on) answering a fixed empty 200;
#   2. palvex-server on SQLite (WAL, synchronous=FULL: every 200 is durable);
#   3. palvex-server on PostgreSQL (a throwaway cluster, tools/pg-cluster.sh, fsync and
#      synchronous_commit on).
# Figures: requests/s and its ratio to nginx in the same mode, p50/p99 latency, non-200
# answers, the server's peak resident memory (VmHWM) and, from its /metrics, the
# reports stored, the commits and the mean batch size. Before the load: the time of one
# fdatasync of an appended 4 KiB block on the disk that holds the stores, and the
# commit-rate ceiling it sets.
#
# Ports: 127.0.0.1:18480 (nginx), :18481 (ingest), :18482 (admin); nothing on port 80.
# Environment:
#   PALVEX_SERVER_BIN        the program when no --server is given (default: a Release
#                            build in build/server-bench)
#   PALVEX_BENCH_SECONDS     length of each wrk run (default 10)
#   PALVEX_BENCH_SERVER_WORK scratch folder (default /tmp/palvex-bench-server-$UID)
#   PALVEX_BENCH_RESULTS     results doc (default bench/RESULTS-server.md)
#   PALVEX_BENCH_STORES      which stores to measure (default "sqlite postgresql")
#   PALVEX_BENCH_ROUNDS      runs of each program per store and mode (default 1)
# Takes about 1 minute per program, plus 20 s for nginx.
set -u
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
seconds=${PALVEX_BENCH_SECONDS:-10}
work=${PALVEX_BENCH_SERVER_WORK:-/tmp/palvex-bench-server-$(id -u)}
results=${PALVEX_BENCH_RESULTS:-$root/bench/RESULTS-server.md}
stores=${PALVEX_BENCH_STORES:-sqlite postgresql}
rounds=${PALVEX_BENCH_ROUNDS:-1}
case $rounds in ''|*[!0-9]*|0) echo "bench/server: PALVEX_BENCH_ROUNDS must be a positive number" >&2; exit 2 ;; esac
nginx_port=18480
ingest_port=18481
admin_port=18482

servers=()  # LABEL=PATH
while [ $# -gt 0 ]; do
  case $1 in
    --server) [ $# -ge 2 ] || { echo "bench/server: --server needs LABEL=PATH" >&2; exit 2; }
              servers+=("$2"); shift 2 ;;
    --server=*) servers+=("${1#--server=}"); shift ;;
    *) sed -n '2,15p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2 ;;
  esac
done
for s in "${servers[@]}"; do
  label=${s%%=*}
  case $label in ''|*[!A-Za-z0-9_-]*) echo "bench/server: bad label in '$s'" >&2; exit 2 ;; esac
  [ "$label" != "$s" ] || { echo "bench/server: --server wants LABEL=PATH, got '$s'" >&2; exit 2; }
done

for tool in wrk nginx python3; do
  command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] ||
    { echo "bench/server: $tool is missing (tools/setup-server.sh installs it)" >&2; exit 1; }
done

if [ ${#servers[@]} -eq 0 ]; then
  server=${PALVEX_SERVER_BIN:-}
  if [ -z "$server" ]; then
    echo "bench/server: building palvex-server (Release) in build/server-bench"
    cmake -S "$root" -B "$root/build/server-bench" -DPALVEX_SERVER=ON -DPALVEX_BUILD_TESTS=OFF \
          -DCMAKE_BUILD_TYPE=Release >"$work.configure.log" 2>&1 &&
      cmake --build "$root/build/server-bench" -j "$(nproc)" --target palvex-server >"$work.build.log" 2>&1 ||
      { echo "bench/server: build failed; see $work.configure.log / $work.build.log" >&2; exit 1; }
    server=$(find "$root/build/server-bench" -type f -name palvex-server -perm -u+x | head -n 1)
  fi
  servers=("palvex-server=$server")
fi
for s in "${servers[@]}"; do
  [ -x "${s#*=}" ] || { echo "bench/server: no palvex-server at '${s#*=}'" >&2; exit 1; }
done

rm -rf "$work"
mkdir -p "$work/nginx/tmp" "$work/raw"
pids=()
nginx_pid=""
pg_dir=""
cleanup() {
  # nginx's master stops its workers on SIGTERM; SIGKILL would leave them running.
  [ -n "$nginx_pid" ] && kill -TERM "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
  for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  [ -n "$pg_dir" ] && "$root/tools/pg-cluster.sh" stop "$pg_dir" >/dev/null 2>&1
}
trap cleanup EXIT
trap 'exit 143' TERM
trap 'exit 130' INT

# Whether something accepts connections on 127.0.0.1:PORT (nginx's readiness below; a port
# another program holds makes nginx or palvex-server fail to start, and say why).
port_busy() { python3 -c "import socket,sys; s=socket.socket(); sys.exit(0 if s.connect_ex(('127.0.0.1',$1))==0 else 1)"; }

# ---- fsync on this disk ----------------------------------------------------------
python3 - "$work/fsync.json" "$work" <<'EOF'
import json, os, statistics, sys, time
path = os.path.join(sys.argv[2], "fsync-probe")
times = []
fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o600)
block = b"x" * 4096
for _ in range(300):
    os.write(fd, block)
    t = time.perf_counter()
    os.fdatasync(fd)
    times.append(time.perf_counter() - t)
os.close(fd)
os.unlink(path)
times.sort()
json.dump({"median": statistics.median(times), "p99": times[int(len(times) * 0.99) - 1],
           "n": len(times)}, open(sys.argv[1], "w"))
EOF
echo "fdatasync: $(cat "$work/fsync.json")"

# ---- nginx -----------------------------------------------------------------------
sed -e "s|@WORK@|$work/nginx|g" -e "s|@PORT@|$nginx_port|g" "$here/nginx.conf.in" >"$work/nginx/nginx.conf"
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
"$nginx_bin" -p "$work/nginx" -c "$work/nginx/nginx.conf" >"$work/nginx/stdout" 2>&1 &
nginx_pid=$!
for _ in $(seq 100); do port_busy $nginx_port && break; sleep 0.05; done
port_busy $nginx_port || { echo "nginx did not start:"; cat "$work/nginx/stdout" "$work/nginx/error.log"; exit 1; }

# ---- PostgreSQL ------------------------------------------------------------------
pg_uri=""
if [[ " $stores " == *" postgresql "* ]]; then
  pg_dir=$work/pg
  pg_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  pg_uri=$("$root/tools/pg-cluster.sh" start "$pg_dir" "$pg_port") || exit 1
  # One database per program, so none opens a store another one wrote.
  for s in "${servers[@]}"; do
    db=bench_$(echo "${s%%=*}" | tr 'A-Z-' 'a-z_')
    psql "$pg_uri" -v ON_ERROR_STOP=1 -qAt -c "CREATE DATABASE $db" >/dev/null || exit 1
  done
fi
# The URI of LABEL's database on the cluster (the cluster's URI names database "palvex").
pg_uri_of() { echo "${pg_uri/\/palvex\?//bench_$(echo "$1" | tr 'A-Z-' 'a-z_')?}"; }

# ---- one measurement ---------------------------------------------------------------
game=100
run_wrk() {  # NAME URL CLOSE
  game=$((game + 1))
  PALVEX_BENCH_GAME=$game PALVEX_BENCH_CLOSE=$3 \
    wrk -t4 -c64 -d"${seconds}s" --latency -s "$here/report.lua" "$2" >"$work/raw/$1.wrk" 2>&1
}

start_server() {  # PROGRAM STORE LOG
  local server=$1
  shift
  "$server" --listen 127.0.0.1:$ingest_port --admin 127.0.0.1:$admin_port --store "$1" >"$2" 2>&1 &
  server_pid=$!
  pids+=($server_pid)
  for _ in $(seq 200); do
    curl -fsS "http://127.0.0.1:$admin_port/healthz" >/dev/null 2>&1 && return 0
    kill -0 $server_pid 2>/dev/null || break
    sleep 0.05
  done
  echo "palvex-server did not get ready:"; cat "$2"; exit 1
}

measure_server() {  # NAME PROGRAM STORE CLOSE
  start_server "$2" "$3" "$work/raw/$1.log"
  # warm-up: the store's first commits, connection set-up
  PALVEX_BENCH_GAME=99 PALVEX_BENCH_CLOSE=0 wrk -t2 -c8 -d1s -s "$here/report.lua" \
    "http://127.0.0.1:$ingest_port/" >/dev/null 2>&1
  curl -fsS "http://127.0.0.1:$admin_port/metrics" >"$work/raw/$1.metrics-before" 2>/dev/null
  run_wrk "$1" "http://127.0.0.1:$ingest_port/" "$4"
  grep -E '^(VmHWM|VmRSS)' "/proc/$server_pid/status" >"$work/raw/$1.mem"
  curl -fsS "http://127.0.0.1:$admin_port/metrics" >"$work/raw/$1.metrics" 2>/dev/null
  kill -TERM $server_pid
  wait $server_pid
  echo "$?" >"$work/raw/$1.exit"
}

for mode in keepalive close; do
  close=0
  [ $mode = close ] && close=1
  echo "== $mode: nginx"
  run_wrk "nginx-$mode" "http://127.0.0.1:$nginx_port/" $close
  for store in $stores; do
    for ((round = 1; round <= rounds; round++)); do
      # Given order in odd rounds of keep-alive and even rounds of one connection per
      # request, reversed otherwise.
      order=("${servers[@]}")
      if [ $(( (round + close) % 2 )) -eq 0 ]; then
        order=()
        for ((i = ${#servers[@]} - 1; i >= 0; i--)); do order+=("${servers[$i]}"); done
      fi
      for s in "${order[@]}"; do
        label=${s%%=*}
        echo "== $mode: $label, $store (round $round)"
        if [ "$store" = sqlite ]; then
          measure_server "$label-$store-$mode-r$round" "${s#*=}" "sqlite:$work/bench-reports-$label.db" $close
        else
          measure_server "$label-$store-$mode-r$round" "${s#*=}" "$(pg_uri_of "$label")" $close
        fi
      done
    done
  done
done

python3 "$here/results.py" --raw "$work/raw" --fsync "$work/fsync.json" --seconds "$seconds" \
  --stores "$stores" --rounds "$rounds" --out "$results" --servers "${servers[@]}"
echo "bench/server: results in $results"
