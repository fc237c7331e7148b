// The dashboard's behaviour. The page arrives with the broker's state in it
// (a JSON block the server fills in, see http.cpp), so the first paint shows
// data; then every second it reads /api/overview, asking only for the
// messages after the last id it holds and the rate samples after the last
// one, and redraws what changed. The rate history is the program's, sampled
// every second for the last hour, so the chart shows it when the page opens;
// its window grows from the first sample up to that hour, so a broker that
// started a minute ago fills the chart rather than a sliver of it.
//
// Topics, payloads, client ids and user names come from any MQTT client on
// the network. They reach the page only as text nodes and textContent (never
// as markup), and characters that could hide or reorder text (controls,
// bidi overrides, zero-width marks) are shown as escapes, as --watch does on
// the terminal.
'use strict';

const REFRESH_MS = 1000;
const CHART_MS = 3600 * 1000;
// The narrowest window the chart shows, so that its first samples are not
// stretched over the whole width.
const CHART_MIN_MS = 60 * 1000;
const MESSAGES_KEPT = 500;
const MESSAGES_SHOWN = 100;
const PAYLOAD_CHARS = 200;
const HEX_BYTES_SHOWN = 64;
const TOOLTIP_CHARS = 2000;
const TREE_NODES_SHOWN = 2000;
const TOKEN_KEY = 'brelvane-mqttd-token';

const state = {
  stats: null,
  storage: null,
  clients: [],
  sessions: [],
  bridges: [], // /api/bridges: the daemon's links to upstream brokers
  topics: [],
  messages: [], // oldest first, at most MESSAGES_KEPT
  lastId: 0,
  missed: 0,
  samples: [], // [unix_ms, routed, bytes_in, bytes_out, clients, delivered]
  intervalMs: 1000,
  selectedId: null,
};

// What each table showed last, so that an unchanged table is left alone (a
// row under the pointer or a selection survives the refresh).
const shown = new Map();

// ---- text ------------------------------------------------------------------

function isHidden(code) {
  return code < 0x20 || (code >= 0x7f && code < 0xa0) || (code >= 0x200b && code <= 0x200f) ||
    (code >= 0x2028 && code <= 0x202e) || (code >= 0x2060 && code <= 0x2069) ||
    code === 0xfeff || code === 0xad || code === 0x061c;
}

function escapeOf(ch) {
  if (ch === '\n') return '\\n';
  if (ch === '\r') return '\\r';
  if (ch === '\t') return '\\t';
  const code = ch.codePointAt(0);
  return code < 0x100 ? '\\x' + code.toString(16).padStart(2, '0')
    : '\\u' + code.toString(16).padStart(4, '0');
}

// The text as nodes, hidden characters as escapes in their own style, cut
// after `max` characters with a marker. With keepLines, line breaks stay
// line breaks (pretty JSON, hex dumps).
function textNodes(text, max, keepLines) {
  const fragment = document.createDocumentFragment();
  const chars = Array.from(String(text));
  let plain = '';
  const flush = () => {
    if (plain) fragment.append(document.createTextNode(plain));
    plain = '';
  };
  const cut = max && chars.length > max ? chars.slice(0, max) : chars;
  for (const ch of cut) {
    if (keepLines && ch === '\n') {
      plain += ch;
    } else if (isHidden(ch.codePointAt(0))) {
      flush();
      fragment.append(span('escape', escapeOf(ch)));
    } else {
      plain += ch;
    }
  }
  flush();
  if (cut.length < chars.length) fragment.append(span('escape', `…(${chars.length} characters)`));
  return fragment;
}

// A plain-text rendering, for tooltips.
function visibleText(text, max) {
  const chars = Array.from(String(text)).slice(0, max);
  return chars.map((ch) => (isHidden(ch.codePointAt(0)) ? escapeOf(ch) : ch)).join('');
}

function span(className, text) {
  const element = document.createElement('span');
  element.className = className;
  element.textContent = text;
  return element;
}

function cell(content, className) {
  const td = document.createElement('td');
  if (className) td.className = className;
  if (content instanceof Node) td.append(content);
  else td.textContent = String(content);
  return td;
}

function textCell(text, max) {
  const td = cell(textNodes(text, max), 'text');
  if (max && Array.from(text).length > max) td.title = visibleText(text, TOOLTIP_CHARS);
  if (text === '') td.append(span('empty', '(empty)'));
  return td;
}

