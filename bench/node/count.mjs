// The smallest client that asks what the reading commands ask: the same REQs
// in the same order, counting the messages that come back and parsing none.
// It times the relay's own serving, from the first REQ to the last EOSE.
//
//   node count.mjs <relay-url> read <naddr> | sessions
// Prints "serving_ms=<ms> events=<n>".
import { require } from './peers.mjs';

const nip19 = require('nostr-tools/nip19');
const WebSocket = require('ws');

const [url, mode, naddr] = process.argv.slice(2);
const reqs = [];
if (mode === 'read') {
  const { data } = nip19.decode(naddr);
  reqs.push({ kinds: [data.kind], authors: [data.pubkey], '#d': [data.identifier], limit: 1 });
  // The session filter needs the anchor's address, known from the naddr.
  reqs.push({ kinds: [30023], '#a': [`30023:${data.pubkey}:${data.identifier}`], limit: 500 });
} else if (mode === 'sessions') {
  reqs.push({ kinds: [30023], '#t': ['mirrowen'], limit: 500 });
} else {
  process.stderr.write('usage: node count.mjs <relay-url> read <naddr> | sessions\n');
  process.exit(2);
}

const ws = new WebSocket(url);
let step = 0, events = 0, t0 = 0;
const send = () => ws.send(JSON.stringify(['REQ', `${step + 1}:`, reqs[step]]));
ws.on('open', () => {
  t0 = performance.now();
  send();
});
ws.on('message', (data) => {
  const head = data.subarray(0, 8).toString('latin1');
  if (head.startsWith('["EVENT"')) events++;
  else if (head.startsWith('["EOSE"')) {
    ws.send(JSON.stringify(['CLOSE', `${step + 1}:`]));
    if (++step < reqs.length) return send();
    const ms = performance.now() - t0;
    process.stdout.write(`serving_ms=${ms.toFixed(1)} events=${events}\n`);
    ws.close();
  }
});
ws.on('error', (e) => {
  process.stderr.write(`count: ${e.message}\n`);
  process.exit(1);
});
