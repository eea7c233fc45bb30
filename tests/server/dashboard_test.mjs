// The admin dashboard in a real browser, over reports this test stores itself.
//
// Starts palvex-server on loopback ports chosen by the system with a fresh SQLite store,
// sends a known set of reports to its ingest port exactly as the plug-in writes them,
// opens the dashboard in headless Chromium (Debian's, driven by playwright-core) and
// checks that the charts (their Chart.js data) and the visible numbers and tables equal
// what was sent; then that the game and time filters, the time-range presets and the export
// links narrow them. What stored reports cannot show (estimated counts, the "other games"
// series, cut lists, the raw-report note) is checked with fixed answers put in place of the
// server's. Everything runs under the server's Content-Security-Policy (a violation is a
// console error, which fails the run). Last, a second server with --admin-auth: refused
// without credentials, drawn with them.
//
//   node tests/server/dashboard_test.mjs --server build/server/.../palvex-server
//        [--chromium /usr/bin/chromium] [--web server/admin/web] [--screenshot FILE]
//
// playwright-core comes from server/admin/web/node_modules (tools/build-dashboard.sh).
// The exit code is the verdict; the whole run is bounded by a deadline.
import { spawn, spawnSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import http from 'node:http';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const DEADLINE_MS = 150_000;

function parseArgs(argv) {
  const args = {
    server: null,
    chromium: '/usr/bin/chromium',
    web: resolve(here, '../../server/admin/web'),
    screenshot: null,
  };
  for (let i = 0; i < argv.length; i += 2) {
    const key = argv[i].replace(/^--/, '');
    if (!(key in args) || argv[i + 1] === undefined) {
      throw new Error(`usage: dashboard_test.mjs --server PATH [--chromium PATH] [--web DIR] [--screenshot FILE] (bad: ${argv[i]})`);
    }
    args[key] = argv[i + 1];
  }
  if (!args.server) throw new Error('dashboard_test: --server PATH is required');
  return args;
}

// --- the reports this test stores ------------------------------------------------------

const GAMES = [1001, 1002, 2050];
const OPER_TYPES = [1, 2, 3];
// Failure error codes with distinct counts 12..1, so the top ten of all reports is one
// answer and two codes fall outside it.
const ERROR_CODES = [5, 12, 404, 1001, 2, 17, 31, 60, 183, 1223, 5005, 10054];

function machineId(n) {
  return n < 0 ? '' : createHash('md5').update(`palvex-dashboard-test-machine-${n}`).digest('hex');
}

// Each report in two batches: 'a' sent before the time boundary, 'b' after it. Successes
// carry error code 0, so the top error codes are the same whether they count every
// report or only the failed ones.
function makeReports() {
  const reports = [];
  let k = 0;
  const add = (fields) => {
    reports.push({
      gameId: GAMES[k % GAMES.length],
      operType: OPER_TYPES[(k >> 1) % OPER_TYPES.length],
      operId: 100 + k,
      sourceId: 7 + (k % 2),
      operTime: 1_700_000_000 + k * 37,
      machine: machineId((k % 9) - 1),  // nine machine slots, one of them "no identifier"
      batch: k % 3 === 0 ? 'b' : 'a',
      ...fields,
    });
    k += 1;
  };
  ERROR_CODES.forEach((code, i) => {
    for (let n = 0; n < ERROR_CODES.length - i; n += 1) {
      add({ result: n % 4 === 3 ? -1 : 1 + (n % 3), errorCode: code });
    }
  });
  for (let n = 0; n < 41; n += 1) add({ result: 0, errorCode: 0 });
  // One report with values at the 32-bit edges, to show they reach the page intact.
  add({ gameId: 2147483647, operType: -2147483648, result: -2147483648, errorCode: -2147483648 });
  return reports;
}

function reportPath(r) {
  return '/cgi-bin/pcgame_stat_oss_vrek_no_skey?billType=10&fieldCount=41'
    + '&field1=-1&field2=-1&field3=-1&field4=-1&field5=-1&field6=-1&field7=-1&field8=-1'
    + `&field9=-1&field10=-1&field11=-1&field12=${r.machine}`
    + `&field13=-1&field14=-1&field15=-1&field16=-1&field17=-1&field18=-1&field19=${r.gameId}`
    + `&field20=-1&field21=-1&field22=${r.sourceId}&field23=-1&field24=40018&field25=2015032501`
    + `&field26=${r.operType}&field27=${r.operId}&field28=${r.result}&field29=${r.operTime}`
    + `&field30=${r.errorCode}&field31=-1&field32=-1&field33=&field34=`
    + '&field35=-1&field36=-1&field37=-1&field38=-1&field39=-1&field40=-1&field41=-1';
}

// What the dashboard should show for a set of reports, worked out here from the reports
// themselves, independently of the server.
function expected(reports) {
  const perGame = new Map();
  const outcome = new Map();
  const errors = new Map();
  const machines = new Set();
  for (const r of reports) {
    perGame.set(r.gameId, (perGame.get(r.gameId) ?? 0) + 1);
    const o = outcome.get(r.operType) ?? [0, 0];
    o[r.result === 0 ? 0 : 1] += 1;
    outcome.set(r.operType, o);
    if (r.errorCode !== 0) errors.set(r.errorCode, (errors.get(r.errorCode) ?? 0) + 1);
    if (r.machine) machines.add(r.machine);
  }
  return { total: reports.length, distinctMachines: machines.size, perGame, outcome, errors };
}

// A summary in hour buckets with empty hours between them, across a day's end.
const GAP_SUMMARY = {
  total: 9, distinct_machines: 2, first: '2026-01-02T22:10:00.000Z', last: '2026-01-03T01:20:00.000Z',
  games: [7, 9], bucket: 'hour',
  over_time: [
    { game_id: 7, points: [{ t: '2026-01-02T22:00:00.000Z', count: 3 }, { t: '2026-01-03T01:00:00.000Z', count: 2 }] },
    { game_id: 9, points: [{ t: '2026-01-02T23:00:00.000Z', count: 4 }] },
  ],
  outcome: [{ oper_type: 1, success: 9, failure: 0 }],
  top_errors: [],
};
const GAP_LABELS = ['2026-01-02 22:00', '2026-01-02 23:00', '2026-01-03 00:00', '2026-01-03 01:00'];
const GAP_DATA = [[7, [3, 0, 0, 2]], [9, [0, 4, 0, 0]]];

// The same answer with the keys a bounded summary adds, nothing cut.
const FULL_SUMMARY = {
  ...GAP_SUMMARY,
  distinct_machines_estimated: false,
  games_cut: false,
  other_games: 0,
  outcome_cut: false,
  raw_kept_since: null,
};

// A summary of ten game series and the "other" one (game_id null) summing 37 more games,
// with the games and operation type lists cut and raw reports kept since a day.
function boundedSummary(gameIds, otherGames) {
  const points = (n) => [{ t: '2026-01-02T22:00:00.000Z', count: n }, { t: '2026-01-02T23:00:00.000Z', count: 1 }];
  const series = gameIds.map((id, i) => ({ game_id: id, points: points(i + 2) }));
  if (otherGames > 0) series.push({ game_id: null, points: points(50) });
  return {
    ...FULL_SUMMARY,
    games: Array.from({ length: 1000 }, (_, i) => i + 1),
    games_cut: true,
    over_time: series,
    other_games: otherGames,
    outcome: Array.from({ length: 50 }, (_, i) => ({ oper_type: i, success: 60 - i, failure: 1 })),
    outcome_cut: true,
    raw_kept_since: '2026-01-02T00:00:00.000Z',
  };
}
const BOUNDED_GAMES = [101, 102, 103, 104, 105, 106, 107, 108, 109, 110];

// How the page shows the distinct machine count and the notes, for the plain answer and
// answers that change what each case is about. A note is its expected text (a pattern) or
// null for hidden.
const DISPLAY_CASES = [
  { name: 'nothing cut', summary: FULL_SUMMARY, machines: '2', estimate: false,
    notes: { games: null, outcome: null, raw: null } },
  { name: 'estimated count', summary: { ...FULL_SUMMARY, distinct_machines: 12345, distinct_machines_estimated: true },
    machines: '≈ 12,345', estimate: true, notes: { games: null, outcome: null, raw: null } },
  { name: 'exact large count', summary: { ...FULL_SUMMARY, distinct_machines: 12345 },
    machines: '12,345', estimate: false, notes: { games: null, outcome: null, raw: null } },
  { name: 'answer without the bounded keys', summary: GAP_SUMMARY, machines: '2', estimate: false,
    notes: { games: null, outcome: null, raw: null } },
  { name: 'everything cut', summary: boundedSummary(BOUNDED_GAMES, 37), machines: '2', estimate: false,
    notes: {
      games: /^top 1000 games by reports$/,
      outcome: /^The 50 operation types with most reports/,
      raw: /^Raw reports are kept since 2026-01-02 00:00:00\.000 UTC: exports cover only those; the charts cover all history\.$/,
    } },
];

const DAY_MS = 86_400_000;
const MINUTE_MS = 60_000;
// The presets, clicked in this order under a page clock two days ahead of the stored
// reports (so the last 24 hours hold none of them). `game` is selected before the click:
// a preset changes the time range and keeps the game.
const PRESET_CASES = [
  { button: 'range-24h', span: DAY_MS, game: null, holds: 'none' },
  { button: 'range-7d', span: 7 * DAY_MS, game: null, holds: 'all' },
  { button: 'range-30d', span: 30 * DAY_MS, game: 1002, holds: 'all' },
  { button: 'range-all', span: null, game: 1002, holds: 'all' },
];

// A colour "#rrggbb" (or "rgb(r, g, b)") is grey when its channels are within 0x20.
function isGrey(color) {
  const hex = /^#([0-9a-f]{2})([0-9a-f]{2})([0-9a-f]{2})$/i.exec(color);
  const rgb = hex ? hex.slice(1).map((h) => parseInt(h, 16)) : (color.match(/\d+/g) || []).map(Number);
  return rgb.length >= 3 && Math.max(...rgb.slice(0, 3)) - Math.min(...rgb.slice(0, 3)) < 0x20;
}

// --- small helpers ---------------------------------------------------------------------

const failures = [];
let passed = 0;

function check(name, ok, detail = '') {
  if (ok) {
    passed += 1;
  } else {
    failures.push(name);
    console.log(`FAIL ${name}${detail ? `: ${detail}` : ''}`);
  }
}

function sameMap(name, actual, want) {
  const a = JSON.stringify([...actual].sort((x, y) => x[0] - y[0]));
  const w = JSON.stringify([...want].sort((x, y) => x[0] - y[0]));
  check(name, a === w, `got ${a}, want ${w}`);
}

// The top error codes shown against all error counts: at most ten, each with its own
// count, in falling order, and none left out that has more reports than one shown.
function checkTopErrors(name, shown, all) {
  const wantLength = Math.min(10, all.size);
  check(`${name}: ${wantLength} codes`, shown.length === wantLength, `got ${JSON.stringify(shown)}`);
  const wrong = shown.filter(([code, count]) => all.get(code) !== count);
  check(`${name}: counts`, wrong.length === 0, `wrong: ${JSON.stringify(wrong)}`);
  const falling = shown.every((e, i) => i === 0 || shown[i - 1][1] >= e[1]);
  check(`${name}: order`, falling, JSON.stringify(shown));
  const shownCodes = new Set(shown.map(([code]) => code));
  const least = shown.length ? shown[shown.length - 1][1] : Infinity;
  const missed = [...all].filter(([code, count]) => !shownCodes.has(code) && count > least);
  check(`${name}: none missed`, missed.length === 0, `missed: ${JSON.stringify(missed)}`);
}

function get(port, path) {
  return new Promise((ok, fail) => {
    const req = http.get({ host: '127.0.0.1', port, path, agent: false, timeout: 15_000 }, (res) => {
      let body = '';
      res.setEncoding('utf8');
      res.on('data', (chunk) => { body += chunk; });
      res.on('end', () => ok({ status: res.statusCode, body }));
    });
    req.on('timeout', () => req.destroy(new Error(`timeout on ${path.slice(0, 60)}`)));
    req.on('error', fail);
  });
}

async function sendAll(port, reports) {
  let next = 0;
  const worker = async () => {
    while (next < reports.length) {
      const r = reports[next++];
      const { status, body } = await get(port, reportPath(r));
      if (status !== 200 || body !== '') {
        throw new Error(`report ${r.operId} answered ${status} "${body.slice(0, 80)}"`);
      }
    }
  };
  await Promise.all(Array.from({ length: 6 }, worker));
}

let serverChild = null;  // killed by the deadline if the run hangs

const sleep = (ms) => new Promise((ok) => setTimeout(ok, ms));

function startServer(program, store, extraArgs = []) {
  const child = spawn(program, ['--listen', '127.0.0.1:0', '--admin', '127.0.0.1:0', '--store', store, ...extraArgs],
    { stdio: ['ignore', 'pipe', 'pipe'] });
  serverChild = child;
  let output = '';
  const ports = {};
  const ready = new Promise((ok, fail) => {
    const timer = setTimeout(() => fail(new Error(`server did not start in 20 s:\n${output}`)), 20_000);
    const onData = (chunk) => {
      output += chunk;
      for (const m of output.matchAll(/palvex-server: (ingest|admin) listening on 127\.0\.0\.1:(\d+)/g)) {
        ports[m[1]] = Number(m[2]);
      }
      if (ports.ingest && ports.admin) {
        clearTimeout(timer);
        ok(ports);
      }
    };
    child.stdout.setEncoding('utf8').on('data', onData);
    child.stderr.setEncoding('utf8').on('data', (chunk) => { output += chunk; });
    child.on('exit', (code, signal) => {
      clearTimeout(timer);
      fail(new Error(`server exited (${code ?? signal}) before listening:\n${output}`));
    });
    child.on('error', (error) => {
      clearTimeout(timer);
      server.failed = true;
      fail(new Error(`cannot start ${program}: ${error.message}`));
    });
  });
  const server = { child, ready, failed: false, output: () => output };
  return server;
}

function stopServer(server) {
  return new Promise((ok) => {
    if (server.failed || server.child.exitCode !== null || server.child.signalCode !== null) {
      ok(server.failed ? 'not started' : server.child.exitCode ?? server.child.signalCode);
      return;
    }
    const timer = setTimeout(() => server.child.kill('SIGKILL'), 10_000);
    server.child.once('exit', (code, signal) => {
      clearTimeout(timer);
      ok(code ?? signal);
    });
    server.child.kill('SIGTERM');
  });
}

// --- what the page shows ---------------------------------------------------------------

// Waits until the page has drawn a summary after `generation`, then reads the charts'
// data and the visible numbers and tables.
async function readPage(page, generation) {
  await page.waitForFunction(
    (g) => window.palvexDashboard && window.palvexDashboard.generation > g
      && window.palvexDashboard.state !== 'loading',
    generation, { timeout: 20_000 });
  return page.evaluate(() => {
    const d = window.palvexDashboard;
    const chart = (c) => (c ? {
      labels: [...c.data.labels],
      datasets: c.data.datasets.map((s) => ({
        label: s.label, gameId: s.gameId, data: [...s.data], color: s.backgroundColor })),
      drawn: c.canvas.width > 0 && c.canvas.height > 0,
    } : null);
    const text = (id) => document.querySelector(`[data-testid="${id}"]`).textContent.trim();
    const rows = (id) => [...document.querySelectorAll(`[data-testid="${id}"] tbody tr`)]
      .map((tr) => [...tr.cells].map((td) => td.textContent.trim()));
    // A note's text while it is shown, null while hidden (or missing).
    const shownNote = (id) => {
      const element = document.querySelector(`[data-testid="${id}"]`);
      return !element || element.hidden || element.offsetParent === null ? null : element.textContent.trim();
    };
    const field = (id) => document.querySelector(`[data-testid="${id}"]`).value;
    return {
      generation: d.generation,
      state: d.state,
      error: d.error,
      status: text('status'),
      summary: d.summary,
      overTime: chart(d.charts.overTime),
      outcome: chart(d.charts.outcome),
      errors: chart(d.charts.errors),
      total: text('total'),
      machines: text('distinct-machines'),
      machinesTitle: document.querySelector('[data-testid="distinct-machines"]').title,
      notes: { games: shownNote('note-games-cut'), outcome: shownNote('note-outcome-cut'),
        raw: shownNote('note-raw-kept') },
      fields: { from: field('filter-from'), to: field('filter-to'), game: field('filter-game') },
      search: window.location.search,
      overTimeRows: rows('over-time-table'),
      outcomeRows: rows('outcome-table'),
      errorRows: rows('errors-table'),
      csvHref: document.querySelector('[data-testid="export-csv"]').href,
      jsonHref: document.querySelector('[data-testid="export-json"]').href,
    };
  });
}

const label = (text) => Number(text.replace(/^\D*?(-?\d+)$/, '$1'));
const numericRows = (rows) => rows.filter((r) => r.length > 1).map((r) => r.map(Number));

function checkPage(name, view, want) {
  check(`${name}: page ready`, view.state === 'ready', `${view.state}: ${view.status}`);
  if (view.state !== 'ready') return;
  // The visible numbers.
  check(`${name}: total shown`, view.total === String(want.total), `got ${view.total}, want ${want.total}`);
  check(`${name}: distinct machines shown`, view.machines === String(want.distinctMachines),
    `got ${view.machines}, want ${want.distinctMachines}`);

  // Reports over time: one series per game id, summed over its buckets.
  const charted = new Map(view.overTime.datasets.map((s) => [s.gameId, s.data.reduce((a, b) => a + b, 0)]));
  sameMap(`${name}: over-time chart per game`, charted, want.perGame);
  check(`${name}: over-time series named by game`,
    view.overTime.datasets.every((s) => s.label.endsWith(String(s.gameId))));
  check(`${name}: over-time buckets`, view.overTime.datasets.every((s) => s.data.length === view.overTime.labels.length)
    && (want.total === 0 || view.overTime.labels.length > 0), JSON.stringify(view.overTime.labels));
  sameMap(`${name}: over-time table`, new Map(numericRows(view.overTimeRows)), want.perGame);

  // Outcome per operation type.
  const [success, failure] = view.outcome.datasets;
  const outcome = new Map(view.outcome.labels.map((l, i) => [label(l), [success.data[i], failure.data[i]]]));
  sameMap(`${name}: outcome chart`, outcome, want.outcome);
  check(`${name}: outcome series`, /success/.test(success.label) && /failure/.test(failure.label));
  sameMap(`${name}: outcome table`, new Map(numericRows(view.outcomeRows).map(([t, s, f]) => [t, [s, f]])),
    want.outcome);

  // Top error codes.
  const shown = view.errors.labels.map((l, i) => [label(l), view.errors.datasets[0].data[i]]);
  checkTopErrors(`${name}: error chart`, shown, want.errors);
  check(`${name}: error table`, JSON.stringify(numericRows(view.errorRows)) === JSON.stringify(shown),
    `table ${JSON.stringify(view.errorRows)} chart ${JSON.stringify(shown)}`);

  check(`${name}: charts drawn`, view.overTime.drawn && view.outcome.drawn && view.errors.drawn);
}

// The CSV export behind the page's link: one line per report that the filters keep.
async function checkExport(name, page, view, want, filters) {
  const url = new URL(view.csvHref);
  for (const [key, value] of Object.entries(filters)) {
    check(`${name}: export link keeps ${key}`, url.searchParams.get(key) === value, view.csvHref);
  }
  check(`${name}: json link`, new URL(view.jsonHref).searchParams.get('format') === 'json', view.jsonHref);
  // Fetched by the page itself, as following the link would.
  const [status, text] = await page.evaluate(async (href) => {
    const response = await fetch(href, { cache: 'no-store' });
    return [response.status, await response.text()];
  }, view.csvHref);
  const lines = text.split('\n').filter((l) => l !== '');
  check(`${name}: csv export answered`, status === 200, `${status} ${text.slice(0, 200)}`);
  check(`${name}: csv export rows`, lines.length === want.total + 1, `got ${lines.length - 1} rows, want ${want.total}`);
  const gameColumn = lines[0].split(',').indexOf('game_id');
  const games = new Map();
  for (const line of lines.slice(1)) {
    const game = Number(line.split(',')[gameColumn]);
    games.set(game, (games.get(game) ?? 0) + 1);
  }
  sameMap(`${name}: csv export games`, games, want.perGame);
}

async function applyFilters(page, filters) {
  const generation = await page.evaluate(() => window.palvexDashboard.generation);
  await page.fill('[data-testid="filter-from"]', filters.from ?? '');
  await page.fill('[data-testid="filter-to"]', filters.to ?? '');
  await page.selectOption('[data-testid="filter-game"]', filters.game ?? '');
  await page.click('[data-testid="filter-apply"]');
  return readPage(page, generation);
}

// Draws `summary`, answered in place of the server's, and reads the page: opened afresh at
// `admin`, or, without it, asked again (Apply) by the page already open, which shows
// whether what the previous answer put on the page goes away.
async function withSummary(page, summary, admin = null) {
  await page.route('**/api/summary*', (route) => route.fulfill({
    status: 200,
    contentType: 'application/json',
    body: JSON.stringify(summary),
  }));
  try {
    if (admin) {
      await page.goto(admin, { timeout: 20_000 });
      return await readPage(page, 0);
    }
    const generation = await page.evaluate(() => window.palvexDashboard.generation);
    await page.click('[data-testid="filter-apply"]');
    return await readPage(page, generation);
  } finally {
    await page.unroute('**/api/summary*');
  }
}

// The time-range presets against the real server, under a page clock fixed at `now`:
// each fills the fields (UTC, to the next whole minute), keeps them in the address, and
// draws what the API answers for that range, which is worked out here from the reports.
async function checkPresets(page, ports, reports, now) {
  await page.clock.setFixedTime(now);
  for (const c of PRESET_CASES) {
    const name = `preset ${c.button}${c.game ? ` with game ${c.game}` : ''}`;
    const generation = await page.evaluate(() => window.palvexDashboard.generation);
    await page.selectOption('[data-testid="filter-game"]', c.game ? String(c.game) : '');
    await page.click(`[data-testid="${c.button}"]`);
    const view = await readPage(page, generation);

    const to = Math.floor(now / MINUTE_MS) * MINUTE_MS + MINUTE_MS;
    const field = (ms) => new Date(ms).toISOString().slice(0, 19);
    const want = c.span === null ? { from: '', to: '' } : { from: field(to - c.span), to: field(to) };
    // The field drops ":00" seconds ("2026-12-15T06:02"), so the times are compared, as UTC.
    const fieldTime = (value) => (value ? Date.parse(`${value}Z`) : null);
    check(`${name}: fields`, fieldTime(view.fields.from) === fieldTime(want.from)
      && fieldTime(view.fields.to) === fieldTime(want.to),
      `got ${JSON.stringify(view.fields)}, want ${JSON.stringify(want)}`);
    check(`${name}: game kept`, view.fields.game === (c.game ? String(c.game) : ''), view.fields.game);
    const pressed = await page.$$eval('[data-testid^="range-"][aria-pressed="true"]', (b) => b.map((x) => x.dataset.testid));
    check(`${name}: marked alone`, JSON.stringify(pressed) === JSON.stringify([c.button]), JSON.stringify(pressed));

    const filters = {};
    if (c.game) filters.game_id = String(c.game);
    if (want.from) Object.assign(filters, { from: `${want.from}Z`, to: `${want.to}Z` });
    const search = new URLSearchParams(view.search);
    check(`${name}: address`, ['game_id', 'from', 'to'].every((k) => search.get(k) === (filters[k] ?? null)),
      `${view.search}, want ${JSON.stringify(filters)}`);

    const answer = await get(ports.admin, `/api/summary?${new URLSearchParams(filters)}`);
    check(`${name}: drawn summary is the API's answer`,
      answer.status === 200 && JSON.stringify(JSON.parse(answer.body)) === JSON.stringify(view.summary),
      `API ${answer.status} ${answer.body.slice(0, 200)}; page ${JSON.stringify(view.summary).slice(0, 200)}`);
    const inRange = c.holds === 'none' ? [] : reports.filter((r) => !c.game || r.gameId === c.game);
    checkPage(name, view, expected(inRange));
  }
}

// The distinct machine count and the notes, one fixed answer per case, drawn one after
// the other on the open page; the first case again at the end, after everything was cut.
async function checkDisplayCases(page) {
  for (const [i, c] of [...DISPLAY_CASES, DISPLAY_CASES[0]].entries()) {
    const view = await withSummary(page, c.summary);
    const name = i === DISPLAY_CASES.length ? `${c.name} again` : c.name;
    check(`${name}: machines shown`, view.machines === c.machines, `got "${view.machines}", want "${c.machines}"`);
    check(`${name}: estimate explained`,
      c.estimate ? /estimate/i.test(view.machinesTitle) && /1 %/.test(view.machinesTitle) : view.machinesTitle === '',
      `title "${view.machinesTitle}"`);
    for (const [key, pattern] of Object.entries(c.notes)) {
      const shown = view.notes[key];
      check(`${name}: ${key} note`, pattern === null ? shown === null : shown !== null && pattern.test(shown),
        `got ${JSON.stringify(shown)}, want ${pattern}`);
    }
  }
}

// The "other games" series and the game colours, over two fixed answers with different
// sets of games: the two games in both keep their colour.
async function checkOtherSeries(page) {
  const first = await withSummary(page, boundedSummary(BOUNDED_GAMES, 37));
  const series = first.overTime.datasets;
  const other = series.filter((s) => s.gameId === null);
  const games = series.filter((s) => s.gameId !== null);
  check('other series: one, last, named with its games', other.length === 1 && series[series.length - 1] === other[0]
    && other[0].label === 'other (37 games)', JSON.stringify(series.map((s) => s.label)));
  check('other series: counts', other.length === 1 && JSON.stringify(other[0].data) === '[50,1]',
    JSON.stringify(other[0]?.data));
  check('other series: grey', other.length === 1 && isGrey(other[0].color), other[0]?.color);
  check('other series: games in their own colours, none grey',
    new Set(games.map((s) => s.color)).size === games.length && games.every((s) => !isGrey(s.color)),
    JSON.stringify(games.map((s) => s.color)));
  check('other series: table row', JSON.stringify(first.overTimeRows[first.overTimeRows.length - 1])
    === JSON.stringify(['other (37 games)', '51']), JSON.stringify(first.overTimeRows));

  const second = await withSummary(page, boundedSummary([105, 106, 200, 300], 1));
  const colorOf = (view, id) => view.overTime.datasets.find((s) => s.gameId === id)?.color;
  check('colours: a game keeps its colour when the set of games changes',
    [105, 106].every((id) => colorOf(first, id) !== undefined && colorOf(first, id) === colorOf(second, id)),
    [105, 106].map((id) => `${id}: ${colorOf(first, id)} / ${colorOf(second, id)}`).join(', '));
  const secondGames = second.overTime.datasets.filter((s) => s.gameId !== null);
  check('colours: games sharing a palette slot still differ',
    new Set(secondGames.map((s) => s.color)).size === secondGames.length, JSON.stringify(secondGames));
  check('other series: one game', second.overTime.datasets.some((s) => s.label === 'other (1 game)'),
    JSON.stringify(second.overTime.datasets.map((s) => s.label)));
}

// --- the run ---------------------------------------------------------------------------

function browserOptions(args, extra = {}) {
  return {
    executablePath: args.chromium,
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    viewport: { width: 1280, height: 900 },
    // Not UTC, with a half-hour offset: the page must show and filter in UTC wherever it runs.
    timezoneId: 'America/St_Johns',
    ...extra,
  };
}

// The dashboard behind a password (--admin-auth, the file written by `palvex-server
// passwd`): a browser without credentials gets 401 and no data; one with them (as a user
// typing them into the browser's prompt) draws the summary of the stored reports and
// exports them, with the server's Content-Security-Policy in force.
async function runWithPassword(args, work, chromium) {
  const user = 'admin';
  const password = 'dashboard test password';
  const passwordFile = join(work, 'admins');
  const made = spawnSync(resolve(args.server), ['passwd', passwordFile, user],
    { input: `${password}\n`, encoding: 'utf8', timeout: 30_000 });
  if (made.status !== 0) throw new Error(`palvex-server passwd failed: ${made.stderr}`);
  const server = startServer(resolve(args.server), `sqlite:${join(work, 'auth.db')}`, ['--admin-auth', passwordFile]);
  const contexts = [];
  try {
    const ports = await server.ready;
    const reports = makeReports().slice(0, 30);
    await sendAll(ports.ingest, reports);
    const admin = `http://127.0.0.1:${ports.admin}/`;

    // Without credentials headless Chromium gives up on the challenge (the navigation fails
    // with an authentication error or shows the 401); with wrong ones it shows the 401.
    const stranger = await chromium.launchPersistentContext(join(work, 'profile-stranger'), browserOptions(args));
    contexts.push(stranger);
    const strangerPage = stranger.pages()[0] ?? await stranger.newPage();
    const refusal = await strangerPage.goto(admin, { timeout: 20_000 }).then((r) => r.status(), (e) => e.message);
    check('password: no credentials, refused', refusal === 401 || /ERR_INVALID_AUTH_CREDENTIALS/.test(refusal),
      String(refusal));
    const guesser = await chromium.launchPersistentContext(join(work, 'profile-guesser'),
      browserOptions(args, { httpCredentials: { username: user, password: 'a guess' } }));
    contexts.push(guesser);
    const guesserPage = guesser.pages()[0] ?? await guesser.newPage();
    const wrong = await guesserPage.goto(`${admin}api/reports?format=csv`, { timeout: 20_000 });
    check('password: wrong credentials, 401', wrong.status() === 401, `status ${wrong.status()}`);
    check('password: wrong credentials, no export', !(await wrong.text()).includes('game_id'));

    const known = await chromium.launchPersistentContext(join(work, 'profile-admin'),
      browserOptions(args, { httpCredentials: { username: user, password } }));
    contexts.push(known);
    const page = known.pages()[0] ?? await known.newPage();
    const pageErrors = [];
    page.on('pageerror', (error) => pageErrors.push(String(error)));
    page.on('console', (message) => {
      if (message.type() === 'error') pageErrors.push(message.text());
    });
    const answer = await page.goto(admin, { timeout: 20_000 });
    check('password: page served', answer.status() === 200, `status ${answer.status()}`);
    check('password: page under the policy',
      answer.headers()['content-security-policy'] === "default-src 'self'; frame-ancestors 'none'",
      JSON.stringify(answer.headers()));
    const view = await readPage(page, 0);
    checkPage('password: all reports', view, expected(reports));
    await checkExport('password: all reports', page, view, expected(reports), {});
    // The same request from the page without the credentials: 401 with the challenge.
    const [status, challenge] = await page.evaluate(async () => {
      const response = await fetch('./api/summary', { credentials: 'omit', cache: 'no-store' });
      return [response.status, response.headers.get('www-authenticate')];
    });
    check('password: a request without credentials gets 401', status === 401 && challenge === 'Basic realm="palvex"',
      `${status} ${challenge}`);
    // That refused fetch logs one failed request in the console; nothing else may.
    const unexpected = pageErrors.filter((e) => !/status of 401/.test(e));
    check('password: no script errors', unexpected.length === 0, unexpected.join(' | '));
  } finally {
    for (const c of contexts) await c.close();
    const code = await stopServer(server);
    if (!server.failed) {
      check('password: server stops cleanly on SIGTERM', code === 0, `exit ${code}\n${server.output()}`);
    }
  }
}

async function run(args, work) {
  let chromium;
  try {
    ({ chromium } = createRequire(join(args.web, 'package.json'))('playwright-core'));
  } catch (error) {
    throw new Error(`playwright-core not found under ${args.web}/node_modules: run tools/build-dashboard.sh (${error.code})`);
  }
  if (!existsSync(args.chromium)) {
    throw new Error(`no browser at ${args.chromium}: tools/setup-server.sh installs Debian's chromium`);
  }
  const server = startServer(resolve(args.server), `sqlite:${join(work, 'reports.db')}`);
  let context = null;
  try {
    const ports = await server.ready;
    const reports = makeReports();
    const batchA = reports.filter((r) => r.batch === 'a');
    const batchB = reports.filter((r) => r.batch === 'b');
    await sendAll(ports.ingest, batchA);
    // The boundary: a whole second after every report of the first batch was acknowledged
    // (so stored), and before any of the second batch is sent.
    const boundary = Math.ceil((Date.now() + 1) / 1000) * 1000;
    await sleep(boundary - Date.now() + 50);
    await sendAll(ports.ingest, batchB);
    const boundaryField = new Date(boundary).toISOString().slice(0, 19);  // datetime-local, UTC
    console.log(`dashboard_test: stored ${batchA.length} + ${batchB.length} reports, boundary ${boundaryField}Z`);

    context = await chromium.launchPersistentContext(join(work, 'profile'), browserOptions(args));
    const page = context.pages()[0] ?? await context.newPage();
    const foreign = [];
    const pageErrors = [];
    page.on('request', (request) => {
      const url = new URL(request.url());
      if (url.protocol !== 'data:' && url.host !== `127.0.0.1:${ports.admin}`) foreign.push(request.url());
    });
    page.on('pageerror', (error) => pageErrors.push(String(error)));
    page.on('console', (message) => {
      if (message.type() === 'error') pageErrors.push(message.text());
    });

    const admin = `http://127.0.0.1:${ports.admin}/`;
    await page.goto(admin, { timeout: 20_000 });
    let view = await readPage(page, 0);
    checkPage('all reports', view, expected(reports));
    check('all reports: no notes', Object.values(view.notes).every((n) => n === null), JSON.stringify(view.notes));
    await checkExport('all reports', page, view, expected(reports), {});
    check('all reports: game filter lists every game',
      JSON.stringify(await page.$$eval('[data-testid="filter-game"] option', (o) => o.map((x) => x.value).filter(Boolean).map(Number)))
        === JSON.stringify([...new Set(reports.map((r) => r.gameId))].sort((a, b) => a - b)));
    if (args.screenshot) {
      await page.screenshot({ path: args.screenshot, fullPage: true });
      console.log(`dashboard_test: screenshot ${args.screenshot}`);
    }

    const game = GAMES[1];
    view = await applyFilters(page, { game: String(game) });
    checkPage(`game ${game}`, view, expected(reports.filter((r) => r.gameId === game)));
    await checkExport(`game ${game}`, page, view, expected(reports.filter((r) => r.gameId === game)),
      { game_id: String(game) });

    view = await applyFilters(page, { from: boundaryField });
    checkPage('from the boundary', view, expected(batchB));
    await checkExport('from the boundary', page, view, expected(batchB), { from: `${boundaryField}Z` });

    view = await applyFilters(page, { to: boundaryField });
    checkPage('up to the boundary', view, expected(batchA));

    view = await applyFilters(page, { game: String(GAMES[0]), to: boundaryField });
    checkPage(`game ${GAMES[0]} up to the boundary`, view,
      expected(batchA.filter((r) => r.gameId === GAMES[0])));

    // A range with nothing in it: zeros and empty charts, not an error.
    view = await applyFilters(page, { to: '2001-01-01T00:00:00' });
    checkPage('empty range', view, expected([]));

    // The filters live in the page's address, so a reload (or a shared link) keeps them.
    await page.goto(`${admin}?game_id=${GAMES[2]}`, { timeout: 20_000 });
    view = await readPage(page, 0);
    checkPage(`address game ${GAMES[2]}`, view, expected(reports.filter((r) => r.gameId === GAMES[2])));
    check('address filter shown in the form',
      await page.inputValue('[data-testid="filter-game"]') === String(GAMES[2]));

    // A filter the server refuses: the page says so instead of showing stale numbers.
    await page.goto(`${admin}?from=not-a-time`, { timeout: 20_000 });
    view = await readPage(page, 0);
    check('refused filter shown as an error', view.state === 'error' && /400/.test(view.status),
      `${view.state}: ${view.status}`);

    // The presets, with the page's clock two days and a few seconds ahead.
    await page.goto(admin, { timeout: 20_000 });
    await readPage(page, 0);
    await checkPresets(page, ports, reports, Date.now() + 2 * DAY_MS + 7_000);

    // Stored reports all fall in one or two minutes; how the page lays out buckets with
    // gaps between them is shown with a fixed answer in place of the server's.
    view = await withSummary(page, GAP_SUMMARY, admin);
    check('gaps: buckets in order, empty ones drawn as zero',
      JSON.stringify(view.overTime.labels) === JSON.stringify(GAP_LABELS), JSON.stringify(view.overTime.labels));
    check('gaps: counts in their buckets',
      JSON.stringify(view.overTime.datasets.map((d) => [d.gameId, d.data])) === JSON.stringify(GAP_DATA),
      JSON.stringify(view.overTime.datasets.map((d) => [d.gameId, d.data])));
    await checkDisplayCases(page);
    await checkOtherSeries(page);

    check('nothing loaded from elsewhere', foreign.length === 0, foreign.join(' '));
    // The refused filter logs one failed request in the console; nothing else may.
    const unexpected = pageErrors.filter((e) => !/status of 400/.test(e));
    check('no script errors', unexpected.length === 0, unexpected.join(' | '));
  } finally {
    if (context) await context.close();
    const code = await stopServer(server);
    if (!server.failed) {
      check('server stops cleanly on SIGTERM', code === 0, `exit ${code}\n${server.output()}`);
    }
  }
  await runWithPassword(args, work, chromium);
}

async function main() {
  const args = parseArgs(process.argv.slice(2));
  const work = mkdtempSync(join(tmpdir(), 'palvex-dashboard-'));
  const deadline = setTimeout(() => {
    console.log(`dashboard_test: FAIL: not finished in ${DEADLINE_MS / 1000} s`);
    if (serverChild) serverChild.kill('SIGKILL');
    process.exit(1);
  }, DEADLINE_MS);
  try {
    await run(args, work);
  } catch (error) {
    failures.push(String(error.message || error));
    console.log(`FAIL ${error.message || error}`);
  } finally {
    clearTimeout(deadline);
    rmSync(work, { recursive: true, force: true });
  }
  console.log(`${passed} passed, ${failures.length} failed`);
  process.exitCode = failures.length === 0 ? 0 : 1;
}

main();
