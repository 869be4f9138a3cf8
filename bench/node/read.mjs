// The reading commands' job done with nostr-tools, as a yardstick:
//
//   node read.mjs <relay-url> read <naddr>   fetch the anchor and the session's
//       events (every signature verified), build the thread, print it
//   node read.mjs <relay-url> sessions       fetch every post with the hashtag,
//       keep the anchors, sort them newest first, print the table
//
// The output has the same shape as the program's (on standard output here).
import { require } from './peers.mjs';

const { Relay, useWebSocketImplementation } = require('nostr-tools/relay');
const nip19 = require('nostr-tools/nip19');
useWebSocketImplementation(require('ws'));

const [url, mode, naddr] = process.argv.slice(2);
if (!url || !(mode === 'sessions' || (mode === 'read' && naddr))) {
  process.stderr.write('usage: node read.mjs <relay-url> read <naddr> | sessions\n');
  process.exit(2);
}

const relay = await Relay.connect(url);
// Its default gives up on a relay still sending after a few seconds, which a
// loaded machine reaches.
relay.baseEoseTimeout = 600000;

// Stored events of one filter; the relay object verifies each signature.
function query(filter) {
  return new Promise((resolve, reject) => {
    const events = [];
    let done = false;
    const sub = relay.subscribe([filter], {
      onevent: (ev) => events.push(ev),
      oneose: () => {
        done = true;
        resolve(events);
        sub.close();
      },
      onclose: (reason) => done || reject(new Error(`query closed by relay: ${reason}`)),
      eoseTimeout: 600000,
    });
  });
}

// Every event of a filter, page after page backwards in time, as the
// program asks for them: until the oldest second seen (below it when a whole
// page shares one second), until a page brings nothing new.
async function queryAll(filter) {
  const all = [], seen = new Set();
  let until;
  for (;;) {
    const page = await query(until === undefined ? filter : { ...filter, until });
    let fresh = 0, oldest = Infinity, newest = -Infinity;
    for (const ev of page) {
      oldest = Math.min(oldest, ev.created_at);
      newest = Math.max(newest, ev.created_at);
      if (seen.has(ev.id)) continue;
      seen.add(ev.id);
      all.push(ev);
      fresh++;
    }
    if (!fresh) return all;
    until = oldest === newest && page.length > 1 ? oldest - 1 : oldest;
  }
}

