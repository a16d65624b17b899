// The dashboard in Debian's Chromium, driven by playwright-core, against the real server on a
// loopback port with a temporary database and simulated sensors: login and its refusal, the
// cards, their refresh, the year plot over old readings, the CSV, the server log, phone width,
// accessible names and log-out. Screenshots go to the build's artifacts directory.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';

const BIN = process.env.TERVOLAN_BIN_DIR;
const WEB_ROOT = process.env.TERVOLAN_WEB_ROOT;
const ARTIFACTS = process.env.TERVOLAN_ARTIFACTS;
const CHROMIUM = '/usr/bin/chromium';
const { chromium } = createRequire(path.join(process.env.TERVOLAN_NODE_MODULES, '..', 'package.json'))(
  'playwright-core');

const USER = 'alice';
const PASSWORD = 's3cret';
const MACS = ['02AB0000A001', '02AB0000A002'];
// Device 1 gets a name and a description with markup: the page must show them as text.
const NAME = 'Cellar <img src=x onerror="window.injected=1">';
const DESCRIPTION = 'North wall <b>not bold</b>';
// Old readings of device 1, far beyond the raw retention (14 days): every 6 hours from 300 to 20
// days ago, colder than anything the simulator posts. The server's cleanup, run every second
// here, summarises their hours and deletes them, so the year plot draws them from the summaries.
const OLD_FROM_DAYS = 300;
const OLD_TO_DAYS = 20;
const OLD_STEP_S = 6 * 3600;
const OLD_T = -5;
const DAY = 86400;

const CHROMIUM_FLAGS = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'];

const RAW_RETENTION_DAYS = 14;

const started = []; // child processes, stopped in after()
let oldReadings = 0;
let tmp;
let base;
let context;
let page;
let pageErrors = [];

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

function run(program, args, input) {
  return execFileSync(program, args, { input, encoding: 'utf8', stdio: ['pipe', 'pipe', 'pipe'] });
}

function sql(statements) {
  return run('sqlite3', ['-cmd', '.timeout 5000', path.join(tmp, 't.db'), statements]).trim();
}

function startProcess(program, args, env) {
  const child = spawn(program, args, { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
  child.output = '';
  child.stdout.on('data', (chunk) => { child.output += chunk; });
  child.stderr.on('data', (chunk) => { child.output += chunk; });
  child.exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve(code ?? signal)));
  started.push(child);
  return child;
}

async function stopProcess(child) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  child.kill('SIGTERM');
  const ended = await Promise.race([child.exited.then(() => true), sleep(5000).then(() => false)]);
  if (!ended) {
    child.kill('SIGKILL');
    await child.exited;
  }
}

function portFree(port, host) {
  return new Promise((resolve) => {
    const probe = net.createServer();
    probe.once('error', (error) => resolve(error.code === 'EADDRNOTAVAIL'));
    probe.listen({ port, host, exclusive: true }, () => probe.close(() => resolve(true)));
  });
}

// The server on a free loopback port; another port when the chosen one was taken meanwhile.
async function startServer() {
  for (let attempt = 0; attempt < 5; attempt++) {
    const port = 20000 + Math.floor(Math.random() * 40000);
    if (!(await portFree(port, '127.0.0.1')) || !(await portFree(port, '::1'))) continue;
    const server = startProcess(path.join(BIN, 'tervoland'),
      ['--db-path', path.join(tmp, 't.db'), '--port', String(port), '--www-path', WEB_ROOT,
        '--cron-interval', '1']);
    for (let i = 0; i < 100 && server.exitCode === null; i++) {
      if (server.output.includes('listening on port')) return port;
      await sleep(50);
    }
    await stopProcess(server);
  }
  throw new Error('the server did not start');
}

