#!/bin/bash
# The summary benchmark's PostgreSQL cluster: one cluster of its own under
# $PALVEX_BENCH_DATA/pg (default /work/benchdata/pg), made with tools/pg-cluster.sh, on
# 127.0.0.1:$PALVEX_BENCH_PG_PORT (default 55432), holding the pristine databases r1m,
# r10m, r50m that a run clones.
#
#   bench/summary/pg.sh init          makes the cluster with the settings below
#   bench/summary/pg.sh start|stop    starts / stops it, keeping its data (stop is a
#                                     clean shutdown: pristine databases survive)
#   bench/summary/pg.sh uri [DB]      prints the URI of DB (default: postgres)
#   bench/summary/pg.sh load N END    (re)makes database rNm from gen_reports --rows N*1M
#                                     with --end-us END, as today's pg_store.cpp lays it out
#   bench/summary/pg.sh drop-clones   drops every database but the pristine ones
#
# `tools/pg-cluster.sh stop` would remove the folder, pristine data included; this
# script's stop never does.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
data=${PALVEX_BENCH_DATA:-/work/benchdata}
dir=$data/pg
port=${PALVEX_BENCH_PG_PORT:-55432}
gen=${PALVEX_BENCH_GEN:-$root/build/h-bench/gen_reports}

bin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
if [ "$(id -u)" -eq 0 ]; then as_owner() { runuser -u postgres -- "$@"; }; else as_owner() { "$@"; }; fi

uri() { echo "postgresql://palvex@127.0.0.1:$port/${1:-postgres}?passfile=$dir/pgpass"; }
sql() { local db=$1; shift; psql "$(uri "$db")" -v ON_ERROR_STOP=1 -qAt "$@"; }

# What an operator would set for a ~10 GB database on this machine (8 cores, 23 GB of
# memory shared with other work), the rest left at PostgreSQL's defaults. Old and new
# server run against the same settings.
settings=(
  "shared_buffers = '2GB'"            # default 128MB: a tenth of memory, not the 25 % rule,
                                      # since the machine is shared
  "effective_cache_size = '12GB'"     # what the OS page cache can hold besides
  "work_mem = '64MB'"                 # per sort/hash node; the server runs few queries at once
  "maintenance_work_mem = '1GB'"      # index builds and VACUUM
  "max_wal_size = '4GB'"              # fewer forced checkpoints under bulk writes
  "random_page_cost = 1.1"            # SSD-backed disk
  "effective_io_concurrency = 200"    # likewise
)

restart() {
  as_owner "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 120 -o "$(cat "$dir/options")" restart >/dev/null
}

case ${1:-} in
init)
  "$root/tools/pg-cluster.sh" start "$dir" "$port" >/dev/null
  for s in "${settings[@]}"; do
    name=${s%% =*}
    value=${s#*= }
    sql postgres -c "ALTER SYSTEM SET $name = $value"
  done
  restart
  sql postgres -c "SELECT name, setting, unit FROM pg_settings WHERE source = 'configuration file' ORDER BY name"
  ;;
start)
  as_owner "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 120 -o "$(cat "$dir/options")" start >/dev/null
  ;;
stop)
  as_owner "$bin/pg_ctl" -D "$dir/data" -m fast -w -t 120 stop >/dev/null
  ;;
uri)
  uri "${2:-postgres}"
  ;;
load)
  [ $# -eq 3 ] || { echo "usage: pg.sh load N END_US" >&2; exit 2; }
  n=$2
  end=$3
  db=r${n}m
  sql postgres -c "DROP DATABASE IF EXISTS $db" -c "CREATE DATABASE $db"
  # The table exactly as pg_store.cpp creates it. COPY into a table made in the same
  # transaction with FREEZE writes the rows already frozen and visible (as autovacuum
  # would have left a long-lived table), so the first reads do not rewrite every page
  # to set hint bits. The indexes are built after the rows, then the sequence is moved
  # past the last id so new reports get fresh ids.
  "$gen" --rows "${n}000000" --seed 1 --end-us "$end" --meta "$data/pg/$db.json" --copy |
    sql "$db" \
      -c "BEGIN" \
      -c "CREATE TABLE IF NOT EXISTS reports ( id BIGSERIAL PRIMARY KEY, received_us BIGINT NOT NULL, machine_id TEXT NULL, game_id INTEGER NOT NULL, source_id INTEGER NOT NULL, oper_type INTEGER NOT NULL, oper_id INTEGER NOT NULL, result INTEGER NOT NULL, error_code INTEGER NOT NULL, oper_time INTEGER NOT NULL)" \
      -c "COPY reports (id, received_us, machine_id, game_id, source_id, oper_type, oper_id, result, error_code, oper_time) FROM STDIN WITH (FREEZE)" \
      -c "COMMIT"
  sql "$db" \
    -c "CREATE INDEX IF NOT EXISTS reports_received ON reports (received_us)" \
    -c "CREATE INDEX IF NOT EXISTS reports_game_received ON reports (game_id, received_us)" \
    -c "SELECT setval('reports_id_seq', (SELECT max(id) FROM reports))" >/dev/null
  sql "$db" -c "VACUUM (ANALYZE) reports"
  sql "$db" -c "SELECT '$db', count(*), pg_size_pretty(pg_database_size('$db')) FROM reports"
  ;;
drop-clones)
  for db in $(sql postgres -c "SELECT datname FROM pg_database WHERE datname NOT IN ('postgres','template0','template1','palvex','r1m','r10m','r50m')"); do
    sql postgres -c "DROP DATABASE \"$db\""
  done
  ;;
*)
  sed -n '2,16p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
  ;;
esac
