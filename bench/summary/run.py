#!/usr/bin/env python3
"""Runs one palvex-server binary against the pristine benchmark stores and records what
the admin side costs: upgrade time on open, /api/summary latencies, the dashboard until
drawn, CSV export rates, /healthz latency under summary load, memory, machine load.

    bench/summary/run.py --label new [--server build/server/server/palvex-server]
                         [--stores sqlite,pg] [--sizes 1m,10m,50m]

For each store kind and size: the pristine store (made by bench/summary/make_stores.sh)
is copied (SQLite: the file; PostgreSQL: CREATE DATABASE ... TEMPLATE rNm), the server is
started on it with ports 0, and every measurement below runs against that one process.
Results go to $PALVEX_BENCH_DATA/results/<label>/<store>-<size>.json (plus the summary
bodies, for comparing two servers' answers); bench/summary/report.py turns them into
bench/RESULTS-summary.md. The copy is removed afterwards, the pristine store never
touched.

Standard library only. Every wait is bounded; the server is stopped (SIGTERM, then
SIGKILL) whatever happens.
"""
import argparse
import hashlib
import http.client
import json
import os
import re
import shutil
import signal
import sqlite3
import statistics
import subprocess
import sys
import threading
import time
from datetime import datetime, timedelta, timezone

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, '..', '..'))
DATA = os.environ.get('PALVEX_BENCH_DATA', '/work/benchdata')
DAY_US = 86400 * 1000000


def log(*parts):
    print(time.strftime('%H:%M:%S'), *parts, file=sys.stderr, flush=True)


def iso(us):
    return datetime.fromtimestamp(us / 1e6, tz=timezone.utc).strftime('%Y-%m-%dT%H:%M:%SZ')


def load_text():
    return open('/proc/loadavg').read().split()[:3]


# ---- the cases ---------------------------------------------------------------------------

def cases_for(meta):
    """The summary filters, as (key, query parameters). The windows are placed from the
    store's own end time, so every size asks for the same part of its 90 days."""
    end_day = meta['end_us'] // DAY_US * DAY_US   # UTC midnight of the last day
    day = end_day - 10 * DAY_US
    one_day = (day + (3 * 3600 + 17 * 60 + 42) * 1000000, day + DAY_US + (5 * 3600 + 41 * 60 + 9) * 1000000)
    big, small = meta['biggest_game'], meta['smallest_game']
    return [
        ('all', {}),
        ('biggest', {'game_id': big}),
        ('smallest', {'game_id': small}),
        ('day', {'from': iso(one_day[0]), 'to': iso(one_day[1])}),
        ('90d', {'from': iso(end_day - 89 * DAY_US), 'to': iso(end_day + DAY_US)}),
        ('30d_biggest', {'game_id': big, 'from': iso(end_day - 29 * DAY_US), 'to': iso(end_day + DAY_US)}),
    ]


CASE_KEYS = ('all', 'biggest', 'smallest', 'day', '90d', '30d_biggest')


def query_string(params):
    # The time values only hold digits, '-', ':' and letters: no escaping needed.
    return '&'.join(f'{k}={v}' for k, v in params.items())


def expected_count(db, params):
    """The number of reports a filter selects, counted on the pristine SQLite file (the
    PostgreSQL stores hold the same rows), through the store's own indexes."""
    where, values = [], []
    if 'game_id' in params:
        where.append('game_id = ?')
        values.append(int(params['game_id']))
    for key, op in (('from', '>='), ('to', '<')):
        if key in params:
            t = datetime.strptime(params[key], '%Y-%m-%dT%H:%M:%SZ').replace(tzinfo=timezone.utc)
            where.append(f'received_us {op} ?')
            values.append(int(t.timestamp()) * 1000000)
    sql = 'SELECT count(*) FROM reports' + (' WHERE ' + ' AND '.join(where) if where else '')
    return db.execute(sql, values).fetchone()[0]