// A topic or filter that may break only after a '/', so a line never ends
// inside a level.
function topicNodes(text) {
  const fragment = document.createDocumentFragment();
  const levels = String(text).split('/');
  levels.forEach((level, i) => {
    fragment.append(textNodes(i < levels.length - 1 ? `${level}/` : level));
    if (i < levels.length - 1) fragment.append(document.createElement('wbr'));
  });
  return fragment;
}

function topicCell(text) {
  const td = cell(topicNodes(text), 'text');
  if (text === '') td.append(span('empty', '(empty)'));
  return td;
}

// A client id or user name, kept on one line.
function idCell(text) {
  const td = textCell(text);
  td.classList.add('id');
  return td;
}

function setText(id, text) {
  const element = document.getElementById(id);
  if (element.textContent !== text) element.textContent = text;
}

// Replaces the rows of a table body when what they show changed.
function replaceRows(id, key, makeRows) {
  if (shown.get(id) === key) return;
  shown.set(id, key);
  document.querySelector(`#${id} tbody`).replaceChildren(...makeRows());
}

function button(label, onClick) {
  const b = document.createElement('button');
  b.type = 'button';
  b.textContent = label;
  b.addEventListener('click', onClick);
  return b;
}

// ---- numbers ---------------------------------------------------------------

function bytes(n) {
  const units = ['B', 'KiB', 'MiB', 'GiB', 'TiB'];
  let value = n;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit += 1;
  }
  return unit === 0 ? `${n} B` : `${value.toFixed(1)} ${units[unit]}`;
}

function duration(seconds) {
  const d = Math.floor(seconds / 86400);
  const h = Math.floor((seconds % 86400) / 3600);
  const m = Math.floor((seconds % 3600) / 60);
  const s = seconds % 60;
  if (d > 0) return `${d}d ${h}h ${m}m`;
  if (h > 0) return `${h}h ${m}m ${s}s`;
  if (m > 0) return `${m}m ${s}s`;
  return `${s}s`;
}

function clock(unixSeconds) {
  return new Date(unixSeconds * 1000).toLocaleTimeString();
}

function dateTime(unixSeconds) {
  return new Date(unixSeconds * 1000).toLocaleString();
}

function rateText(rate) {
  return rate < 10 ? rate.toFixed(1) : String(Math.round(rate));
}

// ---- payloads --------------------------------------------------------------

// The bytes of a message or topic entry: "payload" is UTF-8 text,
// "payload_b64" anything else.
function payloadBytes(entry) {
  if (entry.payload_b64 !== undefined) {
    const raw = atob(entry.payload_b64);
    const out = new Uint8Array(raw.length);
    for (let i = 0; i < raw.length; i += 1) out[i] = raw.charCodeAt(i);
    return out;
  }
  return new TextEncoder().encode(entry.payload ?? '');
}

function payloadText(entry) {
  if (entry.payload_b64 === undefined) return entry.payload ?? '';
  return new TextDecoder('utf-8', { fatal: false }).decode(payloadBytes(entry));
}

function hexDump(data, maxBytes) {
  const lines = [];
  const end = maxBytes ? Math.min(data.length, maxBytes) : data.length;
  for (let at = 0; at < end; at += 16) {
    const row = Array.from(data.slice(at, Math.min(at + 16, end)));
    const hex = row.map((b) => b.toString(16).padStart(2, '0')).join(' ');
    const ascii = row.map((b) => (b >= 0x20 && b < 0x7f ? String.fromCharCode(b) : '.')).join('');
    lines.push(`${at.toString(16).padStart(6, '0')}  ${hex.padEnd(47)}  ${ascii}`);
  }
  return lines.join('\n');
}

function currentView() {
  return document.querySelector('input[name="payload-view"]:checked').value;
}

// Text that reads as text: valid UTF-8 (the server sends anything else as
// payload_b64) without control characters other than line breaks and tabs.
function printable(entry) {
  if (entry.payload_b64 !== undefined) return false;
  for (const ch of entry.payload ?? '') {
    const code = ch.codePointAt(0);
    if ((code < 0x20 && ch !== '\n' && ch !== '\r' && ch !== '\t') || (code >= 0x7f && code < 0xa0)) {
      return false;
    }
  }
  return true;
}

