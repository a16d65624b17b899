// The Tervolan dashboard: the logged-in user's devices with their newest readings, a device view
// with downsampled plots and a CSV download, and, for an administrator, the server log. It talks
// only to this server's REST API, with the server's own HTTP Basic login.
'use strict';

(function () {
  // The plotted windows, in seconds before now.
  const SPANS = {
    hour: { seconds: 3600, text: 'the last hour' },
    day: { seconds: 86400, text: 'the last day' },
    week: { seconds: 7 * 86400, text: 'the last week' },
    month: { seconds: 30 * 86400, text: 'the last month' },
    year: { seconds: 365 * 86400, text: 'the last year' },
  };
  // Buckets asked for per plot: about one per two pixels of a desktop-wide plot.
  const PLOT_POINTS = 600;
  // Devices are asked for their newest readings on their own update interval, within these bounds.
  const REFRESH_FLOOR_S = 5;
  const REFRESH_CEILING_S = 600;
  const REFRESH_DEFAULT_S = 60;
  const LOG_ROWS = 200;

  // The plotted quantities: wire member, screen unit and the factor from the wire unit.
  const QUANTITIES = [
    { key: 'T', name: 'Temperature', unit: '°C', scale: 1, digits: 1, csv: 'temperature', csvUnit: 'C',
      color: '#c0392b', band: 'rgba(192, 57, 43, 0.45)', fill: 'rgba(192, 57, 43, 0.15)' },
    { key: 'P', name: 'Pressure', unit: 'kPa', scale: 0.001, digits: 2, csv: 'pressure', csvUnit: 'Pa',
      color: '#2c6fbb', band: 'rgba(44, 111, 187, 0.45)', fill: 'rgba(44, 111, 187, 0.15)' },
    { key: 'H', name: 'Humidity', unit: '%', scale: 1, digits: 1, csv: 'humidity', csvUnit: 'pct',
      color: '#1e8a5a', band: 'rgba(30, 138, 90, 0.45)', fill: 'rgba(30, 138, 90, 0.15)' },
  ];
  const ROLES = { admin: 'administrator', user: 'user' };
  const SENSOR_REFUSED = 'A sensor login cannot use the dashboard: log in with your own user name.';
  const NEEDS_ADMIN = 'This needs an administrator';
  const LEVELS = { 4: 'error', 8: 'critical', 16: 'warning', 32: 'message', 64: 'info', 128: 'debug' };

  const $ = (id) => document.getElementById(id);

  // Everything the page knows. The credentials live here only, never in any storage.
  const state = {
    auth: null,
    user: '',
    role: null, // 'admin' or 'user'; null when the server has no roles (every login reads the log)
    devices: new Map(), // id -> device list entry
    intervals: new Map(), // id -> update interval (s), once asked for
    clockOffset: 0, // server clock minus this browser's, in seconds
    refreshTimer: 0,
    ageTimer: 0,
    view: null, // {device, span} while the device view shows
    shown: null, // what the device view plots: {device, span, meta, rows}
    plots: [],
    plotWidth: 0,
    plotRequest: 0,
  };

  class LoginRefused extends Error {}

  // The server answered, and not with what was asked for; `status` is the HTTP status.
  class ApiError extends Error {
    constructor(message, status) {
      super(message);
      this.status = status;
    }
  }

  // The "user:password" text of a Basic header: UTF-8, then Base64.
  function basicAuth(user, password) {
    const bytes = new TextEncoder().encode(user + ':' + password);
    let binary = '';
    for (const b of bytes) binary += String.fromCharCode(b);
    return 'Basic ' + btoa(binary);
  }

  // One GET under /api. credentials: 'omit' keeps the browser out of the login: it neither adds
  // credentials of its own nor opens its Basic dialog on a 401; the header is ours alone.
  async function api(path) {
    const response = await fetch(path, {
      headers: { Authorization: state.auth, Accept: 'application/json' },
      credentials: 'omit',
      cache: 'no-store',
    });
    if (response.status === 401) throw new LoginRefused('Wrong user name or password');
    const date = Date.parse(response.headers.get('Date') || '');
    if (!Number.isNaN(date)) state.clockOffset = Math.round((date - Date.now()) / 1000);
    let body = null;
    try {
      body = await response.json();
    } catch (e) {
      body = null;
    }
    if (!response.ok || (body && !Array.isArray(body) && body.message !== undefined)) {
      const message = body && typeof body.message === 'string' ? body.message : '';
      throw new ApiError(message || 'HTTP status ' + response.status, response.status);
    }
    return body;
  }

  function serverNow() {
    return Math.floor(Date.now() / 1000) + state.clockOffset;
  }

  function numberText(value, digits) {
    return new Intl.NumberFormat(undefined, {
      minimumFractionDigits: digits,
      maximumFractionDigits: digits,
    }).format(value);
  }

  function quantityText(q, wireValue) {
    return numberText(wireValue * q.scale, q.digits) + ' ' + q.unit;
  }

  function ageText(seconds) {
    if (seconds < 5) return 'just now';
    if (seconds < 120) return seconds + ' s ago';
    if (seconds < 7200) return Math.round(seconds / 60) + ' min ago';
    if (seconds < 2 * 86400) return Math.round(seconds / 3600) + ' h ago';
    return Math.round(seconds / 86400) + ' days ago';
  }

  function macText(mac) {
    return typeof mac === 'string' && mac.length === 12 ? mac.match(/../g).join(':') : String(mac || '');
  }

  function deviceName(device) {
    return device.name ? device.name : macText(device.mac);
  }

  function timeText(unixSeconds) {
    return new Date(unixSeconds * 1000).toLocaleString(undefined, {
      year: 'numeric', month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit',
    });
  }

  function isoUtc(unixSeconds) {
    return new Date(unixSeconds * 1000).toISOString().replace(/\.\d{3}Z$/, 'Z');
  }

  // A new element with text content (never markup: names, descriptions and log lines are the
  // server's texts).
  function el(tag, attributes, text) {
    const node = document.createElement(tag);
    for (const [name, value] of Object.entries(attributes || {})) node.setAttribute(name, value);
    if (text !== undefined) node.textContent = text;
    return node;
  }

  // ---- Login -------------------------------------------------------------------------------

  function showLogin(message) {
    stopRefresh();
    $('login-view').hidden = false;
    for (const id of ['devices-view', 'device-view', 'log-view', 'nav', 'session']) $(id).hidden = true;
    $('login-error').textContent = message || '';
    $('login-password').value = '';
    (message ? $('login-password') : $('login-user')).focus();
  }

  async function onLogin(event) {
    event.preventDefault();
    const user = $('login-user').value;
    const password = $('login-password').value;
    if (!user) {
      $('login-error').textContent = 'Enter a user name';
      return;
    }
    $('login-submit').disabled = true;
    $('login-error').textContent = '';
    state.auth = basicAuth(user, password);
    try {
      const me = await whoAmI();
      if (me && me.role === 'sensor') {
        state.auth = null;
        showLogin(SENSOR_REFUSED);
        return;
      }
      const devices = await api('/api/devices');
      state.user = user;
      state.role = me && ROLES[me.role] ? me.role : null;
      $('login-password').value = '';
      $('login-view').hidden = true;
      $('nav').hidden = false;
      $('nav-log').hidden = !mayReadLog();
      $('session').hidden = false;
      $('who').textContent = state.role ? user + ' (' + ROLES[state.role] + ')' : user;
      takeDevices(devices);
      route();
      scheduleRefresh();
      state.ageTimer = window.setInterval(updateAges, 1000);
    } catch (error) {
      state.auth = null;
      showLogin(error instanceof LoginRefused || error instanceof ApiError ? error.message
        : 'The server did not answer: ' + error.message);
    } finally {
      $('login-submit').disabled = false;
    }
  }

  // The login's name and role; null from a server without roles (it answers 404).
  async function whoAmI() {
    try {
      return await api('/api/me');
    } catch (error) {
      if (error instanceof ApiError && error.status === 404) return null;
      throw error;
    }
  }

  // Only an administrator reads the server log; a server without roles shows it to every login.
  function mayReadLog() {
    return state.role === null || state.role === 'admin';
  }

  function logOut() {
    state.auth = null;
    state.user = '';
    state.role = null;
    state.devices.clear();
    state.intervals.clear();
    state.view = null;
    state.shown = null;
    destroyPlots();
    $('cards').replaceChildren();
    $('log-table').tBodies[0].replaceChildren();
    $('who').textContent = '';
    history.replaceState(null, '', location.pathname);
    showLogin('');
  }

  // A refused login in the middle of a session (a changed password): back to the form.
  function handleError(error, statusId) {
    if (error instanceof LoginRefused) {
      state.auth = null;
      showLogin(error.message);
    } else if (statusId) {
      $(statusId).textContent = error.message;
    }
  }

  // ---- Devices -----------------------------------------------------------------------------

  function takeDevices(list) {
    const seen = new Set();
    for (const device of Array.isArray(list) ? list : []) {
      seen.add(device.id);
      state.devices.set(device.id, device);
      if (!state.intervals.has(device.id)) askInterval(device.id);
    }
    for (const id of [...state.devices.keys()]) if (!seen.has(id)) state.devices.delete(id);
    renderCards();
    if (state.view) renderDeviceFacts();
  }

  // The device's update interval comes with its configuration, not with the list.
  async function askInterval(id) {
    state.intervals.set(id, REFRESH_DEFAULT_S);
    try {
      const config = await api('/api/devices?device=' + id);
      if (config.update_interval > 0) state.intervals.set(id, config.update_interval);
      scheduleRefresh();
    } catch (error) {
      handleError(error);
    }
  }

  function refreshSeconds() {
    let seconds = REFRESH_CEILING_S;
    for (const id of state.devices.keys()) {
      seconds = Math.min(seconds, state.intervals.get(id) || REFRESH_DEFAULT_S);
    }
    if (state.devices.size === 0) seconds = REFRESH_DEFAULT_S;
    return Math.max(REFRESH_FLOOR_S, seconds);
  }

  // The list carries every device's newest values; it is fetched as often as the device with the
  // shortest update interval posts.
  function scheduleRefresh() {
    window.clearTimeout(state.refreshTimer);
    if (!state.auth) return;
    state.refreshTimer = window.setTimeout(refreshDevices, refreshSeconds() * 1000);
  }

  async function refreshDevices() {
    try {
      const previous = state.view ? state.devices.get(state.view.device) : null;
      takeDevices(await api('/api/devices'));
      $('devices-status').textContent = '';
      const current = state.view ? state.devices.get(state.view.device) : null;
      if (previous && current && current.timestamp !== previous.timestamp) loadPlots();
    } catch (error) {
      handleError(error, 'devices-status');
    }
    scheduleRefresh();
  }

  function stopRefresh() {
    window.clearTimeout(state.refreshTimer);
    window.clearInterval(state.ageTimer);
    state.refreshTimer = 0;
    state.ageTimer = 0;
  }

  function alertText(device) {
    if (device.data_alert && device.power_alert) return 'Alert: readings and battery';
    if (device.data_alert) return 'Alert: readings outside their limits';
    if (device.power_alert) return 'Alert: battery low';
    return 'No alert';
  }

  function readingsList(device) {
    const list = el('dl', { class: 'readings' });
    const add = (term, value, cls) => {
      const row = el('div', cls ? { class: cls } : {});
      row.append(el('dt', {}, term), el('dd', {}, value));
      list.append(row);
    };
    for (const q of QUANTITIES) add(q.name, device.timestamp ? quantityText(q, device[q.key]) : '–', 'q-' + q.key);
    add('Battery', numberText(device.battery, 0) + ' % (' + numberText(device.voltage / 1000, 2) + ' V)', 'battery');
    return list;
  }

  function cardFor(device) {
    const card = el('li', { class: 'card', 'data-device': String(device.id) });
    const alert = device.data_alert || device.power_alert;
    if (alert) card.classList.add('alerting');
    const title = el('h3');
    title.append(el('a', { href: '#/device/' + device.id + '/day' }, deviceName(device)));
    card.append(title);
    if (device.name) card.append(el('p', { class: 'mac' }, macText(device.mac)));
    if (device.description) card.append(el('p', { class: 'description' }, device.description));
    card.append(readingsList(device));
    const foot = el('p', { class: 'foot' });
    foot.append(el('span', { class: alert ? 'alert-state on' : 'alert-state' }, alertText(device)),
      el('span', { class: 'age', 'data-timestamp': String(device.timestamp || 0) }));
    card.append(foot);
    return card;
  }

  function renderCards() {
    const cards = [...state.devices.values()]
      .sort((a, b) => deviceName(a).localeCompare(deviceName(b)) || a.id - b.id)
      .map(cardFor);
    $('cards').replaceChildren(...cards);
    $('devices-status').textContent = cards.length ? '' : 'No devices yet: they appear here once they post readings.';
    updateAges();
  }

  // Data ages tick every second without asking the server.
  function updateAges() {
    const now = serverNow();
    for (const node of document.querySelectorAll('.age')) {
      const timestamp = Number(node.dataset.timestamp);
      node.textContent = timestamp > 0 ? 'Updated ' + ageText(Math.max(0, now - timestamp)) : 'No data yet';
      const card = node.closest('[data-device]');
      const interval = card ? state.intervals.get(Number(card.dataset.device)) : 0;
      node.classList.toggle('late', timestamp > 0 && interval > 0 && now - timestamp > 3 * interval);
    }
  }

  // ---- Routing -----------------------------------------------------------------------------

  function route() {
    if (!state.auth) return;
    const parts = location.hash.replace(/^#\/?/, '').split('/');
    for (const id of ['devices-view', 'device-view', 'log-view']) $(id).hidden = true;
    $('nav-devices').removeAttribute('aria-current');
    $('nav-log').removeAttribute('aria-current');
    if (parts[0] === 'device' && /^\d+$/.test(parts[1] || '')) {
      const span = SPANS[parts[2]] ? parts[2] : 'day';
      showDevice(Number(parts[1]), span);
    } else if (parts[0] === 'log') {
      state.view = null;
      destroyPlots();
      $('log-view').hidden = false;
      $('nav-log').setAttribute('aria-current', 'page');
      loadLog();
    } else {
      state.view = null;
      destroyPlots();
      $('devices-view').hidden = false;
      $('nav-devices').setAttribute('aria-current', 'page');
    }
  }

  // ---- Device view -------------------------------------------------------------------------

  function showDevice(id, span) {
    const changed = !state.view || state.view.device !== id || state.view.span !== span;
    state.view = { device: id, span };
    $('device-view').hidden = false;
    for (const button of document.querySelectorAll('.spans button')) {
      button.setAttribute('aria-pressed', String(button.dataset.span === span));
    }
    renderDeviceFacts();
    if (changed) loadPlots();
  }

  function renderDeviceFacts() {
    const device = state.devices.get(state.view.device);
    const title = device ? deviceName(device) : 'Device ' + state.view.device;
    $('device-title').textContent = title;
    document.title = title + ' – Tervolan';
    const facts = [];
    if (device) {
      if (device.name) facts.push(macText(device.mac));
      if (device.description) facts.push(device.description);
      const interval = state.intervals.get(device.id);
      if (interval) facts.push('posts every ' + interval + ' s');
      facts.push(alertText(device));
    } else {
      facts.push('This device is not in your device list.');
    }
    $('device-facts').textContent = facts.join(' · ');
  }

  function destroyPlots() {
    for (const plot of state.plots) plot.uplot.destroy();
    state.plots = [];
    $('plots').replaceChildren();
    $('csv').disabled = true;
    document.title = 'Tervolan';
  }

  // Downsampled buckets of the window: each with its age (from the bucket's start), the number of
  // readings and per quantity the mean and, when the server sends them, minimum and maximum.
  async function loadPlots() {
    const { device, span } = state.view;
    const request = ++state.plotRequest;
    $('plot-status').textContent = 'Loading ' + SPANS[span].text + '…';
    try {
      const reply = await api('/api/data?device=' + device + '&maxage=' + SPANS[span].seconds +
        '&points=' + PLOT_POINTS);
      if (request !== state.plotRequest || !state.view) return;
      const meta = reply.meta || {};
      const rows = (Array.isArray(reply.data) ? reply.data : []).slice()
        .sort((a, b) => b.age - a.age);
      state.shown = { device, span, meta, rows };
      drawPlots();
    } catch (error) {
      if (request === state.plotRequest) handleError(error, 'plot-status');
    }
  }

  // Plot columns: time at the bucket's middle, then per quantity mean, min and max. A gap of more
  // than two buckets (or, for raw rows, five typical steps) breaks the line.
  function plotColumns(shown, q) {
    const now = shown.meta.timestamp || serverNow();
    const width = shown.meta.bucket > 0 ? shown.meta.bucket : 0;
    // The newest bucket's middle can lie after now: it is drawn at now, inside the window.
    const times = shown.rows.map((row) => Math.min(now, now - row.age + width / 2));
    let gap = 2 * width;
    if (!width && times.length > 2) {
      const steps = times.slice(1).map((t, i) => t - times[i]).sort((a, b) => a - b);
      gap = 5 * Math.max(1, steps[Math.floor(steps.length / 2)]);
    }
    const x = [], mean = [], low = [], high = [];
    shown.rows.forEach((row, i) => {
      if (i > 0 && gap > 0 && times[i] - times[i - 1] > gap) {
        x.push((times[i] + times[i - 1]) / 2);
        mean.push(null); low.push(null); high.push(null);
      }
      x.push(times[i]);
      mean.push(scaled(q, row[q.key]));
      low.push(scaled(q, lowest(row, q)));
      high.push(scaled(q, highest(row, q)));
    });
    return [x, mean, low, high];
  }

  // A bucket without readings of a quantity holds null there; a raw row has no minimum or
  // maximum of its own.
  function scaled(q, value) {
    return value == null ? null : value * q.scale;
  }
  function lowest(row, q) {
    return row[q.key + '_min'] ?? row[q.key];
  }
  function highest(row, q) {
    return row[q.key + '_max'] ?? row[q.key];
  }

  // The text alternative of one plot: newest value, the window's extremes and its size.
  function plotSummary(shown, q) {
    const rows = shown.rows.filter((row) => row[q.key] != null);
    if (!rows.length) return 'No readings in ' + SPANS[shown.span].text + '.';
    const now = shown.meta.timestamp || serverNow();
    let low = Infinity, high = -Infinity;
    for (const row of rows) {
      low = Math.min(low, lowest(row, q));
      high = Math.max(high, highest(row, q));
    }
    // The newest reading comes from the device list; a bucket holds a mean.
    const device = state.devices.get(shown.device);
    const last = rows[rows.length - 1];
    const newest = device && device.timestamp > 0
      ? 'Newest ' + quantityText(q, device[q.key]) + ' (' + timeText(device.timestamp) + '). '
      : 'Newest mean ' + quantityText(q, last[q.key]) + ' (from ' + timeText(now - last.age) + '). ';
    const count = rows.reduce((sum, row) => sum + (row.n || 1), 0);
    return newest +
      'Over ' + SPANS[shown.span].text + ': lowest ' + quantityText(q, low) + ', highest ' +
      quantityText(q, high) + ', from ' + count + (count === 1 ? ' reading' : ' readings') +
      ' in ' + rows.length + (rows.length === 1 ? ' point' : ' points') + '.';
  }

  // A value with gaps on both sides draws no line: it is marked as a point instead.
  function isolatedPoints(u, seriesIndex) {
    const values = u.data[seriesIndex];
    const points = [];
    for (let i = 0; i < values.length; i++) {
      if (values[i] != null && values[i - 1] == null && values[i + 1] == null) points.push(i);
    }
    return points;
  }

  // uPlot's time labels are American (12-hour clock, month first); where the browser's locale
  // reads a 24-hour clock, the labels do too, with the day before the month.
  const HOUR_CYCLE_24 = /h2[34]/.test(
    new Intl.DateTimeFormat(undefined, { hour: 'numeric' }).resolvedOptions().hourCycle || '');
  function dateFormatter(template) {
    if (HOUR_CYCLE_24) {
      template = template.replace(/\{h\}\{aa\}/g, '{HH}:{mm}').replace(/\{h\}/g, '{HH}')
        .replace(/\{aa\}/g, '').replace(/\{M\}\/\{D\}\/\{YY\}/g, '{D}.{M}.{YY}')
        .replace(/\{M\}\/\{D\}/g, '{D}.{M}.');
    }
    return uPlot.fmtDate(template);
  }

  function plotOptions(q, width, range) {
    const value = (u, v) => (v == null ? '–' : numberText(v, q.digits));
    return {
      width,
      height: width < 520 ? 170 : 220,
      scales: { x: { time: true, range: () => range } },
      fmtDate: dateFormatter,
      legend: { live: true },
      cursor: { drag: { x: false, y: false } },
      series: [
        { label: 'Time', value: (u, v) => (v == null ? '–' : timeText(v)) },
        { label: 'mean', stroke: q.color, width: 2, value,
          points: { show: true, size: 6, fill: q.color, filter: isolatedPoints } },
        { label: 'min', stroke: q.band, width: 1, value, points: { show: false } },
        { label: 'max', stroke: q.band, width: 1, value, points: { show: false } },
      ],
      bands: [{ series: [3, 2], fill: q.fill }],
      axes: [
        { stroke: '#444', grid: { stroke: '#e6e6e6' }, ticks: { stroke: '#ccc' } },
        { stroke: '#444', grid: { stroke: '#e6e6e6' }, ticks: { stroke: '#ccc' }, size: 58 },
      ],
    };
  }

  function plotWidth() {
    return Math.max(200, $('plots').clientWidth - 2);
  }

  function drawPlots() {
    const shown = state.shown;
    destroyPlots();
    renderDeviceFacts();
    const now = shown.meta.timestamp || serverNow();
    const range = [now - SPANS[shown.span].seconds, now];
    $('plot-status').textContent = shown.rows.length ? '' : 'No readings in ' + SPANS[shown.span].text + '.';
    $('csv').disabled = shown.rows.length === 0;
    if (!shown.rows.length) return;
    for (const q of QUANTITIES) {
      const figure = el('figure', { class: 'plot', 'data-quantity': q.key,
        'data-from': String(range[0]), 'data-to': String(range[1]) });
      const captionId = 'plot-caption-' + q.key;
      const summaryId = 'plot-summary-' + q.key;
      figure.append(el('figcaption', { id: captionId }, q.name + ' (' + q.unit + '), ' + SPANS[shown.span].text));
      const canvasBox = el('div', { class: 'plot-canvas', role: 'img',
        'aria-labelledby': captionId + ' ' + summaryId });
      figure.append(canvasBox, el('p', { id: summaryId, class: 'plot-summary' }, plotSummary(shown, q)));
      $('plots').append(figure);
      const uplot = new uPlot(plotOptions(q, plotWidth(), range), plotColumns(shown, q), canvasBox);
      state.plots.push({ q, uplot });
    }
  }

  function resizePlots() {
    const width = plotWidth();
    if (width === state.plotWidth) return;
    state.plotWidth = width;
    for (const plot of state.plots) {
      plot.uplot.setSize({ width, height: width < 520 ? 170 : 220 });
    }
  }

  function csvNumber(value) {
    return value == null ? '' : String(Number(value.toFixed(3)));
  }

  // The shown window as CSV: one line per bucket, its start in ISO 8601 UTC, the number of
  // readings, then mean, minimum and maximum of each quantity in the API's units.
  function csvText(shown) {
    const header = ['time_utc', 'readings'];
    for (const q of QUANTITIES) {
      for (const part of ['mean', 'min', 'max']) header.push(q.csv + '_' + part + '_' + q.csvUnit);
    }
    const now = shown.meta.timestamp || serverNow();
    const lines = [header.join(',')];
    for (const row of shown.rows) {
      const fields = [isoUtc(now - row.age), String(row.n || 1)];
      for (const q of QUANTITIES) {
        fields.push(csvNumber(row[q.key]), csvNumber(lowest(row, q)), csvNumber(highest(row, q)));
      }
      lines.push(fields.join(','));
    }
    return lines.join('\r\n') + '\r\n';
  }

  function downloadCsv() {
    const shown = state.shown;
    if (!shown || !shown.rows.length) return;
    const device = state.devices.get(shown.device);
    const name = (device ? deviceName(device) : 'device-' + shown.device)
      .replace(/[^A-Za-z0-9._-]+/g, '-');
    const link = el('a', { download: 'tervolan-' + name + '-' + shown.span + '.csv' });
    link.href = URL.createObjectURL(new Blob([csvText(shown)], { type: 'text/csv' }));
    document.body.append(link);
    link.click();
    link.remove();
    window.setTimeout(() => URL.revokeObjectURL(link.href), 10000);
  }

  // ---- Server log --------------------------------------------------------------------------

  // A login that may not read the log is told so, without the log's controls.
  function refuseLog() {
    $('nav-log').hidden = true;
    $('log-tools').hidden = true;
    $('log-table').hidden = true;
    $('log-table').tBodies[0].replaceChildren();
    $('log-status').textContent = NEEDS_ADMIN;
  }

  async function loadLog() {
    if (!mayReadLog()) {
      refuseLog();
      return;
    }
    $('log-tools').hidden = false;
    $('log-table').hidden = false;
    const mask = $('log-level').value;
    $('log-status').textContent = 'Loading…';
    try {
      const reply = await api('/api/logs?last=' + LOG_ROWS + (mask ? '&levelmask=' + mask : ''));
      const now = (reply.meta && reply.meta.timestamp) || serverNow();
      const rows = (Array.isArray(reply.data) ? reply.data : []).map((entry) => {
        const row = el('tr', { class: 'level-' + (LEVELS[entry.level] || 'other') });
        row.append(el('td', { class: 'time' }, timeText(now - entry.age)),
          el('td', {}, LEVELS[entry.level] || String(entry.level)),
          el('td', { class: 'message' }, String(entry.message ?? '')));
        return row;
      });
      $('log-table').tBodies[0].replaceChildren(...rows);
      $('log-status').textContent = rows.length ? '' : 'No entries.';
    } catch (error) {
      if (error instanceof ApiError && error.status === 403) refuseLog();
      else handleError(error, 'log-status');
    }
  }

  // ---- Start -------------------------------------------------------------------------------

  function start() {
    $('login-form').addEventListener('submit', onLogin);
    $('logout').addEventListener('click', logOut);
    $('csv').addEventListener('click', downloadCsv);
    $('log-refresh').addEventListener('click', loadLog);
    $('log-level').addEventListener('change', loadLog);
    for (const button of document.querySelectorAll('.spans button')) {
      button.addEventListener('click', () => {
        if (state.view) location.hash = '#/device/' + state.view.device + '/' + button.dataset.span;
      });
    }
    window.addEventListener('hashchange', route);
    new ResizeObserver(resizePlots).observe($('plots'));
    showLogin('');
  }

  start();
})();
