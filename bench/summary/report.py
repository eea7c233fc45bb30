#!/usr/bin/env python3
"""Writes bench/RESULTS-summary.md from the runs of bench/summary/run.py.

    bench/summary/report.py [--new new] [--earlier LABEL] [--old old]
                            [--out bench/RESULTS-summary.md] [--notes FILE]

--new, --earlier and --old name result folders under $PALVEX_BENCH_DATA/results. Goals
are judged on the --new runs; where a store and size has no --new run, the --earlier
label's run of it is shown instead, marked as such in its column and in every verdict
that uses it (e.g. a re-run of a changed server over the sizes time allowed). The --old
runs (today's release) stand beside them. --notes adds a hand-written section (what the
figures mean, anything seen while running) at the end.
"""
import argparse
import json
import os
import platform
import statistics
import subprocess
from datetime import datetime, timezone

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, '..', '..'))
DATA = os.environ.get('PALVEX_BENCH_DATA', '/work/benchdata')
SIZES = ('1m', '10m', '50m')
STORES = (('sqlite', 'SQLite'), ('pg', 'PostgreSQL'))
CASES = (
    ('all', 'no filter'),
    ('biggest', 'biggest game (30 %)'),
    ('smallest', 'smallest game (0.3 %)'),
    ('day', '1 day, unaligned edges (26.4 h)'),
    ('90d', '90 days, whole days'),
    ('30d_biggest', '30 days of the biggest game'),
)
STORE_TITLES = dict(STORES)
EXPORTS = (('all', 'full'), ('biggest', 'biggest game'), ('day', '1 day'))
SUMMARY_GOAL_S = 0.100
DASHBOARD_GOAL_MS = 1000
HEALTH_GOAL_S = 0.050


def load(label, earlier=None):
    """{(store, size): run} of one label; with `earlier`, that label's runs fill the
    store/size pairs the first one lacks. Every run carries its label in '_label'."""
    runs = {}
    for source in (label, earlier):
        if not source:
            continue
        folder = os.path.join(DATA, 'results', source)
        for kind, _ in STORES:
            for size in SIZES:
                path = os.path.join(folder, f'{kind}-{size}.json')
                if (kind, size) not in runs and os.path.exists(path):
                    runs[(kind, size)] = dict(json.load(open(path)), _label=source)
    return runs


def from_earlier(runs, label):
    """' (earlier `X` run)' when any of the runs is not the current label's, else ''."""
    others = sorted({r['_label'] for r in runs if r and r.get('_label') != label})
    return ''.join(f' (earlier `{o}` run)' for o in others)


def seconds(s):
    if s is None:
        return '–'
    if s < 1:
        return f'{s * 1000:.1f} ms' if s < 0.1 else f'{s * 1000:.0f} ms'
    return f'{s:.1f} s' if s < 100 else f'{s:.0f} s'


def summary_of(run, key):
    for entry in run.get('summaries', []):
        if entry['case'] == key:
            return entry
    return None


def summary_cell(run, key):
    entry = summary_of(run, key) if run else None
    if not entry:
        return '–'
    if entry.get('median_s') is None:
        return f'failed ({entry.get("status")})'
    text = seconds(entry['median_s'])
    if entry['capped']:
        text += f' (n={len(entry["times_s"])}, capped)'
    if not entry.get('total_ok', False):
        text += ' **wrong total**'
    return text


def export_cell(run, key):
    entry = (run or {}).get('exports', {}).get(key)
    if not entry:
        return '–'
    if entry['status'] != 200:
        return f'HTTP {entry["status"]}'
    text = f'{entry["mb_per_s"]:.1f} MB/s'
    if entry['capped']:
        text += f' (capped at {entry["seconds"]:.0f} s, {entry["bytes"] / 1e6:.0f} MB)'
    else:
        text += f' ({entry["bytes"] / 1e6:.0f} MB)'
    return text


def millis(ms):
    return f'{ms / 1000:.2f} s' if ms >= 1000 else f'{ms:.0f} ms'


def drawn_ms(d):
    """Median of the page's own drawnMs over the runs, or None where a run did not draw
    or the page does not expose it (the release's dashboard). Computed from the runs, so
    results written before run.py stored it are read the same way."""
    runs = (d or {}).get('runs', [])
    own = [r.get('drawnMs') for r in runs if r.get('state') == 'ready']
    if not runs or len(own) != len(runs) or None in own:
        return None
    return statistics.median(own)


