// The smallest client that asks what the reading commands ask: the same REQs
// in the same order, paged the same way, reading of each event only its id
// and created_at. It times the relay's own serving, from the first REQ to the
// last EOSE, and counts the bytes of the events received.
//
//   node count.mjs <relay-url> read <naddr> | sessions
// Prints "serving_ms=<ms> events=<n> event_bytes=<bytes> first_query_bytes=<bytes> reqs=<n>".
import { require } from './peers.mjs';

const nip19 = require('nostr-tools/nip19');
const WebSocket = require('ws');

const [url, mode, naddr] = process.argv.slice(2);
// Each query: a filter, and whether it is paged.
const queries = [];
if (mode === 'read') {
  const { data } = nip19.decode(naddr);
  queries.push([{ kinds: [data.kind], authors: [data.pubkey], '#d': [data.identifier], limit: 1 }, false]);
  // The session filter needs the anchor's address, known from the naddr.
  queries.push([{ kinds: [30023], '#a': [`30023:${data.pubkey}:${data.identifier}`], limit: 500 }, true]);
} else if (mode === 'sessions') {
  queries.push([{ kinds: [30023], '#t': ['mirrowen'], limit: 500 }, false]);
  const today = Math.floor(Date.now() / 86400000) * 86400000;
  const dtags = [];
  for (let t = today + 86400000; t >= today - 365 * 86400000; t -= 86400000)
    dtags.push(`quorvell/${new Date(t).toISOString().slice(2, 10)}/opening-remarks`);
  for (let i = 0; i < dtags.length; i += 200)
    queries.push([{ kinds: [30023], '#d': dtags.slice(i, i + 200), '#t': ['mirrowen'], limit: 500 }, true]);
} else {
  process.stderr.write('usage: node count.mjs <relay-url> read <naddr> | sessions\n');
  process.exit(2);
}

const ws = new WebSocket(url);
let step = 0, reqs = 0, events = 0, bytes = 0, firstBytes = 0, t0 = 0;
let until, seen = new Set(), fresh = 0, pageSize = 0, oldest = Infinity, newest = -Infinity;
const send = () => {
  const [filter] = queries[step];
  fresh = 0; pageSize = 0; oldest = Infinity; newest = -Infinity;
  reqs++;
  ws.send(JSON.stringify(['REQ', `${reqs}:`, until === undefined ? filter : { ...filter, until }]));
};
const idAt = (data) => data.toString('latin1', data.indexOf('"id":"') + 6, data.indexOf('"id":"') + 70);
const createdAt = (data) => {
  const at = data.indexOf('"created_at":') + 13;
  let n = 0;
  for (let i = at; data[i] >= 48 && data[i] <= 57; i++) n = n * 10 + data[i] - 48;
  return n;
};
ws.on('open', () => {
  t0 = performance.now();
  send();
});
ws.on('message', (data) => {
  const head = data.subarray(0, 8).toString('latin1');
  if (head.startsWith('["EVENT"')) {
    events++;
    bytes += data.length;
    if (step === 0) firstBytes += data.length;
    pageSize++;
    const t = createdAt(data);
    oldest = Math.min(oldest, t);
    newest = Math.max(newest, t);
    const id = idAt(data);
    if (!seen.has(id)) { seen.add(id); fresh++; }
  } else if (head.startsWith('["EOSE"')) {
    ws.send(JSON.stringify(['CLOSE', `${reqs}:`]));
    if (queries[step][1] && fresh > 0) {
      until = oldest === newest && pageSize > 1 ? oldest - 1 : oldest;
      return send();
    }
    until = undefined;
    seen = new Set();
    if (++step < queries.length) return send();
    const ms = performance.now() - t0;
    process.stdout.write(`serving_ms=${ms.toFixed(1)} events=${events} event_bytes=${bytes} first_query_bytes=${firstBytes} reqs=${reqs}\n`);
    ws.close();
  }
});
ws.on('error', (e) => {
  process.stderr.write(`count: ${e.message}\n`);
  process.exit(1);
});