// The view a payload is shown in: "auto" (the default) shows text as text
// and anything else as hex.
function viewFor(entry, view) {
  if (view !== 'auto') return view;
  return printable(entry) ? 'text' : 'hex';
}

// The payload in the chosen view, as nodes. `max` cuts long text in tables.
function payloadNodes(entry, chosen, max) {
  const view = viewFor(entry, chosen);
  const fragment = document.createDocumentFragment();
  const size = entry.payload_size ?? payloadBytes(entry).length;
  if (size === 0) {
    fragment.append(span('empty', '(empty)'));
    return fragment;
  }
  if (view === 'hex') {
    const data = payloadBytes(entry);
    fragment.append(textNodes(hexDump(data, max ? HEX_BYTES_SHOWN : 0), 0, true));
    if (max && data.length > HEX_BYTES_SHOWN) fragment.append(span('escape', `\n…(${size} bytes)`));
  } else if (view === 'json') {
    let pretty = null;
    try {
      pretty = JSON.stringify(JSON.parse(payloadText(entry)), null, 2);
    } catch {
      pretty = null;
    }
    if (pretty === null) {
      fragment.append(span('escape', entry.truncated ? '(cut short; open it to see the JSON) '
        : '(not JSON) '));
      fragment.append(textNodes(payloadText(entry), max));
    } else {
      fragment.append(textNodes(pretty, max, true));
    }
  } else {
    fragment.append(textNodes(payloadText(entry), max));
  }
  if (entry.truncated && view !== 'hex') fragment.append(span('escape', ` …(${size} bytes)`));
  return fragment;
}

// ---- sections --------------------------------------------------------------

function renderStats() {
  const stats = state.stats;
  if (!stats) return;
  const status = document.getElementById('broker-status');
  status.textContent = stats.status;
  status.className = `badge ${stats.status === 'running' ? 'running' : 'stopped'}`;
  setText('uptime', stats.status === 'running' ? `up ${duration(stats.uptime_seconds)}` : '');
  for (const key of ['active_clients', 'total_received', 'total_published', 'retained_count',
    'sessions', 'session_queued', 'session_dropped']) {
    setText(`stat-${key}`, String(stats[key]));
  }
  setText('stat-bytes_in', bytes(stats.bytes_in));
  setText('stat-bytes_out', bytes(stats.bytes_out));
  // Every socket the broker listens on, TLS ones included; the library's
  // own two ports when the program did not say.
  if (Array.isArray(stats.listeners)) {
    setText('ports', stats.listeners.length === 0 ? 'no listeners'
      : stats.listeners.map((l) => `${l.transport}://${l.address.includes(':') ? `[${l.address}]` : l.address}:${l.port}`)
        .join(' · '));
  } else {
    setText('ports', `mqtt port ${stats.tcp_port}` + (stats.ws_port > 0 ? ` · ws port ${stats.ws_port}` : ''));
  }
  const rates = routedRates();
  setText('stat-rate', rates.length ? rateText(rates[rates.length - 1].routed) : '0.0');
}

function matches(filter, ...texts) {
  if (!filter) return true;
  const needle = filter.toLowerCase();
  return texts.some((t) => String(t).toLowerCase().includes(needle));
}

function subscriptionList(subs) {
  const fragment = document.createDocumentFragment();
  subs.forEach((s, i) => {
    if (i > 0) fragment.append(document.createElement('br'));
    fragment.append(topicNodes(s.filter), span('muted', ` (qos ${s.qos})`));
  });
  if (subs.length === 0) fragment.append(span('empty', 'none'));
  return fragment;
}

function renderClients() {
  const filter = document.getElementById('clients-filter').value;
  const clients = state.clients.filter((c) => matches(filter, c.client_id, c.username, c.address,
    ...c.subscriptions.map((s) => s.filter)));
  setText('clients-count', `(${state.clients.length}${filter ? `, ${clients.length} shown` : ''})`);
  replaceRows('clients', JSON.stringify([filter, clients]), () => clients.map((c) => {
    const tr = document.createElement('tr');
    tr.dataset.clientId = c.client_id;
    const address = c.address.includes(':') ? `[${c.address}]:${c.port}` : `${c.address}:${c.port}`;
    tr.append(idCell(c.client_id), idCell(c.username), cell(address),
      cell(c.transport), cell(c.protocol_level === 5 ? '5.0' : '3.1.1'),
      cell(dateTime(c.connected_since)), cell(c.messages_in, 'num'), cell(c.messages_out, 'num'),
      cell(bytes(c.pending_output), 'num'), cell(subscriptionList(c.subscriptions), 'text'),
      cell(button('Disconnect', () => confirmed(
        `Disconnect client ${visibleText(c.client_id, 80)}? Its will is published.`,
        () => act('/api/disconnect', { client_id: c.client_id },
          `client ${visibleText(c.client_id, 80)} disconnected`)))));
    return tr;
  }));
}