def dashboard_cell(run):
    """The driver's wall time: from page.goto until it saw generation >= 1."""
    d = (run or {}).get('dashboard')
    if not d:
        return '–'
    if d.get('median_ms') is None:
        states = ', '.join(f'{r["state"]}' for r in d.get('runs', [])) or d.get('error', '?')
        return f'not drawn ({states})'
    return millis(d['median_ms'])


def dashboard_own_cell(run):
    """The page's own time to its first summary (window.palvexDashboard.drawnMs)."""
    d = (run or {}).get('dashboard')
    if not d:
        return '–'
    own = drawn_ms(d)
    if own is None:
        return 'not exposed' if d.get('median_ms') is not None else 'not drawn'
    return millis(own)


def health_cell(run):
    h = (run or {}).get('health')
    if not h:
        return '–'
    if h['healthz_median_s'] is None:
        return f'no answer ({h["healthz_failures"]} failed)'
    return (f'{seconds(h["healthz_median_s"])} / {seconds(h["healthz_max_s"])} '
            f'({h["healthz_count"]} answered in {h["duration_s"]:.0f} s, {h["summaries_done"]} summaries done)')


def mb(n):
    return f'{n / 1e6:.0f} MB' if isinstance(n, int) else '?'


def table(lines, store, new, old, new_label, old_label):
    """One store: a column per run, a row per measurement."""
    columns = []
    for s in SIZES:
        run = new.get((store, s))
        label = run['_label'] if run else new_label
        mark = '' if label == new_label else ' (earlier run)'
        columns.append((f'{label} {s.upper()}{mark}', run))
    columns += [(f'{old_label} {s.upper()}', old.get((store, s))) for s in SIZES if old.get((store, s))]
    w = lines.append
    w('| | ' + ' | '.join(name for name, _ in columns) + ' |')
    w('|---|' + '---:|' * len(columns))

    def row(title, cell):
        w(f'| {title} | ' + ' | '.join(cell(run) if run else '–' for _, run in columns) + ' |')

    row('start until /healthz 200 (upgrade)', lambda r: seconds(r.get('healthy_s')))
    row('… per million reports', lambda r: seconds(r.get('upgrade_s_per_million')))
    for key, title in CASES:
        row(f'summary: {title}', lambda r, k=key: summary_cell(r, k))
    row('dashboard drawn, page\'s own time (`drawnMs`, median of 3)', dashboard_own_cell)
    row('dashboard drawn, driver\'s wall time (median of 3)', dashboard_cell)
    for key, title in EXPORTS:
        row(f'CSV export: {title}', lambda r, k=key: export_cell(r, k))
    row('/healthz median / max, 8 summaries running', health_cell)
    row('server RSS after the summaries',
        lambda r: f'{r["rss_kib_after_summaries"]["VmRSS"] / 1024:.0f} MB' if r.get('rss_kib_after_summaries') else '–')
    row('store size before → after', lambda r: f'{mb(r.get("store_bytes_before"))} → {mb(r.get("store_bytes_after"))}')
    row('load average before → after', lambda r: f'{"/".join(r["load_before"])} → {"/".join(r["load_after"])}')
    row('run started', lambda r: r.get('started', '?'))
    if any(run and run.get('error') for _, run in columns):
        row('**run failed**', lambda r: r.get('error', '').replace('|', '/')[:200] or '–')