def expected_counts(size, meta, cases):
    """Counts per case, computed once per size and kept beside the pristine file."""
    path = os.path.join(DATA, 'sqlite', f'r{size}.expected-counts.json')
    if os.path.exists(path):
        return json.load(open(path))
    db = sqlite3.connect(f'file:{os.path.join(DATA, "sqlite", f"r{size}.db")}?mode=ro', uri=True)
    counts = {name: expected_count(db, params) for name, params in cases}
    db.close()
    if counts['all'] != meta['rows']:
        raise SystemExit(f'r{size}.db holds {counts["all"]} reports, its meta file says {meta["rows"]}')
    with open(path, 'w') as f:
        json.dump(counts, f, indent=1)
    return counts


# ---- HTTP -------------------------------------------------------------------------------

def get(port, path, timeout):
    """(status, body, seconds) of one GET on a new connection."""
    started = time.monotonic()
    conn = http.client.HTTPConnection('127.0.0.1', port, timeout=timeout)
    try:
        conn.request('GET', path)
        response = conn.getresponse()
        body = response.read()
        return response.status, body, time.monotonic() - started
    finally:
        conn.close()


# ---- the server ---------------------------------------------------------------------------

class Server:
    """One palvex-server process: started, watched until its admin port answers
    /healthz 200, stopped."""

    def __init__(self, program, store, stderr_path):
        self.stderr_file = open(stderr_path, 'w')
        self.started = time.monotonic()
        self.proc = subprocess.Popen(
            [program, '--listen', '127.0.0.1:0', '--admin', '127.0.0.1:0', '--store', store],
            stdout=subprocess.PIPE, stderr=self.stderr_file, text=True)
        self.ports = {}
        self.listening_s = {}
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            m = re.match(r'palvex-server: (ingest|admin) listening on 127\.0\.0\.1:(\d+)', line)
            if m:
                self.ports[m.group(1)] = int(m.group(2))
                self.listening_s[m.group(1)] = time.monotonic() - self.started

    def wait_healthy(self, limit_s):
        """Seconds from the start until /healthz answers 200 (the upgrade included)."""
        deadline = self.started + limit_s
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError(f'server exited with {self.proc.returncode} before it was healthy')
            port = self.ports.get('admin')
            if port:
                try:
                    status, _, _ = get(port, '/healthz', 5)
                    if status == 200:
                        return time.monotonic() - self.started
                except OSError:
                    pass
            time.sleep(0.02)
        raise RuntimeError(f'server not healthy within {limit_s} s')

    def rss_kib(self):
        fields = {}
        with open(f'/proc/{self.proc.pid}/status') as f:
            for line in f:
                key, _, value = line.partition(':')
                if key in ('VmRSS', 'VmHWM'):
                    fields[key] = int(value.split()[0])
        return fields

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(10)
        self.stderr_file.close()
        return self.proc.returncode


# ---- stores -----------------------------------------------------------------------------

def pg_uri(db):
    port = os.environ.get('PALVEX_BENCH_PG_PORT', '55432')
    return f'postgresql://palvex@127.0.0.1:{port}/{db}?passfile={DATA}/pg/pgpass'


def psql(sql, db='postgres'):
    return subprocess.run(['psql', pg_uri(db), '-v', 'ON_ERROR_STOP=1', '-qAt', '-c', sql],
                          check=True, capture_output=True, text=True).stdout.strip()


def prepare_store(kind, size, label):
    """A fresh copy of the pristine store: (store address, cleanup function, size function)."""
    if kind == 'sqlite':
        work = os.path.join(DATA, 'run')
        os.makedirs(work, exist_ok=True)
        path = os.path.join(work, f'{label}-{size}.db')
        for suffix in ('', '-wal', '-shm'):
            if os.path.exists(path + suffix):
                os.remove(path + suffix)
        shutil.copyfile(os.path.join(DATA, 'sqlite', f'r{size}.db'), path)

        def cleanup():
            for suffix in ('', '-wal', '-shm'):
                if os.path.exists(path + suffix):
                    os.remove(path + suffix)

        def size_bytes():
            return sum(os.path.getsize(path + s) for s in ('', '-wal') if os.path.exists(path + s))
        return f'sqlite:{path}', cleanup, size_bytes
    # Unquoted, PostgreSQL folds the name to lower case; the URI must name it that way too.
    db = f'run_{label.lower()}_{size}'
    psql(f'DROP DATABASE IF EXISTS {db}')
    # FILE_COPY copies the files and checkpoints once; the default (WAL_LOG) would write
    # the whole database through the WAL, minutes at 50M.
    psql(f'CREATE DATABASE {db} TEMPLATE r{size} STRATEGY FILE_COPY')

    def drop():
        psql(f'DROP DATABASE IF EXISTS {db} WITH (FORCE)')

    def size_db():
        return int(psql(f"SELECT pg_database_size('{db}')"))
    return pg_uri(db), drop, size_db


