// The admin dashboard: reads /api/summary with the page's filters and draws it.
//
// The summary is bounded by the server: at most ten games get their own over-time series
// (the rest arrive summed in one series with game_id null), and the games and operation
// type lists may be cut; the page draws what it gets and says when something was left out.
//
// Everything it loads comes from the same origin (the program embeds this bundle).
// For tests and for the curious, window.palvexDashboard exposes the last summary, the
// filters it was asked with, the chart instances and a generation counter that goes up
// each time a summary has been drawn.
import {
  Chart,
  BarController,
  BarElement,
  CategoryScale,
  LinearScale,
  Legend,
  Tooltip,
} from 'chart.js';

Chart.register(BarController, BarElement, CategoryScale, LinearScale, Legend, Tooltip);

// One colour per game series; no grey among them, grey is the "other games" series.
// Ten colours for the server's at most ten game series, so they never have to share one.
const PALETTE = [
  '#2f6db5', '#e8853a', '#3a9e5c', '#c9463d', '#8a63b8',
  '#8c6d4f', '#d46fb0', '#1d3f73', '#b5b02f', '#2fb0b5',
];
const OTHER_COLOR = '#a3aab3';
const SUCCESS_COLOR = '#3a9e5c';
const FAILURE_COLOR = '#c9463d';
const BUCKET_MS = { minute: 60_000, hour: 3_600_000, day: 86_400_000 };
// Gaps between buckets are drawn as zeros, up to this many buckets (beyond it only
// the buckets that have reports are shown).
const MAX_FILLED_BUCKETS = 2000;
const MINUTE_MS = 60_000;
// Card numbers with thousands separators, the same wherever the browser runs.
const numberFormat = new Intl.NumberFormat('en-US');

const dashboard = {
  state: 'loading',
  generation: 0,
  drawnMs: null,
  filters: {},
  summary: null,
  error: null,
  charts: {},
};
window.palvexDashboard = dashboard;

const $ = (id) => document.getElementById(id);
const knownGames = new Set();

// --- filters ---------------------------------------------------------------------------

// "2026-12-14T22:38" or "2026-12-14T22:38:05" (what a datetime-local field holds, read as
// UTC) to the API's "2026-12-14T22:38:05Z"; "" stays "".
function fieldToApiTime(value) {
  if (!value) return '';
  const withSeconds = /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}$/.test(value) ? `${value}:00` : value;
  return `${withSeconds.replace(/\.\d+$/, '')}Z`;
}

// The API's time (with or without milliseconds) back to a datetime-local value.
function apiTimeToField(value) {
  const m = /^(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2})(\.\d+)?Z$/.exec(value || '');
  return m ? m[1] : '';
}

function readForm() {
  const form = $('filters');
  const filters = {};
  const gameId = form.elements.game_id.value;
  const from = fieldToApiTime(form.elements.from.value);
  const to = fieldToApiTime(form.elements.to.value);
  if (gameId !== '') filters.game_id = gameId;
  if (from) filters.from = from;
  if (to) filters.to = to;
  return filters;
}

function writeForm(filters) {
  const form = $('filters');
  form.elements.from.value = apiTimeToField(filters.from);
  form.elements.to.value = apiTimeToField(filters.to);
  if (filters.game_id !== undefined) addGameOptions([filters.game_id]);
  form.elements.game_id.value = filters.game_id ?? '';
}

function filtersFromLocation() {
  const params = new URLSearchParams(window.location.search);
  const filters = {};
  for (const key of ['game_id', 'from', 'to']) {
    const value = params.get(key);
    if (value) filters[key] = value;
  }
  return filters;
}

function query(filters, extra = {}) {
  const params = new URLSearchParams(extra);
  for (const key of ['game_id', 'from', 'to']) {
    if (filters[key] !== undefined) params.set(key, filters[key]);
  }
  return params.toString();
}

