#!/usr/bin/env python3
"""Checks the pristine stores made by make_stores.sh: the schema is the current
release's, the data has the shape the benchmark claims, and the PostgreSQL database of a
size holds the same rows as the SQLite file.

    bench/summary/validate.py [--sizes 1m,10m,50m] [--no-pg]

Prints the figures it checked and exits 1 on the first store that is off.
"""
import argparse
import json
import os
import sqlite3
import subprocess
import sys

DATA = os.environ.get('PALVEX_BENCH_DATA', '/work/benchdata')
PG_PORT = os.environ.get('PALVEX_BENCH_PG_PORT', '55432')

# The release's SQLite schema as sqlite_master keeps it (server/store/sqlite_store.cpp).
SQLITE_SCHEMA = [
    ('table', 'reports', 'CREATE TABLE reports ( id INTEGER PRIMARY KEY, received_us BIGINT NOT NULL, '
     'machine_id TEXT NULL, game_id INTEGER NOT NULL, source_id INTEGER NOT NULL, oper_type INTEGER NOT NULL, '
     'oper_id INTEGER NOT NULL, result INTEGER NOT NULL, error_code INTEGER NOT NULL, '
     'oper_time INTEGER NOT NULL)'),
    ('index', 'reports_received', 'CREATE INDEX reports_received ON reports (received_us)'),
    ('index', 'reports_game_received', 'CREATE INDEX reports_game_received ON reports (game_id, received_us)'),
]
PG_INDEXES = {
    'reports_pkey': 'CREATE UNIQUE INDEX reports_pkey ON public.reports USING btree (id)',
    'reports_received': 'CREATE INDEX reports_received ON public.reports USING btree (received_us)',
    'reports_game_received': 'CREATE INDEX reports_game_received ON public.reports USING btree (game_id, received_us)',
}

# One row of figures that must be equal in both stores: every column takes part (the
# times modulo a prime: their plain sum overflows 64 bits).
FINGERPRINT = ('SELECT count(*), sum(received_us % 2147483647), min(received_us), max(received_us), '
               'count(machine_id), sum(length(machine_id)), sum(game_id), sum(source_id), sum(oper_type), '
               'sum(oper_id), sum(result), sum(error_code), sum(oper_time), max(id) FROM reports')


class Failed(Exception):
    pass


def check(ok, what):
    print(('  ok    ' if ok else '  FAIL  ') + what)
    if not ok:
        raise Failed(what)


def within(value, low, high, what):
    check(low <= value <= high, f'{what}: {value:.4g} in [{low}, {high}]')


def validate_sqlite(size, meta):
    db = sqlite3.connect(f'file:{DATA}/sqlite/r{size}.db?mode=ro', uri=True)
    schema = db.execute("SELECT type, name, sql FROM sqlite_master ORDER BY rowid").fetchall()
    check(schema == SQLITE_SCHEMA, 'schema is the release\'s (table and its two indexes, same text)')
    check(db.execute('PRAGMA journal_mode').fetchone()[0] == 'wal', 'file is in WAL mode')
    rows = meta['rows']
    total, ids_ok = db.execute('SELECT count(*), max(id) = count(*) AND min(id) = 1 FROM reports').fetchone()
    check(total == rows and ids_ok, f'{total} reports, ids 1..{rows}')
    # Time order: no row received before the one with the previous id. Checked on
    # the index of received_us against the ids in one pass of the table.
    out_of_order = db.execute('SELECT count(*) FROM (SELECT received_us - lag(received_us) OVER (ORDER BY id) AS d '
                              'FROM reports) WHERE d < 0').fetchone()[0]
    check(out_of_order == 0, 'received_us never goes down as the id goes up')
    first, last = db.execute('SELECT min(received_us), max(received_us) FROM reports').fetchone()
    span_days = (last - first) / 86400e6
    within(span_days, 89.9, 90.0, 'days covered')
    check(last <= meta['end_us'], 'nothing after the end time')

    games = dict(db.execute('SELECT game_id, count(*) FROM reports GROUP BY game_id').fetchall())
    check(len(games) == 20, '20 games')
    check(games == {int(k): v for k, v in meta['games'].items()}, 'per-game counts equal the meta file\'s')
    within(max(games.values()) / rows, 0.28, 0.32, 'biggest game share')
    within(min(games.values()) / rows, 0.002, 0.004, 'smallest game share')
    check(max(games, key=games.get) == meta['biggest_game'] and min(games, key=games.get) == meta['smallest_game'],
          'biggest/smallest game as in the meta file')

    opers = db.execute('SELECT count(DISTINCT oper_type) FROM reports').fetchone()[0]
    check(opers == 5, '5 operation types')
    failures, bad_success, bad_failure = db.execute(
        'SELECT sum(result <> 0), sum(result = 0 AND error_code <> 0), sum(result <> 0 AND error_code = 0) '
        'FROM reports').fetchone()
    within(failures / rows, 0.07, 0.09, 'failure share')
    check(bad_success == 0 and bad_failure == 0, 'successes have error 0, failures a non-zero code')
    codes = [c for _, c in db.execute('SELECT error_code, count(*) FROM reports WHERE result <> 0 '
                                      'GROUP BY error_code ORDER BY 2 DESC').fetchall()]
    within(len(codes), 150 if rows < 5000000 else 190, 200, 'distinct error codes')
    # Zipf-like: the top code far ahead of the tenth, the tenth far ahead of the 100th.
    within(codes[0] / codes[9], 6, 20, 'top / 10th error code')
    within(codes[9] / codes[99], 6, 20, '10th / 100th error code')

    nulls, bad_ids = db.execute("SELECT sum(machine_id IS NULL), sum(machine_id IS NOT NULL AND "
                                "(length(machine_id) <> 32 OR machine_id GLOB '*[^0-9a-f]*')) "
                                "FROM reports").fetchone()
    within(nulls / rows, 0.009, 0.011, 'share without machine id')
    check(bad_ids == 0, 'every machine id is 32 lowercase hex digits')
    if rows <= 10000000:
        distinct, busiest = db.execute('SELECT count(*), max(n) FROM (SELECT count(*) AS n FROM reports '
                                       'WHERE machine_id IS NOT NULL GROUP BY machine_id)').fetchone()
        print(f'        {distinct} distinct machines, the busiest with {busiest} reports')
        check(distinct <= 2000000, 'at most 2M machines')
        check(busiest > 10 * rows / distinct, 'activity skewed (busiest > 10x the mean)')

    # Daily cycle: the busiest UTC hour well above the quietest.
    hours = [n for _, n in db.execute('SELECT (received_us / 3600000000) % 24, count(*) FROM reports '
                                      'GROUP BY 1').fetchall()]
    within(max(hours) / min(hours), 2, 4, 'busiest / quietest hour of the day')
    fingerprint = db.execute(FINGERPRINT).fetchone()
    db.close()
    return fingerprint


