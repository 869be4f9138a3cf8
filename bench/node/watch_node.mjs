// A live watcher written with nostr-tools, the reference the quorvell watch
// is measured against: it subscribes to one session's new posts and prints
// a notice per post, as `quorvell watch` does.
//
//   node watch_node.mjs <relay url> <session address>
//
// Stdout: "READY" once subscribed, then per post "[HH:MM:SS] <author> — <title>",
// the content and an empty line.
import { Relay, useWebSocketImplementation } from 'nostr-tools/relay';
import * as nip19 from 'nostr-tools/nip19';
import WebSocket from 'ws';

useWebSocketImplementation(WebSocket);
const [url, address] = process.argv.slice(2);
if (!url || !address) {
  process.stderr.write('usage: watch_node.mjs <relay url> <session address>\n');
  process.exit(2);
}

const short = (s) => (s.length > 16 ? `${s.slice(0, 12)}…${s.slice(-4)}` : s);
const clock = (t) => new Date(t * 1000).toISOString().slice(11, 19);

const relay = await Relay.connect(url);
relay.subscribe([{ kinds: [30023], '#a': [address], since: Math.floor(Date.now() / 1000) }], {
  onevent(ev) {
    const title = ev.tags.find((t) => t[0] === 'title' && t.length > 1)?.[1] || '(untitled)';
    const content = Buffer.byteLength(ev.content) > 200 ? `${Buffer.from(ev.content).subarray(0, 200)}…` : ev.content;
    process.stdout.write(`[${clock(ev.created_at)}] ${short(nip19.npubEncode(ev.pubkey))} — ${title}\n${content}\n\n`);
  },
});
process.stdout.write('READY\n');
const stop = () => {
  relay.close();
  process.exit(0);
};
process.on('SIGINT', stop);
process.on('SIGTERM', stop);