# ---- measurements -----------------------------------------------------------------------

def time_summaries(port, cases, counts, reps, budget_s, bodies_dir, prefix):
    """Per case: one warm-up, then `reps` timed requests, fewer when the case has used
    its time budget (marked 'capped'). The warm-up's answer is kept and its total checked
    against the count from the pristine file."""
    out = []
    for name, params in cases:
        path = '/api/summary' + ('?' + query_string(params) if params else '')
        case_start = time.monotonic()
        status, body, warm = get(port, path, budget_s + 600)
        entry = {'case': name, 'path': path, 'status': status, 'warmup_s': warm, 'times_s': []}
        if status == 200:
            summary = json.loads(body)
            entry['total'] = summary.get('total')
            entry['expected_total'] = counts[name]
            entry['total_ok'] = summary.get('total') == counts[name]
            entry['sha256'] = hashlib.sha256(body).hexdigest()
            with open(os.path.join(bodies_dir, f'{prefix}-summary-{name}.json'), 'wb') as f:
                f.write(body)
        else:
            entry['body'] = body[:300].decode('utf-8', 'replace')
        while len(entry['times_s']) < reps:
            if entry['times_s'] and time.monotonic() - case_start > budget_s:
                break
            status, _, seconds = get(port, path, budget_s + 600)
            if status != 200:
                entry['failed_status'] = status
                break
            entry['times_s'].append(seconds)
        entry['capped'] = len(entry['times_s']) < reps
        entry['median_s'] = statistics.median(entry['times_s']) if entry['times_s'] else None
        log(f'  summary {name}: median {entry["median_s"]} s over {len(entry["times_s"])} '
            f'(warm-up {warm:.3f} s, total {entry.get("total")} want {counts[name]})')
        out.append(entry)
    return out


def time_dashboard(port, runs, timeout_s):
    script = os.path.join(HERE, 'dashboard.mjs')
    web = os.environ.get('PALVEX_BENCH_WEB', os.path.join(ROOT, 'server', 'admin', 'web'))
    try:
        result = subprocess.run(
            ['node', script, '--url', f'http://127.0.0.1:{port}/', '--runs', str(runs), '--web', web,
             '--timeout-ms', str(int(timeout_s * 1000))],
            capture_output=True, text=True, timeout=runs * (timeout_s + 60))
    except subprocess.TimeoutExpired:
        return {'error': 'dashboard script timed out', 'runs': []}
    if result.returncode != 0:
        return {'error': result.stderr.strip()[-500:], 'runs': []}
    data = json.loads(result.stdout.strip().splitlines()[-1])
    drawn = [r['ms'] for r in data['runs'] if r['ms'] is not None and r['state'] == 'ready']
    data['median_ms'] = statistics.median(drawn) if len(drawn) == len(data['runs']) else None
    # The page's own time to first summary (null on a page that does not expose it).
    own = [r.get('drawnMs') for r in data['runs'] if r['state'] == 'ready']
    data['median_drawn_ms'] = (statistics.median(own) if len(own) == len(data['runs'])
                               and None not in own else None)
    log(f'  dashboard: {[(r["ms"], r.get("drawnMs"), r["state"]) for r in data["runs"]]}')
    return data