const tagValue = (ev, name) => ev.tags.find((t) => t.length >= 2 && t[0] === name)?.[1] ?? '';
function markers(ev) {
  let root = '', reply = '';
  for (const t of ev.tags) {
    if (t.length < 4 || t[0] !== 'a') continue;
    if (t[3] === 'root') root = t[1];
    if (t[3] === 'reply') reply = t[1];
  }
  return { root, reply };
}
const short = (s) => (s.length <= 16 ? s : `${s.slice(0, 12)}…${s.slice(-4)}`);
const pad = (n) => String(n).padStart(2, '0');
function rfc3339(unix) {
  const d = new Date(unix * 1000);
  const off = -d.getTimezoneOffset();
  const zone = off === 0 ? 'Z' : `${off > 0 ? '+' : '-'}${pad(Math.floor(Math.abs(off) / 60))}:${pad(Math.abs(off) % 60)}`;
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}T${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}${zone}`;
}
const address = (ev) => `30023:${ev.pubkey}:${tagValue(ev, 'd')}`;

async function read() {
  const { data } = nip19.decode(naddr);
  const found = await query({ kinds: [data.kind], authors: [data.pubkey], '#d': [data.identifier], limit: 1 });
  if (!found.length) throw new Error(`event not found for naddr "${naddr}"`);
  const anchor = found.reduce((a, b) => (b.created_at > a.created_at ? b : a));
  const rest = await queryAll({ kinds: [30023], '#a': [address(anchor)], limit: 500 });

  const seen = new Set([anchor.id]);
  const topics = [], replies = [];
  for (const ev of rest) {
    if (seen.has(ev.id)) continue;
    seen.add(ev.id);
    const m = markers(ev);
    if (m.root && !m.reply) topics.push(ev);
    else if (m.root && m.reply) replies.push({ ev, parent: m.reply });
  }
  const node = (ev) => ({ ev, children: [] });
  const root = node(anchor);
  const index = new Map([[address(anchor), root]]);
  topics.sort((a, b) => a.created_at - b.created_at);
  for (const t of topics) {
    const n = node(t);
    root.children.push(n);
    index.set(address(t), n);
  }
  replies.sort((a, b) => a.ev.created_at - b.ev.created_at);
  for (const { ev, parent } of replies) {
    const n = node(ev);
    const p = index.get(parent);
    index.set(address(ev), n);
    (p && p !== n ? p : root).children.push(n);
  }

  const out = [];
  const walk = (n, depth) => {
    const indent = '  '.repeat(depth);
    if (depth > 0) out.push(indent + '─'.repeat(Math.max(0, 40 - 2 * depth)));
    out.push(`${indent}**${tagValue(n.ev, 'title')}** by ${short(nip19.npubEncode(n.ev.pubkey))} at ${rfc3339(n.ev.created_at)}`);
    for (const line of n.ev.content.split('\n')) out.push(`${indent}  ${line}`);
    out.push('');
    for (const c of n.children) walk(c, depth + 1);
  };
  walk(root, 0);
  process.stdout.write(out.join('\n') + '\n');
}

// d tags of the session anchors of the last `days` days up to tomorrow (UTC).
function anchorDTags(days) {
  const today = Math.floor(Date.now() / 86400000) * 86400000;
  const tags = [];
  for (let t = today + 86400000; t >= today - days * 86400000; t -= 86400000)
    tags.push(`quorvell/${new Date(t).toISOString().slice(2, 10)}/opening-remarks`);
  return tags;
}

async function sessions() {
  const events = await query({ kinds: [30023], '#t': ['mirrowen'], limit: 500 });
  const dtags = anchorDTags(365);
  for (let i = 0; i < dtags.length; i += 200)
    events.push(...(await queryAll({ kinds: [30023], '#d': dtags.slice(i, i + 200), '#t': ['mirrowen'], limit: 500 })));
  // One version of each address: the newest, then the lowest id.
  const newest = new Map();
  for (const ev of events) {
    const held = newest.get(address(ev));
    if (!held || ev.created_at > held.created_at || (ev.created_at === held.created_at && ev.id < held.id))
      newest.set(address(ev), ev);
  }
  const rows = [];
  for (const ev of newest.values()) {
    const m = markers(ev);
    const parts = tagValue(ev, 'd').split('/');
    if (m.root || m.reply || parts.length < 3 || parts[0] !== 'quorvell' || !parts[1] || !parts[2]) continue;
    const d = new Date(ev.created_at * 1000);
    rows.push({
      at: ev.created_at,
      cells: [`${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`, tagValue(ev, 'title'),
        short(nip19.npubEncode(ev.pubkey)),
        short(nip19.naddrEncode({ pubkey: ev.pubkey, kind: 30023, identifier: tagValue(ev, 'd'), relays: [url] }))],
    });
  }
  if (!rows.length) {
    process.stdout.write('No sessions found.\n');
    return;
  }
  rows.sort((a, b) => b.at - a.at);
  const table = [['DATE', 'TITLE', 'AUTHOR', 'NADDR'], ['----', '-----', '------', '-----'], ...rows.map((r) => r.cells)];
  const widths = [0, 1, 2].map((i) => Math.max(...table.map((r) => [...r[i]].length)) + 2);
  process.stdout.write(table.map((r) => r.map((c, i) => (i < 3 ? c + ' '.repeat(widths[i] - [...c].length) : c)).join('')).join('\n') + '\n');
}

try {
  await (mode === 'read' ? read() : sessions());
} finally {
  relay.close();
}