// What a preset button puts in the fields: `to` is the start of the next minute (so the
// reports of the current minute are in; `to` is exclusive) and `from` lies `span` before it.
// Times are UTC, like the fields. An empty span ("All") empties both.
function presetRange(span) {
  if (!span) return { from: '', to: '' };
  const to = Math.floor(Date.now() / MINUTE_MS) * MINUTE_MS + MINUTE_MS;
  const field = (ms) => new Date(ms).toISOString().slice(0, 19);
  return { from: field(to - span), to: field(to) };
}

// Marks one preset button as the range's origin (null: none).
function markPreset(button) {
  for (const b of document.querySelectorAll('.presets button')) {
    b.setAttribute('aria-pressed', String(b === button));
  }
}

// Adds game ids to the game list (kept sorted). The list is rebuilt once per call, not
// once per new id: a summary may name up to 1000 games.
function addGameOptions(gameIds) {
  const fresh = gameIds.map(String).filter((text) => !knownGames.has(text));
  if (fresh.length === 0) return;
  for (const text of fresh) knownGames.add(text);
  const select = $('filters').elements.game_id;
  const numbers = [...knownGames].map(Number).sort((a, b) => a - b);
  const keep = select.value;
  select.length = 1;  // "All games"
  const options = document.createDocumentFragment();
  for (const n of numbers) options.append(new Option(String(n), String(n)));
  select.append(options);
  select.value = keep;
}

// --- drawing ---------------------------------------------------------------------------

function bucketLabel(iso, bucket) {
  // "2026-12-14T22:38:00.000Z" -> "2026-12-14 22:38" (minute, hour) or "2026-12-14" (day).
  const date = iso.slice(0, 10);
  return bucket === 'day' ? date : `${date} ${iso.slice(11, 16)}`;
}

// Bucket start times (ms) from the first to the last bucket present, gaps filled.
function bucketTimes(overTime, bucket) {
  const present = new Set();
  for (const series of overTime) for (const p of series.points) present.add(Date.parse(p.t));
  const sorted = [...present].sort((a, b) => a - b);
  const step = BUCKET_MS[bucket];
  if (sorted.length < 2 || !step) return sorted;
  const first = sorted[0];
  const last = sorted[sorted.length - 1];
  if ((last - first) / step >= MAX_FILLED_BUCKETS) return sorted;
  const all = [];
  for (let t = first; t <= last; t += step) all.push(t);
  // A bucket the server placed off the step (should not happen) is still shown.
  for (const t of sorted) if (!all.includes(t)) all.push(t);
  return all.sort((a, b) => a - b);
}

// Colours keyed by game id, so a game keeps its colour when the range or the filter
// changes which games are drawn: the id picks a palette slot; a game whose slot another
// game of the same chart already holds takes the next free one (series come in game id
// order, so the outcome depends only on the set of games). Beyond the palette's size
// colours repeat.
function gameColors(gameIds) {
  const colors = new Map();
  const taken = new Set();
  for (const id of gameIds) {
    let slot = ((id % PALETTE.length) + PALETTE.length) % PALETTE.length;
    for (let n = 0; n < PALETTE.length && taken.has(slot); n += 1) slot = (slot + 1) % PALETTE.length;
    taken.add(slot);
    colors.set(id, PALETTE[slot]);
  }
  return colors;
}

// The series game_id null sums every game without a series of its own.
function seriesName(series, otherGames) {
  if (series.game_id !== null) return `game ${series.game_id}`;
  return `other (${otherGames} game${otherGames === 1 ? '' : 's'})`;
}

