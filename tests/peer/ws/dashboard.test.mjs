// The dashboard of brelvane-mqttd --http in headless Chromium (driven by
// playwright-core): its first paint already has the broker's data, it shows
// the counters and follows a publish, lists a connected client and
// disconnects it, deletes a retained message, publishes from the page to an
// MQTT subscriber, switches payload views (binary payloads as hex unless
// asked), shows the storage warning, lists persistent sessions with their
// expiry and discards an offline one, asks before every destructive action,
// reads at 1400 and 420 pixels wide, and renders hostile topics, payloads
// and client ids as inert text. Every test keeps a screenshot:
// dashboard-*.png in the artifacts folder it prints (BV_ARTIFACTS, else
// build/<preset>/artifacts beside the daemon).
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import mqtt from 'mqtt';
import { chromium } from 'playwright-core';

import { ROOT, freePort } from './broker.mjs';

const CHROMIUM = process.env.BV_CHROMIUM || '/usr/bin/chromium';
const CHROMIUM_ARGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
  '--disable-component-update', '--disable-sync', '--no-first-run', '--disable-quic',
];
const WAIT_MS = 15000;
const TOKEN = 'dashboard-test-token-42';

function daemonPath() {
  if (process.env.BV_DAEMON) return path.resolve(ROOT, process.env.BV_DAEMON);
  for (const build of ['release', 'dev']) {
    const candidate = path.join(ROOT, 'build', build, 'daemon', 'brelvane-mqttd');
    if (fs.existsSync(candidate)) return candidate;
  }
  throw new Error('no broker daemon: build it or set BV_DAEMON');
}

const ARTIFACTS = process.env.BV_ARTIFACTS
  || path.resolve(path.dirname(daemonPath()), '..', 'artifacts');

// Starts the daemon with --http; resolves once it announced the dashboard.
async function startDaemon(args, cwd) {
  const port = await freePort();
  const httpPort = await freePort();
  const child = spawn(daemonPath(), ['--port', String(port), '--ws-port', '0', '--quiet',
    '--http', String(httpPort), '--http-token', TOKEN, ...args],
  { cwd, stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  // 'close' comes after the output pipes reached their end (see broker.mjs).
  const exited = new Promise((resolve) => child.once('close', (code) => resolve(code)));
  await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`daemon did not start: ${output}`)), WAIT_MS);
    child.stdout.on('data', (chunk) => {
      output += chunk;
      if (/dashboard on http:\/\/\S+\//.test(output)) {
        clearTimeout(timer);
        resolve();
      }
    });
    child.stderr.on('data', (chunk) => { output += chunk; });
    exited.then((code) => {
      clearTimeout(timer);
      reject(new Error(`daemon exited (${code}) before serving: ${output}`));
    });
  });
  return {
    port,
    url: `http://127.0.0.1:${httpPort}/`,
    async stop() {
      if (child.exitCode !== null) return child.exitCode;
      child.kill('SIGTERM');
      const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
      const code = await exited;
      clearTimeout(timer);
      return code;
    },
  };
}

let daemon;
let workDir;
let context;

before(async () => {
  workDir = fs.mkdtempSync(path.join(os.tmpdir(), 'bv-dashboard-'));
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  console.log(`# dashboard screenshots in ${ARTIFACTS}`);
  // Storage is refused (its folder would be inside a file), which leaves a
  // warning for the page to show.
  fs.writeFileSync(path.join(workDir, 'afile'), '');
  daemon = await startDaemon(['--storage', 'afile/sub'], workDir);
  assert.ok(fs.existsSync(CHROMIUM), `${CHROMIUM} is missing (apt-get install chromium)`);
  context = await chromium.launchPersistentContext(path.join(workDir, 'profile'), {
    executablePath: CHROMIUM, headless: true, args: CHROMIUM_ARGS, timeout: 30000,
    viewport: { width: 1280, height: 1800 },
  });
});

after(async () => {
  if (context) await context.close();
  if (daemon) assert.equal(await daemon.stop(), 0);
  if (workDir) fs.rmSync(workDir, { recursive: true, force: true });
});