def goals(new, label):
    """(goal, SQLite verdict, PostgreSQL verdict) rows, judged on the new server; a verdict
    that rests on a run of an earlier label says so."""
    rows = []

    def per_store(judge, reads_1m=False):
        out = []
        for kind, _ in STORES:
            r50, r1 = new.get((kind, '50m')), new.get((kind, '1m'))
            if reads_1m and r50 and r1 and r1['_label'] != r50['_label']:
                # A 50M run against the 1M run of another program would measure the change
                # between the programs, not the growth: take the same program's 1M run.
                r1 = load(r50['_label']).get((kind, '1m'))
            verdict = judge(r50, r1)
            if verdict != 'not measured':
                verdict += from_earlier([r50, r1] if reads_1m else [r50], label)
            out.append(verdict)
        return out

    for key, title in CASES:
        def judge(r50, r1, k=key):
            e50, e1 = (summary_of(r50, k) if r50 else None), (summary_of(r1, k) if r1 else None)
            if not e50 or e50.get('median_s') is None or not e1 or e1.get('median_s') is None:
                return 'not measured'
            m50, m1 = e50['median_s'], e1['median_s']
            ok = m50 <= SUMMARY_GOAL_S and m50 <= 2 * m1 and e50.get('total_ok')
            return (f'{"met" if ok else "**missed**"}: {seconds(m50)} at 50M, '
                    f'{m50 / m1:.2f}× its 1M time ({seconds(m1)})' + ('' if e50.get('total_ok') else ', wrong total'))
        # The 2× rule reads the 1M run too; the other goals only the 50M one.
        rows.append((f'summary "{title}" ≤ 100 ms median at 50M and ≤ 2× its 1M time',
                     *per_store(judge, reads_1m=True)))

    def dash(r50, _):
        # Judged on the page's own time to its first summary (drawnMs, the browser's clock
        # from navigation start): the driver's wall time adds its own round trips to a
        # browser on a loaded machine. Where the page does not expose drawnMs, the wall
        # time is all there is and is judged instead, saying so.
        d = (r50 or {}).get('dashboard')
        if not d:
            return 'not measured'
        if d.get('median_ms') is None:
            return '**missed**: not drawn'
        own = drawn_ms(d)
        wall = f'driver\'s wall time {d["median_ms"]:.0f} ms'
        if own is None:
            return (f'{"met" if d["median_ms"] <= DASHBOARD_GOAL_MS else "**missed**"}: {wall} '
                    '(page\'s own time not exposed)')
        return f'{"met" if own <= DASHBOARD_GOAL_MS else "**missed**"}: page\'s own {own:.0f} ms ({wall})'
    rows.append(('dashboard drawn ≤ 1 s at 50M (page\'s own time)', *per_store(dash)))

    for key, title in EXPORTS[1:]:
        def export(r50, _, k=key):
            e = (r50 or {}).get('exports', {})
            if k not in e or 'all' not in e or not e['all'].get('mb_per_s') or e[k].get('mb_per_s') is None:
                return 'not measured'
            ratio = e[k]['mb_per_s'] / e['all']['mb_per_s']
            return f'{"met" if ratio >= 0.5 else "**missed**"}: {ratio:.2f}× the full export at 50M'
        rows.append((f'CSV export filtered by {title} ≥ 0.5× the full export\'s MB/s', *per_store(export)))

    def health(r50, _):
        h = (r50 or {}).get('health')
        if not h or h['healthz_median_s'] is None:
            return 'not measured' if not h else '**missed**: no answer'
        verdict = 'met' if h['healthz_max_s'] <= HEALTH_GOAL_S else (
            '**missed** (max)' if h['healthz_median_s'] <= HEALTH_GOAL_S else '**missed**')
        return f'{verdict}: median {seconds(h["healthz_median_s"])}, max {seconds(h["healthz_max_s"])} at 50M'
    rows.append(('/healthz ≤ 50 ms while 8 summaries run', *per_store(health)))

    def upgrade(r50, _):
        if not r50 or r50.get('healthy_s') is None:
            return 'not measured'
        return f'{seconds(r50["upgrade_s_per_million"])} per million ({seconds(r50["healthy_s"])} at 50M)'
    rows.append(('upgrade time per million reports (no limit set; reported)', *per_store(upgrade)))
    return rows


def ingest_rates(path, old_label, new_label):
    """{(store title, mode): (old rates, new rates)} from the "Side by side" tables of
    bench/RESULTS-server.md (the one bench/server/run.sh writes when given two programs,
    and any earlier run's table kept beside it): the rounds of every table, together. Each
    cell reads "MEDIAN (RATIO×) [round, round, …]"."""
    if not os.path.exists(path):
        return {}
    rates, columns = {}, None
    for line in open(path):
        cells = [c.strip() for c in line.strip().strip('|').split('|')]
        if line.startswith('| store | mode |'):
            columns = cells[2:]
            continue
        if columns is None or not line.startswith('|') or line.startswith('|---'):
            continue
        if old_label not in columns or new_label not in columns or len(cells) != len(columns) + 2:
            continue
        rounds = {}
        for label, cell in zip(columns, cells[2:]):
            inside = cell.partition('[')[2].partition(']')[0]
            rounds[label] = [float(v) for v in inside.split(',') if v.strip()]
        both = rates.setdefault((cells[0], cells[1]), ([], []))
        both[0].extend(rounds[old_label])
        both[1].extend(rounds[new_label])
    return rates


