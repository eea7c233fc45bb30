// Times the dashboard in headless Chromium: from asking for `/` until the page has
// drawn its first summary (window.palvexDashboard.generation >= 1), each run in a new
// browser with a new, empty profile (nothing cached). Prints one JSON line:
//   {"runs":[{"ms":N,"drawnMs":N|null,"state":"ready"|"error"|..., "error":...},...]}
// `ms` is this driver's wall time (page.goto until it sees generation >= 1, so it
// includes the driver's round trips to the browser); `drawnMs` is the page's own
// window.palvexDashboard.drawnMs (when it first drew a summary, by the browser's clock
// since navigation start), null where the page does not expose it (older releases).
//
//   node bench/summary/dashboard.mjs --url http://127.0.0.1:PORT/ [--runs 3]
//        [--chromium /usr/bin/chromium] [--web server/admin/web] [--timeout-ms 120000]
//
// playwright-core comes from the dashboard's own node_modules (tools/build-dashboard.sh).
import { mkdtempSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const args = {
  url: null,
  runs: 3,
  chromium: '/usr/bin/chromium',
  web: resolve(here, '../../server/admin/web'),
  timeoutMs: 120_000,
};
for (let i = 2; i < process.argv.length; i += 2) {
  const [key, value] = [process.argv[i], process.argv[i + 1]];
  if (value === undefined) throw new Error(`missing value after ${key}`);
  if (key === '--url') args.url = value;
  else if (key === '--runs') args.runs = Number(value);
  else if (key === '--chromium') args.chromium = value;
  else if (key === '--web') args.web = value;
  else if (key === '--timeout-ms') args.timeoutMs = Number(value);
  else throw new Error(`unknown argument ${key}`);
}
if (!args.url || !(args.runs >= 1)) throw new Error('usage: dashboard.mjs --url URL [--runs N]');

const { chromium } = createRequire(join(args.web, 'package.json'))('playwright-core');

async function once() {
  const profile = mkdtempSync(join(tmpdir(), 'palvex-bench-dash-'));
  let context = null;
  try {
    context = await chromium.launchPersistentContext(profile, {
      executablePath: args.chromium,
      headless: true,
      args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
        '--disable-background-networking', '--disable-component-update', '--disable-sync'],
      viewport: { width: 1280, height: 900 },
    });
    const page = context.pages()[0] ?? await context.newPage();
    // The clock starts when the browser is up and asked for the page: starting
    // Chromium is not the dashboard's time.
    const started = performance.now();
    await page.goto(args.url, { timeout: args.timeoutMs });
    try {
      await page.waitForFunction(() => window.palvexDashboard && window.palvexDashboard.generation >= 1,
        null, { timeout: args.timeoutMs, polling: 'raf' });
    } catch (error) {
      return { ms: null, state: 'timeout', error: String(error.message || error).split('\n')[0] };
    }
    const ms = performance.now() - started;
    const { state, error, drawnMs } = await page.evaluate(() => ({
      state: window.palvexDashboard.state,
      error: window.palvexDashboard.error,
      // Anything but a finite number (absent, undefined) is recorded as null.
      drawnMs: Number.isFinite(window.palvexDashboard.drawnMs) ? window.palvexDashboard.drawnMs : null,
    }));
    return {
      ms: Math.round(ms * 10) / 10,
      drawnMs: drawnMs === null ? null : Math.round(drawnMs * 10) / 10,
      state,
      error,
    };
  } finally {
    if (context) await context.close();
    rmSync(profile, { recursive: true, force: true });
  }
}

const runs = [];
for (let i = 0; i < args.runs; i += 1) runs.push(await once());
console.log(JSON.stringify({ runs }));
