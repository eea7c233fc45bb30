#!/bin/bash
# Makes the pristine stores of the summary benchmark, in the current release's schema:
#   $PALVEX_BENCH_DATA/sqlite/rNm.db (+ rNm.json: time span, per-game counts)
#   databases rNm on the benchmark's PostgreSQL cluster (bench/summary/pg.sh)
# for N in 1, 10, 50 (million reports), all with seed 1 and one end time, so every store
# of a size holds the same rows. SQLite and PostgreSQL are generated side by side.
#
#   bench/summary/make_stores.sh [--sizes "50 10 1"] [--only sqlite|pg]
#
# $PALVEX_BENCH_DATA defaults to /work/benchdata (outside the repository: 50M reports
# take ~5 GB in SQLite and ~9 GB in PostgreSQL). The end time of the 90 days is the time
# of the first run, kept in $PALVEX_BENCH_DATA/END; remove that file for a new one.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
data=${PALVEX_BENCH_DATA:-/work/benchdata}
sizes="50 10 1"
only=
while [ $# -gt 0 ]; do
  case $1 in
    --sizes) sizes=$2; shift 2 ;;
    --only) only=$2; shift 2 ;;
    *) sed -n '2,13p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2 ;;
  esac
done

cmake -S "$here" -B "$root/build/h-bench" >/dev/null
cmake --build "$root/build/h-bench" >/dev/null
gen=$root/build/h-bench/gen_reports

mkdir -p "$data/sqlite"
[ -s "$data/END" ] || echo $(( $(date +%s) * 1000000 )) >"$data/END"
end=$(cat "$data/END")

make_sqlite() {
  for n in $sizes; do
    rm -f "$data/sqlite/r${n}m".*
    "$gen" --rows "${n}000000" --seed 1 --end-us "$end" \
      --sqlite "$data/sqlite/r${n}m.db" --meta "$data/sqlite/r${n}m.json"
  done
}

make_pg() {
  [ -d "$data/pg/data" ] || "$here/pg.sh" init
  for n in $sizes; do
    "$here/pg.sh" load "$n" "$end"
  done
}

case $only in
  sqlite) make_sqlite ;;
  pg) make_pg ;;
  '')
    make_sqlite 2>"$data/make-sqlite.log" &
    sqlite_pid=$!
    make_pg
    wait "$sqlite_pid" || { echo "make_stores: SQLite generation failed, see $data/make-sqlite.log" >&2; exit 1; }
    ;;
  *) echo "make_stores: --only sqlite or pg" >&2; exit 2 ;;
esac
echo "make_stores: done (end time $end)"
