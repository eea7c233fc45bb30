#!/usr/bin/env python3
"""Summary timings of two programs side by side on the same stores, round by round. Uses run.py's
pieces. Stores are prepared once (upgraded copies kept) and reused.

  side_by_side.py prepare KIND SIZE PROGRAM     copy pristine -> flat_<size> and let PROGRAM upgrade it
  side_by_side.py time KIND SIZE PROGRAM LABEL [ROUNDS]   time the summary cases on the kept copy
"""
import json, os, sys, time, statistics
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run as R

DATA = R.DATA
OUT = os.path.join(DATA, 'flat')


def store_of(kind, size, make):
    if kind == 'sqlite':
        path = os.path.join(DATA, 'run', f"{os.environ.get('STORE', 'flat')}-{size}.db")
        if make:
            os.makedirs(os.path.dirname(path), exist_ok=True)
            for s in ('', '-wal', '-shm'):
                if os.path.exists(path + s):
                    os.remove(path + s)
            import shutil
            src = os.environ.get('FROM')
            shutil.copyfile(os.path.join(DATA, 'run', f'{src}-{size}.db') if src else os.path.join(DATA, 'sqlite', f'r{size}.db'), path)
        return 'sqlite:' + path
    db = f"{os.environ.get('STORE', 'flat')}_{size}"
    if make:
        R.psql(f'DROP DATABASE IF EXISTS {db} WITH (FORCE)')
        src = os.environ.get('FROM')
        R.psql(f'CREATE DATABASE {db} TEMPLATE {src + "_" + size if src else "r" + size} STRATEGY FILE_COPY')
    return R.pg_uri(db)


def main():
    cmd, kind, size, program = sys.argv[1:5]
    meta = json.load(open(os.path.join(DATA, 'sqlite', f'r{size}.json')))
    cases = R.cases_for(meta)
    if os.environ.get('CASES'):
        cases = [c for c in cases if c[0] in os.environ['CASES'].split(',')]
    counts = R.expected_counts(size, meta, R.cases_for(meta))
    store = store_of(kind, size, cmd == 'prepare')
    label = sys.argv[5] if len(sys.argv) > 5 else 'prep'
    server = R.Server(program, store, os.path.join(OUT, f'{kind}-{size}-{label}-stderr.log'))
    try:
        healthy = server.wait_healthy(3600)
        R.log(f'{kind} {size} {label}: healthy after {healthy:.1f} s')
        if cmd == 'time':
            rounds = int(sys.argv[6]) if len(sys.argv) > 6 else 1
            res = {'label': label, 'kind': kind, 'size': size, 'program': program, 'healthy_s': healthy,
                   'load_before': R.load_text(), 'started': time.strftime('%H:%M:%S'), 'cores': os.cpu_count()}
            bodies = os.path.join(OUT, 'bodies')
            os.makedirs(bodies, exist_ok=True)
            allt = {}
            for r in range(rounds):
                for e in R.time_summaries(server.ports['admin'], cases, counts, int(os.environ.get('REPS', '7')), 60, bodies, f'{kind}-{size}-{label}'):
                    allt.setdefault(e['case'], []).extend(e['times_s'])
                    if not e.get('total_ok'):
                        R.log('TOTAL MISMATCH', e)
            res['times'] = allt
            res['median_ms'] = {k: statistics.median(v) * 1000 for k, v in allt.items()}
            res['load_after'] = R.load_text()
            with open(os.path.join(OUT, f'{kind}-{size}-{label}.json'), 'w') as f:
                json.dump(res, f, indent=1)
            print(json.dumps({'label': label, 'kind': kind, 'size': size, 'median_ms': res['median_ms'],
                              'load': res['load_before']}))
    finally:
        print('exit', server.stop(), file=sys.stderr)


if __name__ == '__main__':
    main()
