// MQTT.js at MQTT 5 (protocolVersion 5) over TCP against the broker daemon in
// full protocol mode: a publish/subscribe round trip with user properties,
// Subscription Identifiers on deliveries, and a client with a Topic Alias
// Maximum receiving many messages on a few topics (MQTT.js resolves the
// aliases the broker sends).
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import mqtt from 'mqtt';

import { startBroker } from './broker.mjs';

const WAIT_MS = 10000;

let broker;
before(async () => {
  broker = await startBroker(['--protocol', 'full']);
});
after(async () => {
  if (broker) assert.equal(await broker.stop(), 0, 'the daemon stops cleanly on SIGTERM');
});

function connect(clientId, properties = {}) {
  return mqtt.connectAsync(`mqtt://127.0.0.1:${broker.port}`, {
    clientId,
    protocolVersion: 5,
    reconnectPeriod: 0,
    connectTimeout: WAIT_MS,
    properties,
  });
}

// The next `count` messages of a client, with their packets.
function collect(client, count) {
  return new Promise((resolve, reject) => {
    const got = [];
    const timer = setTimeout(
      () => reject(new Error(`only ${got.length} of ${count} messages within time`)),
      WAIT_MS,
    );
    const onMessage = (topic, payload, packet) => {
      got.push({ topic, payload: payload.toString(), properties: packet.properties ?? {} });
      if (got.length === count) {
        clearTimeout(timer);
        client.removeListener('message', onMessage);
        resolve(got);
      }
    };
    client.on('message', onMessage);
  });
}

const sortedIds = (properties) => {
  const ids = properties.subscriptionIdentifier;
  if (ids === undefined) return [];
  return (Array.isArray(ids) ? ids : [ids]).slice().sort((a, b) => a - b);
};

test('a v5 round trip keeps user properties, content type and correlation data', async () => {
  const sub = await connect('js5-sub');
  const pub = await connect('js5-pub');
  try {
    await sub.subscribeAsync('js5/round', { qos: 1 });
    const arrived = collect(sub, 1);
    await pub.publishAsync('js5/round', 'hello', {
      qos: 1,
      properties: {
        userProperties: { a: '1', b: ['2', '3'] },
        contentType: 'text/plain',
        correlationData: Buffer.from('corr'),
      },
    });
    const [m] = await arrived;
    assert.equal(m.payload, 'hello');
    // MQTT.js gives the properties as an object without a prototype.
    assert.deepEqual({ ...m.properties.userProperties }, { a: '1', b: ['2', '3'] });
    assert.equal(m.properties.contentType, 'text/plain');
    assert.equal(Buffer.from(m.properties.correlationData).toString(), 'corr');
  } finally {
    await Promise.all([sub.endAsync(), pub.endAsync()]);
  }
});

test('deliveries carry the identifiers of the matching subscriptions', async () => {
  const sub = await connect('js5-ids');
  const pub = await connect('js5-ids-pub');
  try {
    await sub.subscribeAsync('ids/#', { qos: 0, properties: { subscriptionIdentifier: 7 } });
    await sub.subscribeAsync('ids/+/x', { qos: 0, properties: { subscriptionIdentifier: 900 } });
    const arrived = collect(sub, 2);
    await pub.publishAsync('ids/a/x', 'both', { qos: 0 });
    await pub.publishAsync('ids/b', 'one', { qos: 0 });
    const [both, one] = await arrived;
    assert.equal(both.payload, 'both');
    assert.deepEqual(sortedIds(both.properties), [7, 900]);
    assert.equal(one.payload, 'one');
    assert.deepEqual(sortedIds(one.properties), [7]);
  } finally {
    await Promise.all([sub.endAsync(), pub.endAsync()]);
  }
});

test('a topicAliasMaximum client gets every message on its own topic', async () => {
  const sub = await connect('js5-alias', { topicAliasMaximum: 2 });
  const pub = await connect('js5-alias-pub');
  try {
    await sub.subscribeAsync('ta/#', { qos: 1 });
    const topics = ['ta/one', 'ta/two', 'ta/three'];
    const sent = Array.from({ length: 60 }, (_, i) => topics[i % topics.length]);
    const arrived = collect(sub, sent.length);
    for (const [i, topic] of sent.entries()) await pub.publishAsync(topic, String(i), { qos: 1 });
    const got = await arrived;
    assert.deepEqual(
      got.map((m) => [m.topic, m.payload]),
      sent.map((topic, i) => [topic, String(i)]),
    );
    const aliases = got.map((m) => m.properties.topicAlias).filter((a) => a !== undefined);
    assert.ok(aliases.length > 0, 'the broker used aliases');
    assert.ok(aliases.every((a) => a >= 1 && a <= 2), `aliases within the maximum: ${aliases}`);
  } finally {
    await Promise.all([sub.endAsync(), pub.endAsync()]);
  }
});