async function getJson(apiPath) {
  const response = await fetch(`${daemon.url}${apiPath}`);
  return response.json();
}

async function connect(clientId, options = {}, port = daemon.port) {
  return mqtt.connectAsync(`mqtt://127.0.0.1:${port}`, {
    clientId, reconnectPeriod: 0, connectTimeout: WAIT_MS, ...options,
  });
}

async function publish(clientId, messages, port = daemon.port) {
  const client = await connect(clientId, {}, port);
  for (const [topic, payload, options] of messages) {
    await client.publishAsync(topic, payload, { qos: 1, ...options });
  }
  await client.endAsync();
}

// Opens the dashboard, recording script errors, failed requests and CSP
// violations. `allowFailed` names requests the test makes fail itself.
async function openDashboard({ allowFailed = null, base = null } = {}) {
  const origin = base || daemon.url;
  const page = await context.newPage();
  page.setDefaultTimeout(WAIT_MS);
  const problems = [];
  page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
  page.on('console', (message) => {
    // A request the test aborts is logged without its address.
    if (message.type() === 'error' && !/favicon/.test(message.text())
      && !(allowFailed && /^Failed to load resource/.test(message.text()))) {
      problems.push(`console: ${message.text()}`);
    }
  });
  page.on('requestfailed', (request) => {
    if (!(allowFailed && allowFailed.test(request.url()))) problems.push(`failed: ${request.url()}`);
  });
  page.on('request', (request) => {
    if (!request.url().startsWith(origin)) problems.push(`external: ${request.url()}`);
  });
  return { page, problems };
}

async function screenshot(page, name) {
  const file = path.join(ARTIFACTS, `dashboard-${name}.png`);
  await page.screenshot({ path: file, fullPage: true });
  return file;
}

async function enterToken(page, token = TOKEN) {
  await page.locator('#token').fill(token);
}

const counter = (page, key) => page.locator(`#stat-${key}`);
const rowCells = (row) => row.locator('td').allTextContents();