# Two runs of one program differ by up to ~20 % on this machine (bench/RESULTS-server.md):
# a new median further below the old one than that is lower beyond noise.
INGEST_NOISE = 0.20


def ingest_goal(rates, store_title):
    """Per connection mode: missed when the new program's median rate is more than the
    noise below the old one's, or every round of the new one is below every round of the
    old one."""
    parts, missed = [], False
    for (store, mode), (old, new) in sorted(rates.items()):
        if store != store_title or not old or not new:
            continue
        ratio = statistics.median(new) / statistics.median(old)
        below = max(new) < min(old)
        lower = ratio < 1 - INGEST_NOISE or below
        missed = missed or lower
        how = ('every round below the old ones' if below else 'beyond the ~20 % noise' if lower
               else 'within noise' if ratio < 1 else 'not lower')
        parts.append(f'{mode} {ratio:.2f}× over {len(new)} rounds ({how})')
    if not parts:
        return 'not measured'
    return f'{"**missed**" if missed else "met"}: ' + '; '.join(parts)


# Keys the new server adds to a summary (server/README.md): compared for presence only.
NEW_SUMMARY_KEYS = ('distinct_machines_estimated', 'games_cut', 'other_games', 'outcome_cut', 'raw_kept_since')


def compare_over_time(new, old):
    """The new server keeps a series for the 10 games with most reports and sums the others
    into one with game_id null; the old one has a series per game. Equal when every named
    series equals the old one and the null one equals the sum of the old series left out."""
    old_series = {s['game_id']: {p['t']: p['count'] for p in s['points']} for s in old}
    named = [s for s in new if s['game_id'] is not None]
    others = [s for s in new if s['game_id'] is None]
    problems = [f'game {s["game_id"]}' for s in named
                if {p['t']: p['count'] for p in s['points']} != old_series.get(s['game_id'])]
    left_out = set(old_series) - {s['game_id'] for s in named}
    summed = {}
    for game in left_out:
        for t, count in old_series[game].items():
            summed[t] = summed.get(t, 0) + count
    if others:
        mine = {p['t']: p['count'] for p in others[0]['points']}
        # A bucket where the left-out games have no report may be absent or 0.
        if {t: c for t, c in mine.items() if c} != {t: c for t, c in summed.items() if c}:
            problems.append('the other games\' series')
    elif left_out:
        problems.append(f'{len(left_out)} games missing')
    how = f'{len(named)} game{"s" if len(named) != 1 else ""}' + (f' + the other {len(left_out)} summed' if others else '')
    return how, problems


def compare_answers(runs, label, old_label):
    """Summary bodies of the two servers on the same store, key by key: exact figures must
    be equal; distinct_machines is an estimate on the new server (its difference shown);
    over_time is cut to 10 games plus the others summed; new keys are only listed."""
    lines = []
    folder_old = os.path.join(DATA, 'results', old_label)
    for kind, kind_title in STORES:
        for size in SIZES:
            if (kind, size) not in runs:
                continue
            # The answers of the run shown for this store and size (an earlier label's, where
            # the current one has none).
            folder_new = os.path.join(DATA, 'results', runs[(kind, size)]['_label'])
            for key, title in CASES:
                name = f'{kind}-{size}-summary-{key}.json'
                a, b = os.path.join(folder_new, name), os.path.join(folder_old, name)
                if not (os.path.exists(a) and os.path.exists(b)):
                    continue
                new, old = json.load(open(a)), json.load(open(b))
                same, differ, notes = [], [], []
                for k in sorted((set(new) | set(old)) - set(NEW_SUMMARY_KEYS)):
                    if k == 'distinct_machines' and isinstance(old.get(k), int) and old[k]:
                        # The old server counts exactly; the new one promises about 1 % when it estimates.
                        off = (new.get(k, 0) - old[k]) / old[k] * 100
                        estimated = new.get('distinct_machines_estimated')
                        text = f'`distinct_machines` {new.get(k)} vs {old[k]} ({off:+.2f} %{", estimated" if estimated else ""})'
                        if (abs(off) > 1.5) if estimated else off != 0:
                            differ.append(text)
                        else:
                            notes.append(text)
                    elif k == 'over_time' and isinstance(new.get(k), list) and isinstance(old.get(k), list):
                        how, problems = compare_over_time(new[k], old[k])
                        (differ if problems else same).append(
                            f'`over_time` ({how}' + (f': {", ".join(problems)} differ)' if problems else ')'))
                    elif new.get(k) == old.get(k):
                        same.append(f'`{k}`')
                    else:
                        differ.append(f'`{k}`')
                verdict = ('**differ in ' + ', '.join(differ) + '**; ') if differ else ''
                verdict += 'equal: ' + ', '.join(same)
                if notes:
                    verdict += '; ' + '; '.join(notes)
                lines.append(f'| {kind_title} | {size.upper()}{from_earlier([runs[(kind, size)]], label)} '
                             f'| {title} | {verdict} |')
    return lines


