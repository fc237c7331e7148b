// MQTT.js over secure WebSocket (wss) against the broker daemon, with a
// throw-away CA made by the openssl command: the server's certificate is
// checked against it, a client certificate from it names the user, and a
// plain TCP subscriber sees what arrives over wss.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import mqtt from 'mqtt';

import { freePort, startBroker } from './broker.mjs';
import { makePki } from './test_pki.mjs';

const WAIT_MS = 10000;

let dir;
let pki;
let broker;
let wssPort;
before(async () => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'bv-wss-'));
  pki = makePki(dir);
  wssPort = await freePort();
  broker = await startBroker(['--wss-port', String(wssPort), '--tls-cert', pki.file('server.pem'),
    '--tls-key', pki.file('server.key'), '--tls-ca', pki.file('ca.pem')]);
});
after(async () => {
  if (broker) assert.equal(await broker.stop(), 0, 'the daemon stops cleanly on SIGTERM');
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

function nextMessage(client) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('no message within time')), WAIT_MS);
    client.once('message', (topic, payload) => {
      clearTimeout(timer);
      resolve({ topic, payload });
    });
  });
}

const connectOptions = { reconnectPeriod: 0, connectTimeout: WAIT_MS };

for (const withCertificate of [false, true]) {
  test(`MQTT.js over wss, ${withCertificate ? 'with' : 'without'} a client certificate`, { timeout: 60000 }, async () => {
    const tcp = await mqtt.connectAsync(`mqtt://127.0.0.1:${broker.port}`, { ...connectOptions, clientId: 'tcp-watch' });
    const wss = await mqtt.connectAsync(`wss://localhost:${wssPort}/mqtt`, {
      ...connectOptions,
      clientId: 'wss-client',
      ca: pki.ca,
      rejectUnauthorized: true,
      ...(withCertificate ? { cert: pki.cert, key: pki.key } : {}),
    });
    try {
      await tcp.subscribeAsync('wss/#', { qos: 1 });
      await wss.subscribeAsync('back/#', { qos: 1 });
      for (const size of [10, 70 * 1024, 300 * 1024]) {
        const payload = Buffer.alloc(size, size % 251);
        const seen = nextMessage(tcp);
        await wss.publishAsync(`wss/${size}`, payload, { qos: 1 });
        const got = await seen;
        assert.equal(got.topic, `wss/${size}`);
        assert.ok(got.payload.equals(payload), `payload of ${size} bytes arrives whole`);
        const back = nextMessage(wss);
        await tcp.publishAsync(`back/${size}`, payload, { qos: 1 });
        const returned = await back;
        assert.ok(returned.payload.equals(payload), `payload of ${size} bytes returns whole over wss`);
      }
    } finally {
      await wss.endAsync();
      await tcp.endAsync();
    }
  });
}

test('MQTT.js refuses the broker over wss without the test CA', { timeout: 30000 }, async () => {
  await assert.rejects(mqtt.connectAsync(`wss://localhost:${wssPort}/mqtt`, {
    ...connectOptions, clientId: 'untrusting', rejectUnauthorized: true,
  }));
});