// One row per bridge; the section stays hidden when the daemon runs none.
function renderBridges() {
  const bridges = state.bridges;
  document.getElementById('bridges-section').hidden = bridges.length === 0;
  setText('bridges-count', `(${bridges.length})`);
  replaceRows('bridges', JSON.stringify(bridges), () => bridges.map((b) => {
    const tr = document.createElement('tr');
    tr.dataset.bridge = b.name;
    const up = cell(b.connected ? 'connected' : 'down');
    up.className = b.connected ? 'ok' : 'lost';
    const tls = b.tls ? (b.tls_version || 'yes') : 'no';
    tr.append(textCell(b.name), up, textCell(b.upstream || '—'),
      cell(b.protocol_level === 5 ? '5.0' : '3.1.1'), cell(tls),
      cell(b.messages_out, 'num'), cell(bytes(b.bytes_out), 'num'), cell(b.messages_in, 'num'),
      cell(bytes(b.bytes_in), 'num'), cell(`${b.queued_messages} (${bytes(b.queued_bytes)})`, 'num'),
      cell(b.dropped, 'num'), b.last_error ? textCell(b.last_error) : cell(''));
    return tr;
  }));
}

// When a session ends by itself: never (MQTT 3.1.1, and 5.0 sessions that
// ask for it), some time after its client left, or at a time while it is
// away. Counted down against the page's clock, minute by minute.
function expiryText(s) {
  if (s.expiry_interval === undefined) return 'never';
  if (s.expires_at === undefined) return `${duration(s.expiry_interval)} after disconnect`;
  const left = s.expires_at - Math.floor(Date.now() / 1000);
  if (left <= 0) return 'now';
  const shown = left >= 60 ? duration(left).replace(/ \d+s$/, '') : duration(left);
  return `in ${shown} (${dateTime(s.expires_at)})`;
}

function renderSessions() {
  setText('sessions-count', `(${state.sessions.length})`);
  const expiries = state.sessions.map(expiryText);
  replaceRows('sessions', JSON.stringify([state.sessions, expiries]), () => state.sessions.map((s) => {
    const tr = document.createElement('tr');
    tr.dataset.clientId = s.client_id;
    tr.append(idCell(s.client_id), cell(s.connected ? 'yes' : 'no'),
      cell(subscriptionList(s.subscriptions), 'text'), cell(s.queued, 'num'),
      cell(bytes(s.queued_bytes), 'num'), cell(dateTime(s.last_seen)), cell(expiryText(s)),
      cell(s.connected ? '' : button('Discard', () => confirmed(
        `Discard the session of ${visibleText(s.client_id, 80)} with its ${s.queued} queued messages?`,
        () => act('/api/sessions/discard', { client_id: s.client_id },
          `session of ${visibleText(s.client_id, 80)} discarded`)))));
    return tr;
  }));
}

function renderRetained() {
  const filter = document.getElementById('retained-filter').value;
  const all = state.topics.filter((t) => t.retained);
  const retained = all.filter((t) => matches(filter, t.topic))
    .sort((a, b) => (a.topic < b.topic ? -1 : a.topic > b.topic ? 1 : 0));
  setText('retained-count', `(${all.length}${filter ? `, ${retained.length} shown` : ''})`);
  const view = currentView();
  replaceRows('retained', JSON.stringify([filter, view, retained]), () => retained.map((t) => {
    const tr = document.createElement('tr');
    tr.dataset.topic = t.topic;
    tr.append(topicCell(t.topic), cell(t.qos, 'num'),
      cell(payloadNodes(t, view, PAYLOAD_CHARS), 'text payload'), cell(bytes(t.payload_size), 'num'),
      cell(dateTime(t.last_updated)),
      cell(button('Delete', () => confirmed(
        `Delete the retained message of ${visibleText(t.topic, 80)}?`,
        () => act('/api/retained/delete', { topic: t.topic },
          `retained message of ${visibleText(t.topic, 80)} deleted`)))));
    return tr;
  }));
}