def time_export(port, params, cap_s):
    """Bytes per second of a CSV export read to the end by curl, or of what arrived
    within cap_s (then marked capped)."""
    url = f'http://127.0.0.1:{port}/api/reports?' + query_string(dict(params, format='csv'))
    result = subprocess.run(
        ['curl', '-s', '-o', '/dev/null', '--max-time', str(cap_s),
         '-w', '%{http_code} %{size_download} %{time_total}', url],
        capture_output=True, text=True, timeout=cap_s + 30)
    code, size, total = result.stdout.split()
    size, total = int(size), float(total)
    entry = {'url': url, 'status': int(code), 'bytes': size, 'seconds': total,
             'capped': result.returncode == 28, 'curl_exit': result.returncode,
             'mb_per_s': size / total / 1e6 if total > 0 else None}
    log(f'  export {params or "all"}: {size / 1e6:.1f} MB in {total:.1f} s '
        f'= {entry["mb_per_s"]:.1f} MB/s{" (capped)" if entry["capped"] else ""}')
    return entry


def health_under_load(port, summary_path, workers, duration_s, request_timeout_s):
    """/healthz latency (every 100 ms) while `workers` threads each request
    summary_path in a loop for duration_s."""
    stop = threading.Event()
    done = []
    lock = threading.Lock()

    def worker():
        while not stop.is_set():
            try:
                status, _, seconds = get(port, summary_path, request_timeout_s)
                with lock:
                    done.append((status, seconds))
            except OSError:
                with lock:
                    done.append((None, None))

    threads = [threading.Thread(target=worker, daemon=True) for _ in range(workers)]
    for t in threads:
        t.start()
    time.sleep(0.5)  # every worker has a request in flight
    latencies, failures = [], 0
    end = time.monotonic() + duration_s
    while time.monotonic() < end:
        try:
            status, _, seconds = get(port, '/healthz', request_timeout_s)
            if status == 200:
                latencies.append(seconds)
            else:
                failures += 1
        except OSError:
            failures += 1
        time.sleep(0.1)
    stop.set()
    # A slow server finishes the summaries in flight; bounded wait, then the server is
    # stopped anyway (the threads are daemons).
    for t in threads:
        t.join(request_timeout_s)
    entry = {'workers': workers, 'duration_s': duration_s, 'healthz_count': len(latencies),
             'healthz_failures': failures,
             'healthz_median_s': statistics.median(latencies) if latencies else None,
             'healthz_max_s': max(latencies) if latencies else None,
             'summaries_done': len(done),
             'summary_median_s': statistics.median([s for st, s in done if st == 200] or [0]) or None}
    log(f'  healthz under {workers} summaries: median {entry["healthz_median_s"]} max {entry["healthz_max_s"]} '
        f'({len(latencies)} probes, {failures} failed, {len(done)} summaries done)')
    return entry