test('the first paint already shows the broker\'s data', { timeout: 90000 }, async () => {
  await publish('first-paint', [['paint/a', 'painted', { retain: true }]]);
  const holder = await connect('holding-on');
  await holder.subscribeAsync('paint/#');
  // Wait for two rate samples that include the publish: the chart is then
  // drawn from the program's history, not from the page's own looks.
  const deadline = Date.now() + WAIT_MS;
  while ((await getJson('api/rates')).samples.filter((s) => s[1] > 0).length < 2) {
    assert.ok(Date.now() < deadline, 'the rate samples never showed the publish');
    await new Promise((resolve) => setTimeout(resolve, 200));
  }
  // Every read of the API fails: what the page shows came with it.
  const { page, problems } = await openDashboard({ allowFailed: /\/api\// });
  try {
    await page.route('**/api/**', (route) => route.abort());
    await page.goto(daemon.url, { waitUntil: 'domcontentloaded' });
    await page.waitForFunction(() => !document.documentElement.classList.contains('booting'));
    const stats = await getJson('api/stats');
    assert.equal(await page.locator('#broker-status').textContent(), 'running');
    assert.equal(await counter(page, 'total_received').textContent(), String(stats.total_received));
    assert.equal(await counter(page, 'retained_count').textContent(), String(stats.retained_count));
    assert.equal(await page.locator('#clients tbody tr[data-client-id="holding-on"]').count(), 1);
    assert.equal(await page.locator('#retained tbody tr[data-topic="paint/a"]').count(), 1);
    assert.match(await page.locator('#chart-note').textContent(), /^\d+ samples since/);
    assert.ok(!/loading/i.test(await page.locator('body').innerText()));
    await screenshot(page, 'first-paint');
    assert.deepEqual(problems, []);
  } finally {
    await page.close();
    await holder.endAsync();
  }
});

test('the dashboard shows the counters and follows a publish', { timeout: 90000 }, async () => {
  const { page, problems } = await openDashboard();
  try {
    await page.goto(daemon.url);
    const before = await getJson('api/stats');
    assert.equal(await counter(page, 'total_received').textContent(), String(before.total_received));
    assert.equal(await page.locator('header #ports').textContent(), `mqtt://127.0.0.1:${daemon.port}`);

    await publish('sensor-7', [['plant/b', 'second'], ['plant/b', 'second again'],
      ['plant/c', 'third', { retain: true }]]);
    const received = String(before.total_received + 3);
    await page.waitForFunction((n) => document.getElementById('stat-total_received').textContent === n,
      received);
    await page.waitForFunction(() => document.querySelector('#messages tbody tr td:nth-child(4)')
      ?.textContent === 'plant/c');
    // Newest first, with the publisher's id.
    const cells = await rowCells(page.locator('#messages tbody tr').first());
    assert.deepEqual([cells[2], cells[3], cells[6]], ['sensor-7', 'plant/c', 'third']);
    // The topic tree knows every topic, and its search narrows it.
    await page.waitForFunction(() => Array.from(document.querySelectorAll('#topic-tree .node'))
      .some((n) => n.textContent === 'c' && n.title === 'plant/c'));
    await page.locator('#tree-search').fill('plant/b');
    await page.waitForFunction(() => /1 found/.test(document.getElementById('tree-count').textContent));
    assert.deepEqual(await page.locator('#topic-tree .node').allTextContents(), ['plant', 'b']);
    await page.locator('#tree-search').fill('');

    // Storage status and its warning.
    const warning = page.locator('#storage-warning');
    assert.equal(await warning.isVisible(), true);
    assert.match(await warning.textContent(), /storage disabled: cannot create directory 'afile\/sub'/);
    assert.equal(await page.locator('#storage-active').textContent(), 'no');
    assert.equal(await page.locator('#storage-dir').textContent(), 'afile/sub');
    await screenshot(page, 'counters');
    assert.deepEqual(problems, []);
  } finally {
    await page.close();
  }
});

test('a connected client is listed, filtered and disconnected', { timeout: 90000 }, async () => {
  const victim = await connect('victim-1');
  await victim.subscribeAsync('v/#', { qos: 1 });
  const bystander = await connect('bystander');
  const closed = new Promise((resolve) => victim.once('close', resolve));
  const { page, problems } = await openDashboard();
  try {
    await page.goto(daemon.url);
    const row = page.locator('#clients tbody tr[data-client-id="victim-1"]');
    await row.waitFor();
    const cells = await rowCells(row);
    assert.equal(cells[0], 'victim-1');
    assert.match(cells[2], /^127\.0\.0\.1:\d+$/);
    assert.equal(cells[3], 'tcp');
    assert.match(cells[9], /v\/# \(qos 1\)/);
    await page.locator('#clients-filter').fill('victim');
    await page.waitForFunction(() => document.querySelectorAll('#clients tbody tr').length === 1);

    // Asked first: a No does nothing.
    page.once('dialog', (dialog) => {
      assert.match(dialog.message(), /^Disconnect client victim-1\? Its will is published\.$/);
      dialog.dismiss();
    });
    await row.locator('button', { hasText: 'Disconnect' }).click();
    await page.waitForFunction(() => document.getElementById('publish-result').textContent === 'cancelled');
    page.on('dialog', (dialog) => dialog.accept());
    // Without the token nothing happens.
    await row.locator('button', { hasText: 'Disconnect' }).click();
    await page.waitForFunction(() => /enter the token/.test(document.getElementById('publish-result').textContent));
    await enterToken(page, 'not-the-right-token');
    await row.locator('button', { hasText: 'Disconnect' }).click();
    await page.waitForFunction(() => /refused \(403\)/.test(document.getElementById('publish-result').textContent));
    assert.equal(victim.connected, true);

    await enterToken(page);
    await row.locator('button', { hasText: 'Disconnect' }).click();
    await closed;
    await row.waitFor({ state: 'detached' });
    await page.locator('#clients-filter').fill('');
    await page.locator('#clients tbody tr[data-client-id="bystander"]').waitFor();
    assert.equal(bystander.connected, true);
    await screenshot(page, 'clients');
    // The refusal, and nothing else.
    assert.deepEqual(problems,
      ['console: Failed to load resource: the server responded with a status of 403 (Forbidden)']);
  } finally {
    await page.close();
    victim.end(true);
    await bystander.endAsync();
  }
});

test('the retained browser deletes a retained message', { timeout: 90000 }, async () => {
  await publish('retainer', [['keep/this', 'kept', { retain: true }],
    ['drop/this', 'dropped', { retain: true }]]);
  const { page, problems } = await openDashboard();
  try {
    await page.goto(daemon.url);
    await enterToken(page);
    await page.locator('#retained-filter').fill('/this');
    await page.waitForFunction(() => document.querySelectorAll('#retained tbody tr').length === 2);
    const drop = page.locator('#retained tbody tr[data-topic="drop/this"]');
    assert.deepEqual((await rowCells(drop)).slice(0, 4), ['drop/this', '1', 'dropped', '7 B']);
    let asked = '';
    page.once('dialog', (dialog) => {
      asked = dialog.message();
      dialog.accept();
    });
    await drop.locator('button', { hasText: 'Delete' }).click();
    await drop.waitFor({ state: 'detached' });
    assert.equal(asked, 'Delete the retained message of drop/this?');
    const topics = (await getJson('api/topics')).filter((t) => t.retained).map((t) => t.topic);
    assert.ok(topics.includes('keep/this') && !topics.includes('drop/this'), topics.join());
    // A new subscriber gets only what is still retained.
    const late = await connect('late');
    const got = [];
    late.on('message', (topic) => got.push(topic));
    await late.subscribeAsync('+/this');
    await new Promise((resolve) => setTimeout(resolve, 300));
    await late.endAsync();
    assert.deepEqual(got, ['keep/this']);
    await screenshot(page, 'retained');
    assert.deepEqual(problems, []);
  } finally {
    await page.close();
  }
});

test('a publish from the page reaches an MQTT subscriber', { timeout: 90000 }, async () => {
  const listener = await connect('listener');
  await listener.subscribeAsync('from/page/#', { qos: 1 });
  const received = [];
  listener.on('message', (topic, payload, packet) => received.push({ topic, payload, packet }));
  const { page, problems } = await openDashboard();
  try {
    await page.goto(daemon.url);
    await enterToken(page);
    await page.locator('#publish-topic').fill('from/page/text');
    await page.locator('#publish-payload').fill('héllo from the page');
    await page.locator('#publish-qos').selectOption('1');
    await page.locator('#publish-button').click();
    await page.waitForFunction(() => /published on from\/page\/text/.test(document.getElementById('publish-result').textContent));
    // Binary, as hex, retained.
    await page.locator('#publish-topic').fill('from/page/bin');
    await page.locator('#publish-payload').fill('00 ff 10 41');
    await page.locator('#publish-encoding').selectOption('hex');
    await page.locator('#publish-retain').check();
    await page.locator('#publish-button').click();
    await page.waitForFunction(() => /published on from\/page\/bin/.test(document.getElementById('publish-result').textContent));
    const deadline = Date.now() + WAIT_MS;
    while (received.length < 2 && Date.now() < deadline) await new Promise((r) => setTimeout(r, 50));
    assert.equal(received.length, 2);
    assert.equal(received[0].topic, 'from/page/text');
    assert.equal(received[0].payload.toString('utf8'), 'héllo from the page');
    assert.equal(received[0].packet.qos, 1);
    assert.equal(received[1].topic, 'from/page/bin');
    assert.deepEqual([...received[1].payload], [0x00, 0xff, 0x10, 0x41]);
    // Live delivery does not carry the retain flag; the store has it.
    const retained = (await getJson('api/topics')).find((t) => t.topic === 'from/page/bin');
    assert.equal(retained.retained, true);
    await screenshot(page, 'publish');
    assert.deepEqual(problems, []);
  } finally {
    await page.close();
    await listener.endAsync();
  }
});

test('payloads show as text, pretty JSON or hex', { timeout: 90000 }, async () => {
  await publish('viewer', [['view/evil', '{"html":"<img src=x onerror=window.pwned=6>"}'],
    ['view/json', '{"temp":21.5,"tags":["a","b"]}'],
    ['view/bin', Buffer.from([0x00, 0x01, 0xfe, 0xff, 0x41])]]);
  const { page, problems } = await openDashboard();
  try {
    await page.goto(daemon.url);
    const payloadOf = async (topic) => {
      const row = page.locator('#messages tbody tr', { has: page.locator('td:nth-child(4)', { hasText: topic }) }).first();
      return (await rowCells(row))[6];
    };
    await page.waitForFunction(() => Array.from(document.querySelectorAll('#messages td:nth-child(4)'))
      .some((td) => td.textContent === 'view/bin'));
    // By default text stays text and anything else is hex.
    assert.equal(await payloadOf('view/json'), '{"temp":21.5,"tags":["a","b"]}');
    assert.match(await payloadOf('view/bin'), /^000000 {2}00 01 fe ff 41 +\.\.\.\.A$/);
    await page.locator('input[name="payload-view"][value="text"]').check();
    await page.waitForFunction(() => document.querySelector('#messages tbody').textContent.includes('\\x00'));
    assert.equal(await payloadOf('view/bin'), '\\x00\\x01\ufffd\ufffdA');

    await page.locator('input[name="payload-view"][value="json"]').check();
    await page.waitForFunction(() => document.querySelector('#messages tbody').textContent.includes('"temp": 21.5'));
    assert.equal(await payloadOf('view/json'), '{\n  "temp": 21.5,\n  "tags": [\n    "a",\n    "b"\n  ]\n}');
    assert.match(await payloadOf('view/bin'), /^\(not JSON\) /);
    assert.equal(await payloadOf('view/evil'), '{\n  "html": "<img src=x onerror=window.pwned=6>"\n}');

    await page.locator('input[name="payload-view"][value="hex"]').check();
    await page.waitForFunction(() => document.querySelector('#messages tbody').textContent.includes('00 01 fe ff 41'));
    assert.match(await payloadOf('view/bin'), /^000000 {2}00 01 fe ff 41 +\.\.\.\.A$/);

    // The detail pane follows the view too.
    await page.locator('#messages tbody tr', { has: page.locator('td:nth-child(4)', { hasText: 'view/json' }) }).first().click();
    await page.locator('#message-detail').waitFor();
    assert.match(await page.locator('#detail-payload').textContent(), /^000000 {2}7b 22 74 65/);
    await page.locator('input[name="payload-view"][value="json"]').check();
    await page.waitForFunction(() => document.getElementById('detail-payload').textContent.startsWith('{\n  "temp"'));
    await screenshot(page, 'payload-views');
    await page.locator('input[name="payload-view"][value="text"]').check();
    assert.equal(await page.locator('main img').count(), 0);
    assert.equal(await page.evaluate(() => window.pwned), undefined);
    assert.deepEqual(problems, []);
  } finally {
    await page.close();
  }
});

test('hostile topics, payloads and client ids stay text', { timeout: 90000 }, async () => {
  const topic = '<img src=x onerror="window.pwned=1">/"\'&amp;';
  const payload = '<script>window.pwned=2</script><b onmouseover=alert(1)>x</b>\u202eevil\u0007';
  const clientId = '<svg onload=window.pwned=3>';
  const hostile = await connect(clientId);
  await hostile.subscribeAsync('<i onclick=window.pwned=4>/#');
  await hostile.publishAsync(topic, payload, { qos: 1, retain: true });
  const { page, problems } = await openDashboard();
  try {
    await page.goto(daemon.url);
    // As text: a control character would send it to hex by default.
    await page.locator('input[name="payload-view"][value="text"]').check();
    await page.waitForFunction((t) => Array.from(document.querySelectorAll('#messages tbody tr td:nth-child(4)'))
      .some((td) => td.textContent === t), topic);

    const cells = await rowCells(page.locator('#messages tbody tr').first());
    assert.equal(cells[2], clientId);
    assert.equal(cells[3], topic);
    // Bidi overrides and control characters are shown as escapes.
    const shownPayload = '<script>window.pwned=2</script><b onmouseover=alert(1)>x</b>\\u202eevil\\x07';
    assert.equal(cells[6], shownPayload);
    const retained = page.locator('#retained tbody tr', { has: page.locator('td:first-child', { hasText: '<img' }) });
    assert.deepEqual((await rowCells(retained)).slice(0, 3), [topic, '1', shownPayload]);
    const client = await rowCells(page.locator('#clients tbody tr', { hasText: '<svg' }));
    assert.equal(client[0], clientId);
    assert.match(client[9], /<i onclick=window\.pwned=4>\/#/);
    assert.ok((await page.locator('#topic-tree').textContent()).includes('<img src=x onerror="window.pwned=1">'));
    await page.locator('#messages tbody tr').first().click();
    await page.locator('#message-detail').waitFor();
    assert.equal(await page.locator('#detail-payload').textContent(), shownPayload);
    await page.locator('#publish-topic').fill(topic);

    // Nothing became markup, and nothing ran.
    assert.equal(await page.locator('main img, main script, main svg, main b, main i').count(), 0);
    assert.equal(await page.evaluate(() => window.pwned), undefined);
    await screenshot(page, 'hostile');
    assert.deepEqual(problems, []);
  } finally {
    await page.close();
    await hostile.endAsync();
  }
});

test('a hostile user name stays text', { timeout: 90000 }, async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'bv-dashboard-users-'));
  const username = '<img src=x onerror="window.pwned=5">\u202e';
  fs.writeFileSync(path.join(dir, 'users.json'), JSON.stringify([{ username, password: 'pw' }]));
  const other = await startDaemon(['--no-storage', '--users', 'users.json'], dir);
  let client = null;
  const { page, problems } = await openDashboard({ base: other.url });
  try {
    client = await connect('named', { username, password: 'pw' }, other.port);
    await page.goto(other.url);
    const row = page.locator('#clients tbody tr[data-client-id="named"]');
    await row.waitFor();
    assert.equal((await rowCells(row))[1], '<img src=x onerror="window.pwned=5">\\u202e');
    assert.equal(await page.locator('main img').count(), 0);
    assert.equal(await page.evaluate(() => window.pwned), undefined);
    await screenshot(page, 'hostile-user');
    assert.deepEqual(problems, []);
  } finally {
    await page.close();
    if (client) await client.endAsync();
    assert.equal(await other.stop(), 0);
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('the bridges panel shows a link to an upstream mosquitto', { timeout: 90000 }, async () => {
  // Without bridges the panel stays out of the way.
  const plain = await openDashboard();
  try {
    await plain.page.goto(daemon.url);
    await plain.page.waitForFunction(() => /updated/.test(document.getElementById('connection').textContent));
    assert.equal(await plain.page.locator('#bridges-section').isVisible(), false);
    assert.deepEqual(plain.problems, []);
  } finally {
    await plain.page.close();
  }

  const dir = fs.mkdtempSync(path.join(workDir, 'bridge-'));
  const upstreamPort = await freePort();
  fs.writeFileSync(path.join(dir, 'mosquitto.conf'),
    `listener ${upstreamPort} 127.0.0.1\nallow_anonymous true\n`);
  const mosquitto = spawn('mosquitto', ['-c', path.join(dir, 'mosquitto.conf')],
    { stdio: 'ignore' });
  const mosquittoClosed = new Promise((resolve) => mosquitto.once('close', resolve));
  fs.writeFileSync(path.join(dir, 'bridges.json'), JSON.stringify([{
    name: 'site', addresses: [`127.0.0.1:${upstreamPort}`], client_id: 'dashboard-edge',
    rules: [{ direction: 'out', filter: 'edge/#', qos: 1, remote_prefix: 'site7/' }],
  }]));
  const edge = await startDaemon(['--no-storage', '--bridges', 'bridges.json'], dir);
  const { page, problems } = await openDashboard({ base: edge.url });
  try {
    const upstream = await connect('upstream-watch', {}, upstreamPort).catch(async () => {
      await new Promise((resolve) => setTimeout(resolve, 500)); // mosquitto still starting
      return connect('upstream-watch', {}, upstreamPort);
    });
    await upstream.subscribeAsync('site7/#', { qos: 1 });
    const arrived = new Promise((resolve) => upstream.once('message', (t, p) => resolve([t, String(p)])));
    await page.goto(edge.url);
    const row = page.locator('#bridges tbody tr[data-bridge="site"]');
    await page.waitForFunction(() => document.querySelector('#bridges tbody tr[data-bridge="site"] td:nth-child(2)')
      ?.textContent === 'connected');
    await publish('edge-sensor', [['edge/t', 'to the site']], edge.port);
    assert.deepEqual(await arrived, ['site7/edge/t', 'to the site']);
    await page.waitForFunction(() => document.querySelector('#bridges tbody tr[data-bridge="site"] td:nth-child(6)')
      ?.textContent === '1');
    const cells = await rowCells(row);
    assert.deepEqual(cells.slice(0, 5), ['site', 'connected', `127.0.0.1:${upstreamPort}`, '3.1.1', 'no']);
    assert.equal(cells[9], '0 (0 B)');
    assert.equal(cells[10], '0');
    assert.equal(cells[11], '');
    assert.equal(await page.locator('#bridges-count').textContent(), '(1)');
    await screenshot(page, 'bridges');

    // The upstream goes away: the row says so, with the reason.
    await upstream.endAsync();
    mosquitto.kill('SIGTERM');
    await mosquittoClosed;
    await page.waitForFunction(() => document.querySelector('#bridges tbody tr[data-bridge="site"] td:nth-child(2)')
      ?.textContent === 'down');
    await page.waitForFunction(() => /127\.0\.0\.1:\d+: /.test(
      document.querySelector('#bridges tbody tr[data-bridge="site"] td:nth-child(12)')?.textContent));
    await screenshot(page, 'bridges-down');
    assert.deepEqual(problems, []);
  } finally {
    await page.close();
    if (mosquitto.exitCode === null) mosquitto.kill('SIGTERM');
    assert.equal(await edge.stop(), 0);
  }
});

// Two persistent sessions whose clients left: a level 4 one, kept until it
// is discarded, and a level 5 one that expires an hour after its client
// left. Returns their client ids.
async function offlineSessions(prefix) {
  const kept = await connect(`${prefix}-kept`, { clean: false });
  await kept.subscribeAsync('sessions/kept/#', { qos: 1 });
  await kept.endAsync();
  const expiring = await connect(`${prefix}-expiring`, {
    protocolVersion: 5, clean: false, properties: { sessionExpiryInterval: 3600 },
  });
  await expiring.subscribeAsync('sessions/expiring/#', { qos: 1 });
  await expiring.endAsync();
  await publish(`${prefix}-feeder`, [['sessions/kept/a', 'for later']]);
  return [`${prefix}-kept`, `${prefix}-expiring`];
}

test('offline sessions show their expiry and are discarded after a confirmation', { timeout: 90000 }, async () => {
  const [kept, expiring] = await offlineSessions('offline');
  const { page, problems } = await openDashboard();
  try {
    await page.goto(daemon.url);
    await enterToken(page);
    const keptRow = page.locator(`#sessions tbody tr[data-client-id="${kept}"]`);
    const expiringRow = page.locator(`#sessions tbody tr[data-client-id="${expiring}"]`);
    await keptRow.waitFor();
    await expiringRow.waitFor();
    const keptCells = await rowCells(keptRow);
    assert.deepEqual([keptCells[1], keptCells[3], keptCells[6], keptCells[7]], ['no', '1', 'never', 'Discard']);
    assert.match((await rowCells(expiringRow))[6], /^in (59m|1h 0m) \(.+\)$/);
    // A connected session offers no discard.
    const online = await connect('online-keeper', { clean: false });
    await page.locator('#sessions tbody tr[data-client-id="online-keeper"]').waitFor();
    assert.equal(await page.locator('#sessions tbody tr[data-client-id="online-keeper"] button').count(), 0);
    await online.endAsync();

    let asked = '';
    page.once('dialog', (dialog) => {
      asked = dialog.message();
      dialog.accept();
    });
    await keptRow.locator('button', { hasText: 'Discard' }).click();
    await keptRow.waitFor({ state: 'detached' });
    assert.equal(asked, `Discard the session of ${kept} with its 1 queued messages?`);
    assert.ok(!(await getJson('api/sessions')).some((s) => s.client_id === kept));
    // Nothing waits for the client when it comes back.
    const back = await connect(kept, { clean: false });
    assert.equal(back.connected, true);
    await back.endAsync();
    await screenshot(page, 'sessions');
    assert.deepEqual(problems, []);
  } finally {
    await page.close();
  }
});

test('the page reads at 1400 and at 420 pixels wide', { timeout: 90000 }, async () => {
  await offlineSessions('layout');
  await publish('layout-sensor', [['layout/kitchen/temperature', '21.5', { retain: true }],
    ['layout/firmware/blob', Buffer.from([0x7f, 0x45, 0x4c, 0x46, 0x02, 0x01, 0x00, 0xff]), { retain: true }]]);
  const watcher = await connect('layout-watcher');
  await watcher.subscribeAsync('layout/#', { qos: 1 });
  const { page, problems } = await openDashboard();
  try {
    for (const width of [1400, 420]) {
      await page.setViewportSize({ width, height: 1200 });
      await page.goto(daemon.url);
      await page.locator('#retained tbody tr[data-topic="layout/firmware/blob"]').waitFor();
      await screenshot(page, `layout-${width}`);
      // A binary retained payload is hex, a text one text.
      const blob = await rowCells(page.locator('#retained tbody tr[data-topic="layout/firmware/blob"]'));
      assert.match(blob[2], /^000000 {2}7f 45 4c 46 02 01 00 ff +\.ELF\.\.\.\.$/);
      const text = await rowCells(page.locator('#retained tbody tr[data-topic="layout/kitchen/temperature"]'));
      assert.equal(text[2], '21.5');
      // The chart's window is the time since the first sample (at least a
      // minute), not a fixed hour.
      const windowMs = Number(await page.locator('#rate-chart').getAttribute('data-window-ms'));
      assert.ok(windowMs >= 60000 && windowMs < 3600000, `chart window ${windowMs} ms`);
      // Nothing is wider than the page, and no word breaks inside: headings,
      // column heads, labels, buttons and one-word cells stay on one line.
      const wide = await page.evaluate(() => [document.documentElement.scrollWidth, window.innerWidth,
        Array.from(document.querySelectorAll('body *')).filter((e) => e.getBoundingClientRect().right > window.innerWidth + 1)
          .slice(0, 5).map((e) => `${e.tagName}#${e.id}.${e.className}`)]);
      assert.ok(wide[0] <= wide[1], `the page scrolls sideways at ${width} px: ${JSON.stringify(wide)}`);
      const broken = await page.evaluate(() => {
        // The lines an element's text takes: the distinct tops of its
        // text's boxes.
        const lines = (e) => {
          const tops = new Set();
          const walker = document.createTreeWalker(e, NodeFilter.SHOW_TEXT);
          for (let n = walker.nextNode(); n; n = walker.nextNode()) {
            const range = document.createRange();
            range.selectNodeContents(n);
            for (const r of range.getClientRects()) if (r.width > 0) tops.add(Math.round(r.top));
          }
          return tops.size;
        };
        const out = [];
        const check = (e) => {
          const text = e.textContent.trim();
          if (!text || e.getClientRects().length === 0) return;
          // A word is a run without blanks; a topic may also break after a '/'.
          const words = text.split(/[\s/]+/).filter(Boolean).length;
          // One word takes one line; more words at most a line each.
          const taken = lines(e);
          if (taken > words) out.push(`${e.tagName} "${text}" (${taken} lines)`);
        };
        document.querySelectorAll('th, h1, h2 > :first-child, .card .label, button').forEach(check);
        // Payloads are data, broken wherever the column ends.
        document.querySelectorAll('td:not(.payload)').forEach((td) => {
          if (td.children.length === 0) check(td);
        });
        return out;
      });
      assert.deepEqual(broken, [], `words broken at ${width} px`);
    }
    assert.deepEqual(problems, []);
  } finally {
    await page.close();
    await watcher.endAsync();
  }
});