def psql(db, sql):
    uri = f'postgresql://palvex@127.0.0.1:{PG_PORT}/{db}?passfile={DATA}/pg/pgpass'
    return subprocess.run(['psql', uri, '-v', 'ON_ERROR_STOP=1', '-qAtF', '|', '-c', sql],
                          check=True, capture_output=True, text=True).stdout.strip()


def validate_pg(size, fingerprint):
    db = f'r{size}'
    indexes = dict(line.split('|', 1) for line in psql(
        db, "SELECT indexname, indexdef FROM pg_indexes WHERE tablename = 'reports'").splitlines())
    check(indexes == PG_INDEXES, 'indexes are the release\'s')
    column_types = psql(db, "SELECT string_agg(column_name || ' ' || data_type || ' ' || is_nullable, ', ' "
                            "ORDER BY ordinal_position) FROM information_schema.columns "
                            "WHERE table_name = 'reports'")
    check(column_types == 'id bigint NO, received_us bigint NO, machine_id text YES, game_id integer NO, '
          'source_id integer NO, oper_type integer NO, oper_id integer NO, result integer NO, '
          'error_code integer NO, oper_time integer NO', 'columns are the release\'s')
    check(psql(db, "SELECT column_default FROM information_schema.columns WHERE table_name = 'reports' "
               "AND column_name = 'id'") == "nextval('reports_id_seq'::regclass)", 'id comes from reports_id_seq')
    sequence = int(psql(db, 'SELECT last_value FROM reports_id_seq'))
    check(sequence == fingerprint[-1], f'sequence at the last id ({sequence}): a new report gets a new id')
    pg = tuple(int(v) for v in psql(db, FINGERPRINT).split('|'))
    check(pg == tuple(fingerprint), 'same rows as the SQLite file (count, sums of every column, id range)')
    analyzed = psql(db, "SELECT last_analyze IS NOT NULL OR last_autoanalyze IS NOT NULL FROM pg_stat_user_tables "
                        "WHERE relname = 'reports'")
    check(analyzed == 't', 'table analyzed')


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument('--sizes', default='1m,10m,50m')
    parser.add_argument('--no-pg', action='store_true')
    args = parser.parse_args()
    try:
        for size in args.sizes.split(','):
            meta = json.load(open(f'{DATA}/sqlite/r{size}.json'))
            print(f'r{size} (SQLite)')
            fingerprint = validate_sqlite(size, meta)
            if not args.no_pg:
                print(f'r{size} (PostgreSQL)')
                validate_pg(size, fingerprint)
    except Failed:
        sys.exit(1)


if __name__ == '__main__':
    main()