// The topic tree: every topic the retained store and the history know, split
// at '/'. A search keeps the topics that contain it and their parents.
function renderTree() {
  const search = document.getElementById('tree-search').value;
  const topics = new Map();
  for (const t of state.topics) {
    const seen = topics.get(t.topic) || { retained: false, messages: 0 };
    if (t.retained) seen.retained = true;
    topics.set(t.topic, seen);
  }
  for (const m of state.messages) {
    const seen = topics.get(m.topic) || { retained: false, messages: 0 };
    seen.messages += 1;
    topics.set(m.topic, seen);
  }
  const root = { children: new Map() };
  let count = 0;
  for (const [topic, info] of topics) {
    if (!matches(search, topic)) continue;
    count += 1;
    let node = root;
    const levels = topic.split('/');
    levels.forEach((level, i) => {
      if (!node.children.has(level)) {
        node.children.set(level, { children: new Map(), topic: levels.slice(0, i + 1).join('/') });
      }
      node = node.children.get(level);
    });
    node.info = info;
  }
  setText('tree-count', `(${topics.size} ${topics.size === 1 ? 'topic' : 'topics'}${search ? `, ${count} found` : ''})`);
  const key = JSON.stringify([search, Array.from(topics).filter(([t]) => matches(search, t))]);
  if (shown.get('topic-tree') === key) return;
  shown.set('topic-tree', key);
  let budget = TREE_NODES_SHOWN;
  const build = (node) => {
    const ul = document.createElement('ul');
    const names = Array.from(node.children.keys()).sort();
    for (const name of names) {
      if (budget <= 0) break;
      budget -= 1;
      const child = node.children.get(name);
      const li = document.createElement('li');
      const label = document.createElement('span');
      label.className = 'node text';
      label.append(name === '' ? span('empty', '(empty level)') : textNodes(name));
      label.title = visibleText(child.topic, TOOLTIP_CHARS);
      label.addEventListener('click', () => {
        document.getElementById('publish-topic').value = child.topic;
      });
      li.append(label);
      if (child.info) {
        const notes = [];
        if (child.info.retained) notes.push('retained');
        if (child.info.messages) notes.push(`${child.info.messages} in history`);
        li.append(span('muted', ` ${notes.join(', ')}`));
      }
      if (child.children.size) li.append(build(child));
      ul.append(li);
    }
    return ul;
  };
  const tree = document.getElementById('topic-tree');
  tree.replaceChildren(...build(root).childNodes);
  if (budget <= 0) tree.append(span('muted', 'more topics than shown; search to narrow'));
}

function renderMessages() {
  const view = currentView();
  setText('messages-missed', state.missed > 0
    ? `(${state.missed} messages left the broker's history before this page read them)` : '');
  const newest = state.messages.slice(-MESSAGES_SHOWN).reverse();
  replaceRows('messages', JSON.stringify([view, state.selectedId, newest.map((m) => m.id)]),
    () => newest.map((m) => {
      const tr = document.createElement('tr');
      tr.dataset.id = String(m.id);
      if (m.id === state.selectedId) tr.className = 'selected';
      tr.append(cell(m.id, 'num'), cell(clock(m.timestamp)), idCell(m.client_id),
        topicCell(m.topic), cell(m.qos, 'num'), cell(m.retain ? 'yes' : 'no'),
        cell(payloadNodes(m, view, PAYLOAD_CHARS), 'text payload'));
      tr.addEventListener('click', () => selectMessage(m));
      return tr;
    }));
}

// Shows one message whole in the chosen view, reading it again when the
// list holds only the start of its payload.
async function selectMessage(m) {
  state.selectedId = m.id;
  renderMessages();
  let whole = m;
  if (m.truncated) {
    try {
      whole = await getJson(`/api/message?id=${m.id}`);
    } catch {
      whole = m;
    }
  }
  if (state.selectedId !== m.id) return;
  state.selected = whole;
  renderDetail();
}