function overTimeData(summary) {
  const times = bucketTimes(summary.over_time, summary.bucket);
  const index = new Map(times.map((t, i) => [t, i]));
  const colors = gameColors(summary.over_time.map((s) => s.game_id).filter((id) => id !== null));
  const datasets = summary.over_time.map((series) => {
    const data = new Array(times.length).fill(0);
    for (const p of series.points) data[index.get(Date.parse(p.t))] += p.count;
    return {
      label: seriesName(series, summary.other_games ?? 0),
      gameId: series.game_id,
      data,
      backgroundColor: series.game_id === null ? OTHER_COLOR : colors.get(series.game_id),
      stack: 'reports',
    };
  });
  const labels = times.map((t) => bucketLabel(new Date(t).toISOString(), summary.bucket));
  return { labels, datasets };
}

function outcomeData(summary) {
  return {
    labels: summary.outcome.map((o) => `type ${o.oper_type}`),
    datasets: [
      { label: 'success (result 0)', data: summary.outcome.map((o) => o.success),
        backgroundColor: SUCCESS_COLOR, stack: 'outcome' },
      { label: 'failure', data: summary.outcome.map((o) => o.failure),
        backgroundColor: FAILURE_COLOR, stack: 'outcome' },
    ],
  };
}

function errorsData(summary) {
  return {
    labels: summary.top_errors.map((e) => `code ${e.error_code}`),
    datasets: [
      { label: 'reports', data: summary.top_errors.map((e) => e.count),
        backgroundColor: FAILURE_COLOR },
    ],
  };
}

const baseOptions = {
  animation: false,
  datasets: { bar: { maxBarThickness: 56 } },
  responsive: true,
  maintainAspectRatio: false,
  plugins: { legend: { position: 'bottom' } },
};

function stackedOptions(indexAxis = 'x') {
  const countAxis = { stacked: true, beginAtZero: true, ticks: { precision: 0 } };
  const labelAxis = { stacked: true };
  return {
    ...baseOptions,
    indexAxis,
    scales: indexAxis === 'x' ? { x: labelAxis, y: countAxis } : { x: countAxis, y: labelAxis },
  };
}

function drawChart(key, canvasId, data, options) {
  const chart = dashboard.charts[key];
  if (chart) {
    chart.data = data;
    chart.update();
    return;
  }
  dashboard.charts[key] = new Chart($(canvasId), { type: 'bar', data, options });
}

function fillRows(tbodyId, rows, columns) {
  const tbody = $(tbodyId);
  tbody.replaceChildren();
  if (rows.length === 0) {
    const tr = tbody.insertRow();
    const td = tr.insertCell();
    td.colSpan = columns;
    td.className = 'empty';
    td.textContent = 'No reports';
    return;
  }
  for (const row of rows) {
    const tr = tbody.insertRow();
    for (const value of row) tr.insertCell().textContent = String(value);
  }
}

function showTime(iso) {
  return iso ? iso.replace('T', ' ').replace('Z', ' UTC') : '–';
}

// Shows a note when `text` is set, hides it otherwise.
function note(id, text) {
  const element = $(id);
  element.textContent = text || '';
  element.hidden = !text;
}

function renderMachines(summary) {
  const element = $('distinct-machines');
  const count = numberFormat.format(summary.distinct_machines);
  if (summary.distinct_machines_estimated) {
    element.textContent = `≈ ${count}`;
    element.title = 'An estimate (HyperLogLog), within 1 % of the exact count';
  } else {
    element.textContent = count;
    element.removeAttribute('title');
  }
}

function renderNotes(summary) {
  note('games-cut', summary.games_cut ? `top ${summary.games.length} games by reports` : '');
  note('outcome-cut', summary.outcome_cut
    ? `The ${summary.outcome.length} operation types with most reports; the others are not shown.`
    : '');
  note('raw-kept', summary.raw_kept_since
    ? `Raw reports are kept since ${showTime(summary.raw_kept_since)}: exports cover only those; `
      + 'the charts cover all history.'
    : '');
}

