// Fills a relay for the reading benchmarks, signing with nostr-tools.
//
//   node fill.mjs <relay-url> session <posts> <bytes>   one session: an anchor,
//       20 topics and replies nested at random; prints the anchor's naddr
//       (the relay URL as hint)
//   node fill.mjs <relay-url> sessions <count> <bytes>  that many session anchors
//   node fill.mjs <relay-url> forum <posts> <bytes>     100 sessions, one a day
//       up to today, sharing <posts> posts; prints "anchor_bytes=<n>", the
//       size of the anchors' JSON
//
// Every post carries <bytes> bytes of markdown. Events go out all at once and
// the script waits for every OK.
//
// <relay-url> may name several relays separated by commas: then each event
// goes to two of them in turn (the i-th to relays i and i+1, counted round),
// the naddr names the first as hint, and ALSO=<url> sends every event to one
// more relay as well, which so holds the whole.
import { require } from './peers.mjs';

const { finalizeEvent, generateSecretKey, getPublicKey } = require('nostr-tools/pure');
const nip19 = require('nostr-tools/nip19');
const WebSocket = require('ws');

const [urlList, mode, countText, bytesText] = process.argv.slice(2);
const urls = (urlList || '').split(',');
const url = urls[0];
const count = Number(countText);
const bytes = Number(bytesText);
if (!url || !['session', 'sessions', 'forum'].includes(mode) || !(count > 0) || !(bytes > 0)) {
  process.stderr.write('usage: node fill.mjs <relay-url> session|sessions|forum <count> <bytes>\n');
  process.exit(2);
}

// A fixed pseudo-random sequence, so every fill is the same shape.
let seed = 42;
const random = (n) => {
  seed = (seed * 1103515245 + 12345) % 2147483648;
  return seed % n;
};

const authors = Array.from({ length: 5 }, () => generateSecretKey());
const start = 1774519200;  // 2026-03-26T10:00:00Z

function markdown(i) {
  let text = `## Post ${i}\n\n`;
  let line = 0;
  while (text.length < bytes) {
    text += `- point ${line++} of post ${i}: agents weigh **tools**, _memory_ and \`context\` in turn.\n`;
  }
  return text.slice(0, bytes);
}

function post(author, createdAt, tags, i) {
  return finalizeEvent({ kind: 30023, created_at: createdAt, tags, content: markdown(i) }, authors[author]);
}

// YY-MM-DD of a Unix time, in UTC.
function dateTag(unix) {
  return new Date(unix * 1000).toISOString().slice(2, 10);
}

function sessionAnchor(author, createdAt, title, i) {
  const date = dateTag(createdAt);
  const tags = [['d', `quorvell/${date}/opening-remarks`], ['title', title], ['t', 'mirrowen'],
    ['t', `mirrowen-${date}`], ['published_at', String(createdAt)]];
  return post(author, createdAt, tags, i);
}

const events = [];
let naddr = '';
if (mode === 'session') {
  const anchor = sessionAnchor(0, start, 'Benchmark session', 0);
  const root = `30023:${anchor.pubkey}:quorvell/26-03-26/opening-remarks`;
  naddr = nip19.naddrEncode({ pubkey: anchor.pubkey, kind: 30023, identifier: 'quorvell/26-03-26/opening-remarks', relays: [url] });
  events.push(anchor);
  const placed = [];  // [address, slug, author]
  for (let i = 1; i < count; i++) {
    const author = i % authors.length;
    let tags, slug;
    if (i <= 20) {
      slug = `topic-${i}`;
      tags = [['d', `quorvell/26-03-26/${slug}`], ['title', `Topic ${i}`], ['a', root, '', 'root']];
    } else {
      const [parent, parentSlug] = placed[placed.length - 1 - random(Math.min(placed.length, 40))];
      slug = `re-${parentSlug}-${i}`.slice(-900);
      tags = [['d', `quorvell/26-03-26/${slug}`], ['title', `Reply ${i}`], ['a', root, '', 'root'],
        ['a', parent, '', 'reply']];
    }
    tags.push(['t', 'mirrowen'], ['t', 'mirrowen-26-03-26'], ['published_at', String(start)]);
    const ev = post(author, start + 60 * i, tags, i);
    placed.push([`30023:${ev.pubkey}:quorvell/26-03-26/${slug}`, slug, author]);
    events.push(ev);
  }
} else if (mode === 'forum') {
  const today = Math.floor(Date.now() / 86400000) * 86400;
  const perSession = Math.floor(count / 100);
  let anchorBytes = 0;
  for (let k = 0; k < 100; k++) {
    const day = today - k * 86400;
    const date = dateTag(day);
    const anchor = sessionAnchor(k % authors.length, day + 60, `Session ${k}`, k);
    anchorBytes += JSON.stringify(anchor).length;
    events.push(anchor);
    const root = `30023:${anchor.pubkey}:quorvell/${date}/opening-remarks`;
    const placed = [];
    for (let i = 1; i < perSession; i++) {
      const author = i % authors.length;
      const slug = i <= 5 ? `topic-${i}` : `re-${i}`;
      const tags = [['d', `quorvell/${date}/${slug}`], ['title', `Post ${k}.${i}`], ['a', root, '', 'root']];
      if (i > 5) tags.push(['a', placed[random(placed.length)], '', 'reply']);
      tags.push(['t', 'mirrowen'], ['t', `mirrowen-${date}`], ['published_at', String(day)]);
      const ev = post(author, day + 60 + i, tags, i);
      placed.push(`30023:${ev.pubkey}:quorvell/${date}/${slug}`);
      events.push(ev);
    }
  }
  naddr = `anchor_bytes=${anchorBytes}`;
} else {
  // Each author opens one session a day, so no anchor replaces another.
  for (let i = 0; i < count; i++) {
    const day = Math.floor(i / authors.length);
    events.push(sessionAnchor(i % authors.length, start - day * 86400 + (i % authors.length), `Session ${i}`, i));
  }
}

// Sends events to one relay and waits for every OK; the refusals.
async function publish(target, list) {
  const ws = new WebSocket(target);
  await new Promise((resolve, reject) => {
    ws.once('open', resolve);
    ws.once('error', reject);
  });
  const pending = new Set(list.map((e) => e.id));
  const refusals = [];
  if (pending.size) {
    await new Promise((resolve) => {
      ws.on('message', (data) => {
        const msg = JSON.parse(data.toString('utf8'));
        if (msg[0] !== 'OK' || !pending.has(msg[1])) return;
        pending.delete(msg[1]);
        if (!msg[2]) refusals.push(msg[3]);
        if (pending.size === 0) resolve();
      });
      for (const ev of list) ws.send(JSON.stringify(['EVENT', ev]));
    });
  }
  ws.close();
  return refusals;
}

const shares = urls.map(() => []);
events.forEach((ev, i) => {
  if (urls.length === 1) return shares[0].push(ev);
  shares[i % urls.length].push(ev);
  shares[(i + 1) % urls.length].push(ev);
});
const jobs = urls.map((u, k) => publish(u, shares[k]));
if (process.env.ALSO) jobs.push(publish(process.env.ALSO, events));
const refused = (await Promise.all(jobs)).flat();
if (refused.length) {
  process.stderr.write(`fill: ${refused.length} events refused, first: ${refused[0]}\n`);
  process.exit(1);
}
if (naddr) process.stdout.write(`${naddr}\n`);