function renderDetail() {
  const m = state.selected;
  const detail = document.getElementById('message-detail');
  if (!m) {
    detail.hidden = true;
    return;
  }
  detail.hidden = false;
  const title = document.getElementById('detail-title');
  title.replaceChildren(`Message ${m.id} on `, textNodes(m.topic, 200),
    ` from `, textNodes(m.client_id, 100), `, ${m.payload_size} bytes`);
  document.getElementById('detail-payload').replaceChildren(payloadNodes(m, currentView(), 0));
}

function renderStorage() {
  const storage = state.storage;
  if (!storage) return;
  const warning = document.getElementById('storage-warning');
  if (storage.warning) {
    warning.replaceChildren(textNodes(storage.warning));
    warning.hidden = false;
  } else {
    warning.hidden = true;
    warning.replaceChildren();
  }
  const onOff = (on) => (on ? 'on' : 'off');
  const limit = (n, unit) => (n > 0 ? `${n} ${unit}` : 'no limit');
  const facts = [
    ['Folder', storage.dir || '(none)', 'dir'],
    ['Active', storage.active ? 'yes' : 'no', 'active'],
    ['Snapshots', onOff(storage.persistence), 'persistence'],
    ['Message log', onOff(storage.log), 'log'],
    ['Log file', storage.log_file || '(none open)', 'log_file'],
    ['Log records written', String(storage.log_written), 'log_written'],
    ['Log records dropped', String(storage.log_dropped), 'log_dropped'],
    ['Log queue', String(storage.log_queue), 'log_queue'],
    ['Snapshot passes', String(storage.snapshots), 'snapshots'],
    ['Last snapshot', storage.last_snapshot_ms > 0
      ? new Date(storage.last_snapshot_ms).toLocaleString() : 'none since start', 'last_snapshot_ms'],
    ['Write errors', String(storage.write_errors), 'write_errors'],
    ['Loaded at start', `${storage.loaded_retained} retained, ${storage.loaded_sessions} sessions`,
      'loaded'],
    ['Log files', `${storage.log_files} (${bytes(storage.log_bytes)})`, 'log_files'],
    ['Log files deleted', String(storage.log_deleted), 'log_deleted'],
    ['Retention', limit(storage.retention_days, 'days'), 'retention_days'],
    ['Log size limit', limit(storage.max_total_mb, 'MiB'), 'max_total_mb'],
    ['Log part size', limit(storage.max_file_mb, 'MiB'), 'max_file_mb'],
  ];
  if (shown.get('storage') === JSON.stringify(storage)) return;
  shown.set('storage', JSON.stringify(storage));
  const nodes = [];
  for (const [label, value, key] of facts) {
    const dt = document.createElement('dt');
    dt.textContent = label;
    const dd = document.createElement('dd');
    dd.id = `storage-${key}`;
    dd.append(textNodes(value));
    nodes.push(dt, dd);
  }
  document.getElementById('storage').replaceChildren(...nodes);
}

// ---- chart -----------------------------------------------------------------

// Per-second rates between neighbouring samples: {t, routed, delivered}.
function routedRates() {
  const out = [];
  const s = state.samples;
  for (let i = 1; i < s.length; i += 1) {
    const seconds = (s[i][0] - s[i - 1][0]) / 1000;
    if (seconds <= 0) continue;
    out.push({
      t: s[i][0],
      routed: Math.max(0, (s[i][1] - s[i - 1][1]) / seconds),
      delivered: Math.max(0, (s[i][5] - s[i - 1][5]) / seconds),
    });
  }
  return out;
}

// A round upper bound for the axis: 1, 2 or 5 times a power of ten.
function niceCeiling(value) {
  if (value <= 1) return 1;
  const power = 10 ** Math.floor(Math.log10(value));
  for (const step of [1, 2, 5, 10]) {
    if (value <= step * power) return step * power;
  }
  return 10 * power;
}