function render(summary) {
  $('total').textContent = numberFormat.format(summary.total);
  renderMachines(summary);
  renderNotes(summary);
  $('first').textContent = showTime(summary.first);
  $('last').textContent = showTime(summary.last);
  $('bucket').textContent = summary.total > 0 ? `(per ${summary.bucket}, UTC)` : '';
  addGameOptions(summary.games);

  drawChart('overTime', 'over-time-chart', overTimeData(summary), stackedOptions('x'));
  drawChart('outcome', 'outcome-chart', outcomeData(summary), stackedOptions('x'));
  drawChart('errors', 'errors-chart', errorsData(summary),
    { ...stackedOptions('y'), plugins: { legend: { display: false } } });

  fillRows('over-time-rows', summary.over_time.map((s) => [
    s.game_id === null ? seriesName(s, summary.other_games ?? 0) : s.game_id,
    s.points.reduce((sum, p) => sum + p.count, 0)]), 2);
  fillRows('outcome-rows', summary.outcome.map((o) => [o.oper_type, o.success, o.failure]), 3);
  fillRows('errors-rows', summary.top_errors.map((e) => [e.error_code, e.count]), 2);
}

// --- loading ---------------------------------------------------------------------------

function updateLinks(filters) {
  $('export-csv').href = `./api/reports?${query(filters, { format: 'csv' })}`;
  $('export-json').href = `./api/reports?${query(filters, { format: 'json' })}`;
  const search = query(filters);
  const url = `${window.location.pathname}${search ? `?${search}` : ''}`;
  window.history.replaceState(null, '', url);
}

function setState(state, message) {
  dashboard.state = state;
  document.body.dataset.state = state;
  const status = $('status');
  status.textContent = message;
  status.classList.toggle('error', state === 'error');
}

let latestRequest = 0;

async function load(filters, preset = null) {
  const request = ++latestRequest;
  dashboard.filters = filters;
  updateLinks(filters);
  // The range's origin: the preset clicked, else "All" when there is no range, else
  // none (typed or from the address). Editing a field by hand unmarks them all.
  const all = document.querySelector('.presets button[data-span=""]');
  markPreset(preset ?? (filters.from || filters.to ? null : all));
  setState('loading', 'Loading…');
  try {
    const response = await fetch(`./api/summary?${query(filters)}`, { cache: 'no-store' });
    const body = await response.text();
    if (request !== latestRequest) return;  // a newer request owns the page
    if (!response.ok) {
      throw new Error(`${response.status}: ${body.trim() || response.statusText}`);
    }
    const summary = JSON.parse(body);
    dashboard.summary = summary;
    dashboard.error = null;
    render(summary);
    // When the page first showed a summary, in ms since its navigation began (the
    // browser's own clock: what a user waits, without a test driver's overhead).
    if (dashboard.drawnMs === null) dashboard.drawnMs = performance.now();
    dashboard.generation += 1;
    setState('ready', `Updated ${new Date().toISOString().replace('T', ' ').slice(0, 19)} UTC`);
  } catch (error) {
    if (request !== latestRequest) return;
    dashboard.error = String(error.message || error);
    dashboard.generation += 1;
    setState('error', `Could not load the summary (${dashboard.error})`);
  }
}

function start() {
  const initial = filtersFromLocation();
  writeForm(initial);
  const form = $('filters');
  form.addEventListener('submit', (event) => {
    event.preventDefault();
    load(readForm());
  });
  $('filters-clear').addEventListener('click', () => {
    writeForm({});
    load({});
  });
  // A preset changes only the time range; the chosen game stays.
  for (const button of document.querySelectorAll('.presets button')) {
    button.addEventListener('click', () => {
      const range = presetRange(Number(button.dataset.span));
      form.elements.from.value = range.from;
      form.elements.to.value = range.to;
      load(readForm(), button);
    });
  }
  for (const field of [form.elements.from, form.elements.to]) {
    field.addEventListener('input', () => markPreset(null));
  }
  load(initial);
}

if (document.readyState === 'loading') {
  document.addEventListener('DOMContentLoaded', start);
} else {
  start();
}