def pg_settings():
    port = os.environ.get('PALVEX_BENCH_PG_PORT', '55432')
    uri = f'postgresql://palvex@127.0.0.1:{port}/postgres?passfile={DATA}/pg/pgpass'
    try:
        out = subprocess.run(['psql', uri, '-qAt', '-c',
                              "SELECT name || ' = ' || current_setting(name) FROM pg_settings "
                              "WHERE source = 'configuration file' AND name IN ('shared_buffers', "
                              "'effective_cache_size', 'work_mem', 'maintenance_work_mem', 'max_wal_size', "
                              "'random_page_cost', 'effective_io_concurrency') ORDER BY name"],
                             capture_output=True, text=True, timeout=10).stdout.split('\n')
        version = subprocess.run(['psql', uri, '-qAt', '-c', 'SHOW server_version'], capture_output=True,
                                 text=True, timeout=10).stdout.strip()
        return version, [line for line in out if line]
    except (OSError, subprocess.SubprocessError):
        return '?', []


def cpu_model():
    with open('/proc/cpuinfo') as f:
        for line in f:
            if line.startswith('model name'):
                return line.split(':', 1)[1].strip()
    return platform.machine()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument('--new', default='new')
    parser.add_argument('--earlier', help='a label whose runs fill the store/size pairs --new lacks')
    parser.add_argument('--old', default='old')
    parser.add_argument('--ingest-new', default='new',
                        help='column of the new program in bench/RESULTS-server.md\'s side-by-side tables')
    parser.add_argument('--out', default=os.path.join(ROOT, 'bench', 'RESULTS-summary.md'))
    parser.add_argument('--notes', help='a Markdown file added as the last section')
    parser.add_argument('--server-results', default=os.path.join(ROOT, 'bench', 'RESULTS-server.md'),
                        help='the ingest results of bench/server/run.sh with the --old and --new programs')
    args = parser.parse_args()
    new, old = load(args.new, args.earlier), load(args.old)
    meta = {s: json.load(open(os.path.join(DATA, 'sqlite', f'r{s}.json')))
            for s in SIZES if os.path.exists(os.path.join(DATA, 'sqlite', f'r{s}.json'))}
    any_run = next(iter(new.values()), None) or next(iter(old.values()), None) or {}
    version, settings = pg_settings()

    lines = []
    w = lines.append
    w('# Dashboard and admin API at 1M, 10M and 50M reports')
    w('')
    w(f'Written by `bench/summary/report.py` on {datetime.now(timezone.utc).strftime("%Y-%m-%d %H:%M UTC")} '
      'from the runs of `bench/summary/run.py` (how to run them: `bench/README.md`).')
    w('')
    for label in dict.fromkeys(r['_label'] for r in sorted(new.values(), key=lambda r: r['_label'] != args.new)):
        servers = sorted({r['server'] for r in new.values() if r['_label'] == label})
        shown = [f'{STORE_TITLES[k]} {s.upper()}' for (k, s), r in new.items() if r['_label'] == label]
        role = ('the current figures' if label == args.new else
                'an earlier run of the new server before its latest changes, shown only where '
                f'`{args.new}` was not re-run')
        w(f'- **{label}**: {", ".join(f"`{s}`" for s in servers)} ({role}: {", ".join(shown)}).')
    if not new:
        w(f'- **{args.new}**: not run yet.')
    old_servers = sorted({r['server'] for r in old.values()})
    w(f'- **{args.old}**: {", ".join(f"`{s}`" for s in old_servers) or "not run"} '
      '(today\'s release, commit d239e48, built in its own worktree).')
    w(f'- Machine: {any_run.get("cores", os.cpu_count())} cores ({cpu_model()}), '
      'shared with other engineers\' builds and tests: each run\'s load average is in its column. '
      'Judge ratios and orders of magnitude; absolute times move between runs.')
    w(f'- PostgreSQL {version}, one cluster for all runs, defaults except: '
      + (', '.join(f'`{s}`' for s in settings) or '?') + ' (same for old and new).')
    if meta:
        m = meta.get('50m') or next(iter(meta.values()))
        w(f'- Data (`gen_reports`, seed {m["seed"]}): 90 days ending {datetime.fromtimestamp(m["end_us"] / 1e6, timezone.utc):%Y-%m-%d %H:%M} UTC, '
          'daily and weekly cycle, rows in time order; 20 games (biggest '
          f'{m["biggest_game"]}, ~30 %; smallest {m["smallest_game"]}, ~0.3 %), 5 operation types, '
          '~7.7 % failures over 200 error codes (Zipf-like), a pool of 2M machines with skewed activity '
          '(~0.74M distinct at 1M reports, ~1.96M at 10M), 1 % without machine id.')
    w('- Each run copies the pristine store (SQLite: the file; PostgreSQL: `CREATE DATABASE … TEMPLATE '
      'rNm STRATEGY FILE_COPY`), so the new server upgrades a store as the release left it. The copy was '
      'just written: the OS page cache is warm, PostgreSQL\'s shared buffers are not.')
    # Repetitions per case, as each label's runs had them (run.py --reps).
    reps = sorted({len(e['times_s']) for r in list(new.values()) + list(old.values())
                   for e in r.get('summaries', []) if not e.get('capped')})
    w(f'- Summaries: median of {" or ".join(map(str, reps)) or "?"} after one warm-up (fewer where a case hit its time budget: *capped*, with '
      'n); every answer\'s `total` checked against a count on the pristine file. Dashboard: headless '
      'Chromium, new empty profile per run; two times per run: the page\'s own '
      '(`window.palvexDashboard.drawnMs`, when it first drew a summary, by the browser\'s clock since '
      'navigation start; the goal is judged on it) and the driver\'s wall time from asking for `/` until '
      'it sees `palvexDashboard.generation ≥ 1` (kept for comparison with earlier runs and the release, '
      'whose page does not expose `drawnMs`; it adds the driver\'s round trips to the browser). '
      'Exports: curl to /dev/null, capped at 60 s (MB/s of what arrived). /healthz: one probe every '
      '100 ms for 10 s while 8 threads each request `/api/summary` (no filter) in a loop.')
    w('')
    w(f'## Goals ({args.new} server)')
    w('')
    w('| goal | SQLite | PostgreSQL |')
    w('|---|---|---|')
    for goal, sqlite_verdict, pg_verdict in goals(new, args.new):
        w(f'| {goal} | {sqlite_verdict} | {pg_verdict} |')
    rates = ingest_rates(args.server_results, args.old, args.ingest_new)
    w(f'| ingest (reports/s) not lower than before beyond noise | {ingest_goal(rates, "SQLite")} '
      f'| {ingest_goal(rates, "PostgreSQL")} |')
    w('')
    w(f'Ingest before/after: the column `{args.ingest_new}` against `{args.old}` (the programs are named under '
      'each table), median requests/s of the rounds in `bench/RESULTS-server.md` '
      '(`bench/server/run.sh --server old=… --server new=…`, keep-alive and one connection per request); '
      'rounds of every side-by-side table there together; missed where the new median is more than 20 % '
      '(the spread between two runs of one program) below the old one, or every new round is below every old one.')
    w('')
    for kind, title in STORES:
        w(f'## {title}')
        w('')
        table(lines, kind, new, old, args.new, args.old)
        w('')
    compared = compare_answers(new, args.new, args.old)
    if compared:
        w('## Same answers?')
        w('')
        w('The warm-up answer of each summary, new against old on the same store, key by key. The new '
          'server\'s own keys (' + ', '.join(f'`{k}`' for k in NEW_SUMMARY_KEYS) + ') are left out; '
          '`over_time` keeps the 10 games with most reports and sums the others into one series '
          '(server/README.md), so it is compared that way; `distinct_machines` is counted exactly by the old '
          'server and estimated "within about 1 %" by the new one, so it only counts as differing beyond 1.5 %:')
        w('')
        w('| store | size | case | new vs old |')
        w('|---|---|---|---|')
        lines.extend(compared)
        w('')
    if args.notes:
        lines.extend(open(args.notes).read().rstrip('\n').split('\n'))
        w('')
    with open(args.out, 'w') as f:
        f.write('\n'.join(lines))
    print(f'report: wrote {args.out}')


if __name__ == '__main__':
    main()