function drawChart() {
  const canvas = document.getElementById('rate-chart');
  const ratio = window.devicePixelRatio || 1;
  const width = canvas.clientWidth;
  const height = canvas.clientHeight;
  if (canvas.width !== Math.round(width * ratio)) canvas.width = Math.round(width * ratio);
  if (canvas.height !== Math.round(height * ratio)) canvas.height = Math.round(height * ratio);
  const g = canvas.getContext('2d');
  g.setTransform(ratio, 0, 0, ratio, 0, 0);
  g.clearRect(0, 0, width, height);

  const style = getComputedStyle(document.documentElement);
  const colour = (name) => style.getPropertyValue(name).trim();
  const rates = routedRates();
  const left = 48;
  const right = width - 12;
  const top = 12;
  const bottom = height - 24;
  // The program's clock, so that a page on a machine whose clock is off
  // still puts the newest sample at "now".
  const now = state.samples.length ? state.samples[state.samples.length - 1][0] : Date.now();
  const oldest = state.samples.length ? state.samples[0][0] : now;
  const span = Math.min(CHART_MS, Math.max(CHART_MIN_MS, now - oldest));
  canvas.dataset.windowMs = String(span);
  const peak = niceCeiling(Math.max(0, ...rates.map((r) => Math.max(r.routed, r.delivered))));
  const x = (t) => right - ((now - t) / span) * (right - left);
  const y = (rate) => bottom - (rate / peak) * (bottom - top);

  g.font = '11px system-ui, sans-serif';
  g.fillStyle = colour('--muted');
  g.strokeStyle = colour('--line');
  g.lineWidth = 1;
  g.textAlign = 'right';
  g.textBaseline = 'middle';
  for (let i = 0; i <= 4; i += 1) {
    const value = (peak * i) / 4;
    const py = Math.round(y(value)) + 0.5;
    g.beginPath();
    g.moveTo(left, py);
    g.lineTo(right, py);
    g.stroke();
    g.fillText(String(Number(value.toFixed(2))), left - 6, py);
  }
  g.textAlign = 'center';
  g.textBaseline = 'top';
  // Four steps back from now, each a round number of seconds or minutes.
  const step = [10, 15, 30, 60, 120, 300, 600, 900].map((s) => s * 1000)
    .find((ms) => ms * 4 >= span) || span / 4;
  const label = (ms) => (ms % 60000 === 0 ? `-${ms / 60000} min` : `-${ms / 1000} s`);
  for (let back = 0; back <= span; back += step) {
    g.fillText(back === 0 ? 'now' : label(back), Math.max(left + 16, x(now - back)), bottom + 6);
  }
  const first = rates.length ? rates[0].t : now;
  setText('chart-note', rates.length
    ? `${rates.length} samples since ${new Date(first).toLocaleTimeString()}` : 'no samples yet');

  const line = (key, stroke, fill) => {
    if (rates.length < 2) return;
    g.beginPath();
    rates.forEach((r, i) => (i === 0 ? g.moveTo(x(r.t), y(r[key])) : g.lineTo(x(r.t), y(r[key]))));
    g.strokeStyle = colour(stroke);
    g.lineWidth = 1.5;
    g.stroke();
    if (!fill) return;
    g.lineTo(x(rates[rates.length - 1].t), bottom);
    g.lineTo(x(rates[0].t), bottom);
    g.closePath();
    g.fillStyle = colour(fill);
    g.fill();
  };
  line('routed', '--accent', '--accent-fill');
  line('delivered', '--second', null);
}

// ---- data ------------------------------------------------------------------

function render() {
  renderStats();
  renderBridges();
  renderClients();
  renderSessions();
  renderRetained();
  renderTree();
  renderMessages();
  renderStorage();
  drawChart();
}

// Takes in one overview document (the embedded one or a refresh).
function absorb(overview) {
  if (overview.stats) state.stats = overview.stats;
  if (overview.storage) state.storage = overview.storage;
  if (Array.isArray(overview.clients)) state.clients = overview.clients;
  if (Array.isArray(overview.sessions)) state.sessions = overview.sessions;
  if (Array.isArray(overview.topics)) state.topics = overview.topics;
  const history = overview.history;
  if (history && Array.isArray(history.messages)) {
    // The first read asks for the newest messages, so what it did not ask
    // for is not missed; later reads ask for everything after lastId.
    if (state.lastId > 0) state.missed += history.missed;
    for (const m of history.messages) {
      if (m.id > state.lastId) {
        state.messages.push(m);
        state.lastId = m.id;
      }
    }
    if (history.last_id > state.lastId && history.messages.length === 0) {
      state.lastId = history.last_id;
    }
    if (state.messages.length > MESSAGES_KEPT) state.messages.splice(0, state.messages.length - MESSAGES_KEPT);
  }
  const rates = overview.rates;
  if (rates && Array.isArray(rates.samples)) {
    state.intervalMs = rates.interval_ms || state.intervalMs;
    const lastT = state.samples.length ? state.samples[state.samples.length - 1][0] : 0;
    for (const sample of rates.samples) {
      if (sample[0] > lastT) state.samples.push(sample);
    }
    const oldest = (state.samples.length ? state.samples[state.samples.length - 1][0] : 0) - CHART_MS;
    while (state.samples.length && state.samples[0][0] < oldest) state.samples.shift();
  }
}

