// The admin dashboard: reads /api/summary with the page's filters and draws it.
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

const PALETTE = [
  '#2f6db5', '#e8853a', '#3a9e5c', '#c9463d', '#8a63b8',
  '#8c6d4f', '#d46fb0', '#6f7782', '#b5b02f', '#2fb0b5',
];
const SUCCESS_COLOR = '#3a9e5c';
const FAILURE_COLOR = '#c9463d';
const BUCKET_MS = { minute: 60_000, hour: 3_600_000, day: 86_400_000 };
// Gaps between buckets are drawn as zeros, up to this many buckets (beyond it only
// the buckets that have reports are shown).
const MAX_FILLED_BUCKETS = 2000;

const dashboard = {
  state: 'loading',
  generation: 0,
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
  if (filters.game_id !== undefined) addGameOption(filters.game_id);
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

function addGameOption(gameId) {
  const text = String(gameId);
  if (knownGames.has(text)) return;
  knownGames.add(text);
  const select = $('filters').elements.game_id;
  const numbers = [...knownGames].map(Number).sort((a, b) => a - b);
  const keep = select.value;
  select.length = 1;  // "All games"
  for (const n of numbers) select.add(new Option(String(n), String(n)));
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

function overTimeData(summary) {
  const times = bucketTimes(summary.over_time, summary.bucket);
  const index = new Map(times.map((t, i) => [t, i]));
  const datasets = summary.over_time.map((series, i) => {
    const data = new Array(times.length).fill(0);
    for (const p of series.points) data[index.get(Date.parse(p.t))] += p.count;
    return {
      label: `game ${series.game_id}`,
      gameId: series.game_id,
      data,
      backgroundColor: PALETTE[i % PALETTE.length],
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

function render(summary) {
  $('total').textContent = String(summary.total);
  $('distinct-machines').textContent = String(summary.distinct_machines);
  $('first').textContent = showTime(summary.first);
  $('last').textContent = showTime(summary.last);
  $('bucket').textContent = summary.total > 0 ? `(per ${summary.bucket}, UTC)` : '';
  for (const g of summary.games) addGameOption(g);

  drawChart('overTime', 'over-time-chart', overTimeData(summary), stackedOptions('x'));
  drawChart('outcome', 'outcome-chart', outcomeData(summary), stackedOptions('x'));
  drawChart('errors', 'errors-chart', errorsData(summary),
    { ...stackedOptions('y'), plugins: { legend: { display: false } } });

  fillRows('over-time-rows', summary.over_time.map((s) => [
    s.game_id, s.points.reduce((sum, p) => sum + p.count, 0)]), 2);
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

async function load(filters) {
  const request = ++latestRequest;
  dashboard.filters = filters;
  updateLinks(filters);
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
  $('filters').addEventListener('submit', (event) => {
    event.preventDefault();
    load(readForm());
  });
  $('filters-clear').addEventListener('click', () => {
    writeForm({});
    load({});
  });
  load(initial);
}

if (document.readyState === 'loading') {
  document.addEventListener('DOMContentLoaded', start);
} else {
  start();
}
