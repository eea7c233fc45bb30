#!/usr/bin/env python3
"""What a summary costs during and right after a burst of ingest into an empty store: the
first thing a new user does is send a few million reports as fast as wrk can, then open
the dashboard. Those reports all lie in the last minutes, where the machine sketches are
not built yet (they follow a couple of minutes behind) and the raw reports are read.

    bench/summary/burst.py --label L --server NAME=PROGRAM [--server NAME=PROGRAM ...]
                           [--stores sqlite,pg] [--seconds 60]

For each store kind and program, one after the other on the same machine: an empty store,
the server on it (ports 0), wrk -t4 -c64 with bench/server/report.lua for `seconds`, and
every 5 s the summary the dashboard loads first (no filter) and its "last 24 h" preset,
during the burst and after it until both answer within 50 ms twice in a row (at most
5 minutes). Results: $PALVEX_BENCH_DATA/results/<label>/burst-<store>-<name>.json, and one
line per run on stdout. Standard library, wrk and (for PostgreSQL) the benchmark cluster of
bench/summary/pg.sh.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import time
from datetime import datetime, timedelta, timezone

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run as R  # noqa: E402

LUA = os.path.join(R.ROOT, 'bench', 'server', 'report.lua')
POLL_S = 5
FAST_S = 0.05
AFTER_LIMIT_S = 300


def preset_24h():
    """The dashboard's "last 24 h": to is the start of the next minute."""
    now = datetime.now(timezone.utc).replace(second=0, microsecond=0) + timedelta(minutes=1)
    fmt = '%Y-%m-%dT%H:%M:%SZ'
    return f'from={(now - timedelta(days=1)).strftime(fmt)}&to={now.strftime(fmt)}'


def empty_store(kind, label, name):
    if kind == 'sqlite':
        path = os.path.join(R.DATA, 'run', f'burst-{label}-{name}.db')
        os.makedirs(os.path.dirname(path), exist_ok=True)

        def cleanup():
            for suffix in ('', '-wal', '-shm'):
                if os.path.exists(path + suffix):
                    os.remove(path + suffix)
        cleanup()
        return f'sqlite:{path}', cleanup
    db = f'burst_{label.lower()}_{name.lower()}'
    R.psql(f'DROP DATABASE IF EXISTS {db} WITH (FORCE)')
    R.psql(f'CREATE DATABASE {db}')
    return R.pg_uri(db), lambda: R.psql(f'DROP DATABASE IF EXISTS {db} WITH (FORCE)')


def one_run(kind, name, program, seconds, label, out_dir):
    store, cleanup = empty_store(kind, label, name)
    server = R.Server(program, store, os.path.join(out_dir, f'burst-{kind}-{name}-stderr.log'))
    polls = []
    try:
        server.wait_healthy(60)
        ingest, admin = server.ports['ingest'], server.ports['admin']
        wrk = subprocess.Popen(['wrk', '-t4', '-c64', f'-d{seconds}s', '-s', LUA, f'http://127.0.0.1:{ingest}/'],
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        started = time.monotonic()
        ended = None
        fast_in_a_row = 0
        while True:
            time.sleep(POLL_S)
            if ended is None and wrk.poll() is not None:
                ended = time.monotonic()
            phase = 'during' if ended is None else 'after'
            times = []
            for path in ('/api/summary', '/api/summary?' + preset_24h()):
                status, body, s = R.get(admin, path, 120)
                times.append(s)
                polls.append({'at_s': round(time.monotonic() - started, 1), 'phase': phase, 'path': path,
                              'status': status, 'seconds': s,
                              'total': json.loads(body).get('total') if status == 200 else None})
            fast_in_a_row = fast_in_a_row + 1 if phase == 'after' and max(times) <= FAST_S else 0
            if fast_in_a_row >= 2 or (ended is not None and time.monotonic() - ended > AFTER_LIMIT_S):
                break
        rate = next((line.split()[1] for line in wrk.stdout.read().splitlines() if line.startswith('Requests/sec')), None)
    finally:
        server.stop()
        cleanup()
    during = [p['seconds'] for p in polls if p['phase'] == 'during']
    after = [p for p in polls if p['phase'] == 'after']
    slow_after = [p['at_s'] for p in after if p['seconds'] > FAST_S]
    result = {
        'store': kind, 'name': name, 'program': program, 'seconds': seconds, 'wrk_requests_per_s': rate,
        'reports': max((p['total'] or 0) for p in polls), 'load': R.load_text(), 'cores': os.cpu_count(),
        'during_median_s': statistics.median(during) if during else None, 'during_max_s': max(during, default=None),
        'after_max_s': max((p['seconds'] for p in after), default=None),
        # Seconds from the end of the burst to the last summary slower than FAST_S.
        'slow_until_s_after': round(max(slow_after) - seconds, 1) if slow_after else 0,
        'polls': polls,
    }
    with open(os.path.join(out_dir, f'burst-{kind}-{name}.json'), 'w') as f:
        json.dump(result, f, indent=1)
    return result


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--label', required=True)
    parser.add_argument('--server', action='append', required=True, help='NAME=PROGRAM')
    parser.add_argument('--stores', default='sqlite,pg')
    parser.add_argument('--seconds', type=int, default=60)
    args = parser.parse_args()
    out_dir = os.path.join(R.DATA, 'results', args.label)
    os.makedirs(out_dir, exist_ok=True)
    for kind in args.stores.split(','):
        for named_program in args.server:
            name, _, program = named_program.partition('=')
            r = one_run(kind, name, program, args.seconds, args.label, out_dir)
            print(json.dumps({k: v for k, v in r.items() if k != 'polls'}), flush=True)


if __name__ == '__main__':
    main()