async function getJson(path) {
  const response = await fetch(path, { cache: 'no-store' });
  if (!response.ok) throw new Error(`${path}: HTTP ${response.status}`);
  return response.json();
}

async function refresh() {
  const connection = document.getElementById('connection');
  try {
    const since = state.samples.length ? state.samples[state.samples.length - 1][0] : 0;
    const [overview, bridges] = await Promise.all([
      getJson(`/api/overview?after=${state.lastId}&since=${since}`), getJson('/api/bridges')]);
    absorb(overview);
    if (Array.isArray(bridges)) state.bridges = bridges;
    render();
    connection.className = 'muted';
    connection.textContent = `updated ${new Date().toLocaleTimeString()}`;
  } catch (error) {
    connection.className = 'lost';
    connection.textContent = `cannot reach the broker (${error.message}); retrying`;
  } finally {
    setTimeout(refresh, REFRESH_MS);
  }
}

// ---- actions ---------------------------------------------------------------

function token() {
  return document.getElementById('token').value.trim();
}

function showResult(text, ok) {
  const result = document.getElementById('publish-result');
  result.className = ok ? 'ok' : 'lost';
  result.textContent = text;
}

// Runs a destructive action once the user confirmed it.
function confirmed(question, action) {
  if (window.confirm(question)) return action();
  showResult('cancelled', false);
  return false;
}

// Sends one action with the token; says how it went next to the publish
// form (the one place the page reports actions).
async function act(path, body, success) {
  if (!token()) {
    showResult('enter the token printed at the broker\'s start (or set with --http-token)', false);
    document.getElementById('token').focus();
    return false;
  }
  try {
    const response = await fetch(path, {
      method: 'POST',
      cache: 'no-store',
      headers: { 'Content-Type': 'application/json', 'X-Brelvane-Token': token() },
      body: JSON.stringify(body),
    });
    const text = (await response.text()).trim();
    setText('token-state', response.status === 403 ? 'refused' : 'accepted');
    if (!response.ok) {
      showResult(`refused (${response.status}): ${text}`, false);
      return false;
    }
    showResult(success, true);
    return true;
  } catch (error) {
    showResult(`failed: ${error.message}`, false);
    return false;
  }
}

function setUpActions() {
  const input = document.getElementById('token');
  input.value = sessionStorage.getItem(TOKEN_KEY) || '';
  input.addEventListener('input', () => {
    sessionStorage.setItem(TOKEN_KEY, token());
    setText('token-state', '');
  });
  document.getElementById('token-form').addEventListener('submit', (e) => e.preventDefault());
  document.getElementById('publish').addEventListener('submit', async (event) => {
    event.preventDefault();
    const topic = document.getElementById('publish-topic').value;
    await act('/api/publish', {
      topic,
      payload: document.getElementById('publish-payload').value,
      encoding: document.getElementById('publish-encoding').value,
      qos: Number(document.getElementById('publish-qos').value),
      retain: document.getElementById('publish-retain').checked,
    }, `published on ${visibleText(topic, 80)}`);
  });
  for (const id of ['clients-filter', 'retained-filter', 'tree-search']) {
    document.getElementById(id).addEventListener('input', render);
  }
  for (const radio of document.querySelectorAll('input[name="payload-view"]')) {
    radio.addEventListener('change', () => {
      render();
      renderDetail();
    });
  }
}

// ---- start -----------------------------------------------------------------

function start() {
  setUpActions();
  const embedded = document.getElementById('initial-state');
  if (embedded) {
    try {
      absorb(JSON.parse(embedded.textContent));
    } catch {
      // A page without its data still works; the first refresh fills it.
    }
  }
  render();
  document.documentElement.classList.remove('booting');
  window.addEventListener('resize', drawChart);
  setTimeout(refresh, REFRESH_MS);
}

start();
