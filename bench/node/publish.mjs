// The yardstick for opening a session: the same job as `quorvell start`,
// written with nostr-tools. Reads the nsec file, builds the session anchor
// (d, title, two t tags, published_at), signs it, connects, publishes, waits
// for the relay's OK, closes and prints the naddr.
//
//   node publish.mjs RELAY_URL NSEC_FILE TITLE CONTENT YYYY-MM-DD
import { readFileSync } from 'node:fs';
import WebSocket from 'ws';
import { finalizeEvent, getPublicKey } from 'nostr-tools/pure';
import { Relay, useWebSocketImplementation } from 'nostr-tools/relay';
import * as nip19 from 'nostr-tools/nip19';

useWebSocketImplementation(WebSocket);

const [url, nsecFile, title, content, date] = process.argv.slice(2);
const { type, data: sk } = nip19.decode(readFileSync(nsecFile, 'utf8').trim());
if (type !== 'nsec') throw new Error('not an nsec');

const short = date.slice(2); // YY-MM-DD
const d = `quorvell/${short}/opening-remarks`;
const now = Math.floor(Date.now() / 1000);
const event = finalizeEvent(
  {
    kind: 30023,
    created_at: now,
    tags: [['d', d], ['title', title], ['t', 'mirrowen'], ['t', `mirrowen-${short}`], ['published_at', String(now)]],
    content,
  },
  sk,
);

const relay = await Relay.connect(url);
await relay.publish(event);
relay.close();
const naddr = nip19.naddrEncode({ pubkey: getPublicKey(sk), kind: 30023, identifier: d, relays: [url] });
process.stderr.write(`Session created: ${naddr}\n`);