def run_one(args, kind, size):
    meta = json.load(open(os.path.join(DATA, 'sqlite', f'r{size}.json')))
    cases = cases_for(meta)
    counts = expected_counts(size, meta, cases)
    timed_cases = [c for c in cases if c[0] in args.cases]
    out_dir = os.path.join(DATA, 'results', args.label)
    os.makedirs(out_dir, exist_ok=True)
    prefix = f'{kind}-{size}'
    result = {'label': args.label, 'server': os.path.abspath(args.server), 'store': kind, 'size': size,
              'rows': meta['rows'], 'cores': os.cpu_count(), 'started': time.strftime('%Y-%m-%d %H:%M:%S'),
              'skip': sorted(args.skip), 'cases': args.cases}

    log(f'{args.label} {kind} {size}: copying the pristine store')
    store, cleanup, store_size = prepare_store(kind, size, args.label)
    result['store_bytes_before'] = store_size()
    result['load_before'] = load_text()
    server = Server(args.server, store, os.path.join(out_dir, f'{prefix}-stderr.log'))
    try:
        result['healthy_s'] = server.wait_healthy(args.upgrade_limit_s)
        result['listening_s'] = dict(server.listening_s)
        result['upgrade_s_per_million'] = result['healthy_s'] / (meta['rows'] / 1e6)
        log(f'  healthy after {result["healthy_s"]:.2f} s (listening lines at {server.listening_s})')
        port = server.ports['admin']

        if 'summary' not in args.skip:
            result['summaries'] = time_summaries(port, timed_cases, counts, args.reps, args.summary_budget_s,
                                                 out_dir, prefix)
        result['rss_kib_after_summaries'] = server.rss_kib()
        if 'dashboard' not in args.skip:
            result['dashboard'] = time_dashboard(port, args.dashboard_runs, args.dashboard_timeout_s)
        if 'export' not in args.skip:
            filters = dict(cases)
            result['exports'] = {name: time_export(port, filters[name], args.export_cap_s)
                                 for name in ('all', 'biggest', 'day')}
        if 'health' not in args.skip:
            result['health'] = health_under_load(port, '/api/summary', 8, args.health_duration_s,
                                                 args.health_request_timeout_s)
        result['rss_kib_end'] = server.rss_kib()
    except (RuntimeError, OSError, ValueError, KeyError, subprocess.SubprocessError) as error:
        # Recorded and reported; the next store and size still run.
        result['error'] = f'{type(error).__name__}: {error}'
        log(f'  FAILED: {result["error"]}')
    finally:
        result['exit_code'] = server.stop()
        with open(os.path.join(out_dir, f'{prefix}-stderr.log'), errors='replace') as f:
            result['stderr_tail'] = f.read().splitlines()[-8:]
        result['load_after'] = load_text()
        try:
            result['store_bytes_after'] = store_size()
        except Exception as error:  # noqa: BLE001 - a size is only informative
            result['store_bytes_after'] = f'unknown: {error}'
        if not args.keep_copy:
            cleanup()
        with open(os.path.join(out_dir, f'{prefix}.json'), 'w') as f:
            json.dump(result, f, indent=1)
    log(f'  done: load {result["load_before"]} -> {result["load_after"]}, exit {result["exit_code"]}')
    return result


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument('--server', default=os.path.join(ROOT, 'build', 'server', 'server', 'palvex-server'))
    parser.add_argument('--label', required=True,
                        help='names the results folder and the PostgreSQL copies, e.g. old or new '
                             '(letters, digits, _)')
    parser.add_argument('--stores', default='sqlite,pg')
    parser.add_argument('--sizes', default='1m,10m,50m')
    parser.add_argument('--reps', type=int, default=5, help='timed summaries per case, after one warm-up')
    parser.add_argument('--summary-budget-s', type=float, default=120,
                        help='stop timing a case after this long (at least one timed run)')
    parser.add_argument('--dashboard-runs', type=int, default=3)
    parser.add_argument('--dashboard-timeout-s', type=float, default=120)
    parser.add_argument('--export-cap-s', type=int, default=60)
    parser.add_argument('--health-duration-s', type=float, default=10)
    parser.add_argument('--health-request-timeout-s', type=float, default=600)
    parser.add_argument('--upgrade-limit-s', type=float, default=7200)
    parser.add_argument('--skip', default='', help='comma list of summary,dashboard,export,health')
    parser.add_argument('--cases', default=','.join(CASE_KEYS),
                        help='summary cases to time (default all): ' + ','.join(CASE_KEYS))
    parser.add_argument('--keep-copy', action='store_true', help='leave the store copy in place')
    args = parser.parse_args()
    # The label names a results folder and a PostgreSQL database (run_<label>_<size>).
    if not re.fullmatch(r'[A-Za-z0-9_]+', args.label):
        raise SystemExit(f'--label {args.label!r}: letters, digits and _ only (it becomes a database name)')
    args.skip = set(filter(None, args.skip.split(',')))
    args.cases = [c for c in args.cases.split(',') if c]
    if set(args.cases) - set(CASE_KEYS):
        raise SystemExit(f'unknown cases {set(args.cases) - set(CASE_KEYS)}')
    if not os.access(args.server, os.X_OK):
        raise SystemExit(f'no server program at {args.server}')
    for kind in args.stores.split(','):
        if kind not in ('sqlite', 'pg'):
            raise SystemExit(f'unknown store kind {kind}')
        for size in args.sizes.split(','):
            run_one(args, kind, size)


if __name__ == '__main__':
    main()
