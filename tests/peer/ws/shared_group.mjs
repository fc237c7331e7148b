// Three MQTT.js consumers in one shared group ($share/workers/jobs/#), two at
// MQTT 5 and one at 3.1.1, and a producer sending BV_COUNT QoS 1 messages to
// the broker on BV_PORT (which the calling test started in full protocol
// mode). Prints, as JSON, the payloads each consumer received, once every
// message has arrived somewhere and a moment has passed for duplicates.
import mqtt from 'mqtt';

const port = Number(process.env.BV_PORT);
const count = Number(process.env.BV_COUNT ?? 30);
const WAIT_MS = 10000;
const SETTLE_MS = 500;

function connect(clientId, protocolVersion) {
  return mqtt.connectAsync(`mqtt://127.0.0.1:${port}`, {
    clientId,
    protocolVersion,
    reconnectPeriod: 0,
    connectTimeout: WAIT_MS,
  });
}

const consumers = await Promise.all([
  connect('js-worker-1', 5),
  connect('js-worker-2', 4),
  connect('js-worker-3', 5),
]);
const perConsumer = consumers.map(() => []);
let total = 0;
let allArrived;
const arrived = new Promise((resolve) => {
  allArrived = resolve;
});
consumers.forEach((c, i) => {
  c.on('message', (topic, payload) => {
    perConsumer[i].push(payload.toString());
    total += 1;
    if (total === count) allArrived();
  });
});
for (const c of consumers) {
  const granted = await c.subscribeAsync('$share/workers/jobs/#', { qos: 1 });
  if (granted[0].qos !== 1) throw new Error(`subscription refused: ${JSON.stringify(granted)}`);
}

const producer = await connect('js-producer', 5);
for (let i = 0; i < count; i += 1) {
  await producer.publishAsync('jobs/run', `job${i}`, { qos: 1 });
}
const timer = setTimeout(() => {
  process.stderr.write(`only ${total} of ${count} messages arrived\n`);
  process.exit(1);
}, WAIT_MS);
await arrived;
clearTimeout(timer);
await new Promise((resolve) => setTimeout(resolve, SETTLE_MS));
process.stdout.write(JSON.stringify({ per_consumer: perConsumer }));
await Promise.all([...consumers, producer].map((c) => c.endAsync()));