// A request as the API's users make it, outside the browser.
async function api(method, target, body, user = USER, password = PASSWORD) {
  const response = await fetch(base + target, {
    method,
    headers: { Authorization: 'Basic ' + Buffer.from(user + ':' + password).toString('base64'),
      'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await response.text();
  assert.ok(response.ok, method + ' ' + target + ' answered ' + response.status + ' ' + text);
  return text ? JSON.parse(text) : null;
}

async function waitUntil(predicate, what, ms = 10000) {
  const end = Date.now() + ms;
  for (;;) {
    const value = await predicate();
    if (value) return value;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await sleep(100);
  }
}

async function screenshot(name) {
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  await page.screenshot({ path: path.join(ARTIFACTS, name), fullPage: true });
}

async function logIn(password = PASSWORD) {
  await page.getByLabel('User name').fill(USER);
  await page.getByLabel('Password').fill(password);
  await page.getByRole('button', { name: 'Log in' }).click();
}

function card(mac) {
  const shown = mac.match(/../g).join(':');
  return page.locator('.card').filter({ hasText: shown });
}

before(async () => {
  tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'tervolan-web-'));
  const db = path.join(tmp, 't.db');
  run(path.join(BIN, 'tervoland-admin'), ['--db-path', db, 'init']);
  run(path.join(BIN, 'tervoland-admin'), ['--db-path', db, '--password-stdin', '--role', 'admin', 'user', 'add', USER], PASSWORD + '\n');
  const user = sql(`SELECT id FROM users WHERE name = '${USER}'`);
  const now = Math.floor(Date.now() / 1000);
  const old = [];
  for (let t = now - OLD_FROM_DAYS * DAY; t <= now - OLD_TO_DAYS * DAY; t += OLD_STEP_S) {
    old.push(`(1, ${t}, ${OLD_T + (t % 7) / 10}, 99000, 70)`);
  }
  oldReadings = old.length;
  sql(`INSERT INTO devices (id, user_id, mac) VALUES (1, ${user}, '${MACS[0]}'), (2, ${user}, '${MACS[1]}');
       INSERT INTO data (device_id, timestamp, temperature, pressure, humidity) VALUES ${old.join(',')};`);

  base = `http://127.0.0.1:${await startServer()}/`;
  await waitUntil(() => sql(`SELECT (SELECT count(*) FROM data WHERE device_id = 1 AND
      timestamp < strftime('%s', 'now') - ${RAW_RETENTION_DAYS * DAY}) = 0 AND
      (SELECT sum(n) FROM data_hourly WHERE device_id = 1) = ${oldReadings}`) === '1',
  'the old readings moved into the hourly summaries');
  // The sensors post a few times on a fast clock (every 0.5 s, as a device with an update
  // interval of 5 s) and stop, so the values hold still while the page is compared with them.
  const sim = startProcess(path.join(BIN, 'tervolan-sim'),
    ['-s', base.slice(0, -1), '-u', USER, '-n', '2', '--mac-base', MACS[0], '--seed', '11',
      '--update-interval', '5', '--measure-interval', '5', '--rate', '10', '-t', '1.6', '-q'],
    { TERVOLAN_SIM_PASSWORD: PASSWORD });
  assert.equal(await sim.exited, 0, sim.output);
  await api('PATCH', 'api/devices', { id: 1, name: NAME, description: DESCRIPTION });

  context = await chromium.launchPersistentContext(path.join(tmp, 'profile'), {
    executablePath: CHROMIUM,
    args: CHROMIUM_FLAGS,
    viewport: { width: 1200, height: 900 },
    locale: 'en-US',
    timezoneId: 'UTC',
    acceptDownloads: true,
  });
  page = context.pages()[0] || (await context.newPage());
  page.on('pageerror', (error) => pageErrors.push(error.message));
});

after(async () => {
  if (context) await context.close();
  for (const child of started) await stopProcess(child);
  if (tmp) fs.rmSync(tmp, { recursive: true, force: true });
});

test('a wrong password is refused on the page, without the browser\'s own login dialog', async () => {
  // The browser's Basic dialog shows up here as an authentication challenge handed to the
  // browser; a headless one would otherwise cancel it silently.
  const cdp = await context.newCDPSession(page);
  const challenges = [];
  cdp.on('Fetch.requestPaused', (e) => cdp.send('Fetch.continueRequest', { requestId: e.requestId }).catch(() => {}));
  cdp.on('Fetch.authRequired', (e) => {
    challenges.push(e.request.url);
    cdp.send('Fetch.continueWithAuth', { requestId: e.requestId,
      authChallengeResponse: { response: 'CancelAuth' } }).catch(() => {});
  });
  await cdp.send('Fetch.enable', { handleAuthRequests: true, patterns: [{ urlPattern: '*/api/*' }] });
  try {
    await page.goto(base);
    await logIn('wrong');
    await page.getByText('Wrong user name or password').waitFor();
    assert.equal(await page.locator('#login-form').isVisible(), true);
    assert.equal(await page.locator('#devices-view').isVisible(), false);
    assert.equal(await page.getByLabel('Password').inputValue(), '');
    assert.deepEqual(challenges, []);
  } finally {
    await cdp.send('Fetch.disable');
    await cdp.detach();
  }
});

test('the cards show the simulated readings, battery, alert state and data age', async () => {
  await page.goto(base);
  await logIn();
  await page.locator('.card').nth(1).waitFor();
  await screenshot('dashboard-desktop.png');
  const devices = await api('GET', 'api/devices');
  assert.equal(devices.length, 2);
  for (const device of devices) {
    assert.ok(device.timestamp > 0, 'the simulator posted for ' + device.mac);
    const text = await card(device.mac).innerText();
    const one = (v) => v.toFixed(1);
    for (const expected of [one(device.T) + ' °C', (device.P / 1000).toFixed(2) + ' kPa', one(device.H) + ' %',
      device.battery.toFixed(0) + ' %', (device.voltage / 1000).toFixed(2) + ' V']) {
      assert.ok(text.includes(expected), `card of ${device.mac} lacks "${expected}":\n${text}`);
    }
    assert.match(text, device.data_alert || device.power_alert ? /Alert/ : /No alert/);
    assert.match(text, /Updated (just now|\d+ s ago)/);
  }
  // Server texts are text: the markup in the name and description shows as typed.
  const named = card(MACS[0]);
  assert.equal(await named.locator('h3').innerText(), NAME);
  assert.equal(await named.locator('.description').innerText(), DESCRIPTION);
  assert.equal(await page.locator('.card img, .card b').count(), 0);
  assert.equal(await page.evaluate(() => window.injected), undefined);
});

test('a card follows a new reading within its device\'s update interval', async () => {
  // The simulator reported an update interval of 5 s, the page's floor.
  await api('POST', 'api/data', { mac: MACS[1], age: 0, T: 42.25, P: 98765, H: 12.5 });
  await waitUntil(async () => (await card(MACS[1]).innerText()).includes('42.3 °C'), 'the new reading', 9000);
  const text = await card(MACS[1]).innerText();
  assert.ok(text.includes('98.77 kPa') && text.includes('12.5 %'), text);
});

test('the year plot draws the old readings and the CSV holds the buckets it shows', async () => {
  await card(MACS[0]).getByRole('link').click();
  await page.getByRole('button', { name: '1 year' }).click();
  await page.waitForFunction(() => location.hash.endsWith('/year'));
  await page.locator('figure.plot[data-quantity="T"] canvas').waitFor();
  assert.equal(await page.getByRole('button', { name: '1 year' }).getAttribute('aria-pressed'), 'true');
  await screenshot('dashboard-device-year.png');

  // The text alternative names the window's extremes: the old readings are the coldest.
  const summary = await page.locator('#plot-summary-T').innerText();
  assert.match(summary, new RegExp('lowest ' + OLD_T.toFixed(1) + ' °C'));

  // Pixels of the temperature line where the old readings lie (the plot spans the whole year).
  const drawn = await page.evaluate(([fromDays, toDays]) => {
    const figure = document.querySelector('figure.plot[data-quantity="T"]');
    const canvas = figure.querySelector('canvas');
    const over = figure.querySelector('.u-over');
    const from = Number(figure.dataset.from), to = Number(figure.dataset.to);
    const ratio = canvas.width / canvas.getBoundingClientRect().width;
    const box = over.getBoundingClientRect(), frame = canvas.getBoundingClientRect();
    const columnOf = (days) => Math.round((box.left - frame.left +
      (to - days * 86400 - from) / (to - from) * box.width) * ratio);
    const data = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
    const red = (x) => {
      for (let y = 0; y < canvas.height; y++) {
        const i = (y * canvas.width + x) * 4;
        if (data[i] > 150 && data[i + 1] < 110 && data[i + 2] < 110) return true;
      }
      return false;
    };
    const columns = [];
    for (let x = columnOf(fromDays) + 2; x < columnOf(toDays) - 2; x += 10) columns.push(red(x));
    return { columns: columns.length, red: columns.filter(Boolean).length };
  }, [OLD_FROM_DAYS, OLD_TO_DAYS]);
  assert.ok(drawn.columns > 20, JSON.stringify(drawn));
  assert.ok(drawn.red > drawn.columns * 0.9, 'the old readings are drawn: ' + JSON.stringify(drawn));

  const [download] = await Promise.all([page.waitForEvent('download'),
    page.getByRole('button', { name: 'Download CSV' }).click()]);
  const csv = fs.readFileSync(await download.path(), 'utf8').trimEnd().split('\r\n');
  assert.equal(csv[0], 'time_utc,readings,temperature_mean_C,temperature_min_C,temperature_max_C,' +
    'pressure_mean_Pa,pressure_min_Pa,pressure_max_Pa,humidity_mean_pct,humidity_min_pct,humidity_max_pct');
  const rows = csv.slice(1).map((line) => line.split(','));
  const points = Number((await page.locator('#plot-summary-T').innerText()).match(/in (\d+) points?/)[1]);
  assert.equal(rows.length, points);
  const times = rows.map((row) => Date.parse(row[0]) / 1000);
  for (const [i, row] of rows.entries()) {
    assert.equal(row.length, 11, rows[i].join(','));
    assert.match(row[0], /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$/);
    if (i > 0) assert.ok(times[i] > times[i - 1], 'ascending time at ' + row[0]);
    const [mean, low, high] = row.slice(2, 5).map(Number);
    assert.ok(low <= mean && mean <= high, row.join(','));
  }
  const now = Date.now() / 1000;
  assert.ok(times[0] <= now - (OLD_FROM_DAYS - 2) * DAY, 'the oldest bucket holds the oldest readings: ' + rows[0][0]);
  const old = rows.filter((row, i) => times[i] < now - (OLD_TO_DAYS - 1) * DAY);
  assert.ok(old.length > 100, old.length + ' old buckets');
  assert.ok(old.every((row) => Math.abs(Number(row[2]) - OLD_T) < 1.5), 'old buckets keep their values');
  // Downsampled: at most the points asked for, several readings in a bucket.
  assert.ok(rows.length <= 600, rows.length + ' buckets');
  assert.ok(rows.some((row) => Number(row[1]) > 1));
  // The summarised and the raw readings, each counted once.
  const raw = Number(sql('SELECT count(*) FROM data WHERE device_id = 1'));
  const total = rows.reduce((sum, row) => sum + Number(row[1]), 0);
  assert.equal(total, oldReadings + raw, 'every reading of the year is counted once');
});

test('the server log shows the server\'s entries as text', async () => {
  // A miss in the web root logs the requested name, markup and all.
  assert.equal((await fetch(base + '%3Cem%3Emissing%3C/em%3E.txt')).status, 404);
  await page.getByRole('link', { name: 'Server log' }).click();
  const entry = page.locator('#log-table tbody tr').filter({ hasText: '<em>missing</em>.txt' });
  await entry.first().waitFor();
  assert.match(await entry.first().innerText(), /warning/);
  assert.equal(await page.locator('#log-table em').count(), 0);
});

test('at phone width nothing scrolls sideways', async () => {
  await page.setViewportSize({ width: 360, height: 740 });
  try {
    for (const [hash, name] of [['#/', 'dashboard-phone.png'], ['#/device/1/year', 'dashboard-phone-device.png'],
      ['#/log', null]]) {
      await page.evaluate((h) => { location.hash = h; }, hash);
      await page.waitForTimeout(300);
      if (hash.startsWith('#/device')) await page.locator('figure.plot canvas').first().waitFor();
      const widths = await page.evaluate(() => [document.documentElement.scrollWidth, window.innerWidth]);
      assert.ok(widths[0] <= widths[1], hash + ': page ' + widths[0] + ' px wide in a ' + widths[1] + ' px window');
      if (name) await screenshot(name);
    }
  } finally {
    await page.setViewportSize({ width: 1200, height: 900 });
  }
});

test('every control has an accessible name and every plot a text alternative', async () => {
  await page.evaluate(() => { location.hash = '#/device/1/day'; });
  await page.locator('figure.plot canvas').first().waitFor();
  const cdp = await context.newCDPSession(page);
  const { nodes } = await cdp.send('Accessibility.getFullAXTree');
  await cdp.detach();
  const named = (node) => node.name && String(node.name.value).trim() !== '';
  const roles = new Set(['button', 'link', 'textbox', 'combobox', 'checkbox', 'radio']);
  const controls = nodes.filter((node) => !node.ignored && roles.has(node.role?.value));
  assert.ok(controls.length > 8, controls.length + ' controls');
  assert.deepEqual(controls.filter((node) => !named(node)).map((node) => node.role.value), []);
  const images = nodes.filter((node) => !node.ignored && node.role?.value === 'image' && named(node));
  const plots = images.map((node) => node.name.value).filter((name) => /Newest .* lowest .* highest/.test(name));
  assert.equal(plots.length, 3, JSON.stringify(images.map((node) => node.name.value)));
});

test('log out forgets the login and nothing of it is stored', async () => {
  await page.getByRole('button', { name: 'Log out' }).click();
  await page.locator('#login-form').waitFor();
  assert.equal(await page.locator('.card').count(), 0);
  const stored = await page.evaluate(() => [localStorage.length, sessionStorage.length, document.cookie]);
  assert.deepEqual(stored, [0, 0, '']);
  // Going to a device without logging in shows the form, not the device.
  await page.evaluate(() => { location.hash = '#/device/1/day'; });
  await page.waitForTimeout(200);
  assert.equal(await page.locator('#device-view').isVisible(), false);
  assert.equal(await page.locator('#login-form').isVisible(), true);
  assert.deepEqual(pageErrors, []);
});
