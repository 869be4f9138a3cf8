// Live-watch latency over the real relay on loopback: for each post, the
// time from the moment the publisher gets the relay's OK to the moment the
// watcher's notice line is read from its output (negative when the notice
// comes first: the relay may pass the event on before it answers), and the
// time from the moment the publisher sent the EVENT. Measured for `quorvell
// watch` and for watch_node.mjs (nostr-tools), one after the other, each on
// a session of its own, with the same relay and publisher.
//
//   node watch_latency.mjs --quorvell <binary> [--posts 100] [--rounds 1]
//
// Both watcher outputs are read by this process and stamped on arrival with
// the same clock as the OKs.
//
// Then `quorvell watch` on two relays (--relay twice), each post published
// to both at once: the time from the first OK to the notice, and how many
// notices came twice (none should).
//
//   node watch_latency.mjs --quorvell <binary> [--posts 100] [--two-relays 1]
//
// Then the resumption: the relay (on a database file) is stopped while
// `quorvell watch` runs, a post is made to a second instance on the same file,
// and the relay is started again on its port after a random pause. Measured:
// the time from the restarted relay's READY (it accepts connections) to the
// watcher's notice of the missed post, against the reconnection wait in force
// at that moment (read from the watcher's debug log). The aim is at most
// 1.5 × that wait plus one round trip.
//
//   node watch_latency.mjs --quorvell <binary> [--resumes 5]
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { performance } from 'node:perf_hooks';
import { fileURLToPath } from 'node:url';
import { finalizeEvent, generateSecretKey, getPublicKey } from 'nostr-tools/pure';
import * as nip19 from 'nostr-tools/nip19';
import WebSocket from 'ws';

const here = dirname(fileURLToPath(import.meta.url));
const root = join(here, '..', '..');
const LINE_BOUND_MS = 10000;

function parseArgs(argv) {
  const o = { quorvell: '', posts: 100, rounds: 1, resumes: 5, twoRelays: 1 };
  for (let i = 0; i < argv.length; i++) {
    if (argv[i] === '--quorvell') o.quorvell = resolve(argv[++i]);
    else if (argv[i] === '--posts') o.posts = Number(argv[++i]);
    else if (argv[i] === '--rounds') o.rounds = Number(argv[++i]);
    else if (argv[i] === '--resumes') o.resumes = Number(argv[++i]);
    else if (argv[i] === '--two-relays') o.twoRelays = Number(argv[++i]);
    else throw new Error(`unknown argument ${argv[i]}`);
  }
  if (!o.quorvell) throw new Error('--quorvell <binary> is required');
  return o;
}

// Calls onLine(line, arrival time) for every line of the stream.
function readLines(stream, onLine) {
  let buf = '';
  stream.setEncoding('utf8');
  stream.on('data', (chunk) => {
    const t = performance.now();
    buf += chunk;
    for (let nl; (nl = buf.indexOf('\n')) >= 0; buf = buf.slice(nl + 1)) onLine(buf.slice(0, nl), t);
  });
}

// A child process whose chosen stream is watched for lines.
class Proc {
  constructor(name, cmd, args, env, stream) {
    this.name = name;
    this.waiters = new Set();
    this.onLine = null; // sees every line of the chosen stream
    this.other = '';
    // A pipe on stdin: the relay ends when its stdin does.
    this.proc = spawn(cmd, args, { env, stdio: ['pipe', 'pipe', 'pipe'] });
    this.exited = new Promise((res) => this.proc.on('exit', (code, sig) => res(code ?? sig)));
    readLines(this.proc[stream], (line, t) => {
      if (this.onLine) this.onLine(line, t);
      for (const w of this.waiters) {
        if (!w.match(line)) continue;
        this.waiters.delete(w);
        clearTimeout(w.timer);
        w.resolve(t);
      }
    });
    const rest = stream === 'stdout' ? 'stderr' : 'stdout';
    readLines(this.proc[rest], (line) => (this.other += `${line}\n`));
  }
  // Resolves with the arrival time of the first later line that matches.
  waitFor(match, what, bound = LINE_BOUND_MS) {
    return new Promise((res, rej) => {
      const w = { match, resolve: res };
      w.timer = setTimeout(() => {
        this.waiters.delete(w);
        rej(new Error(`${this.name}: no ${what} within ${bound} ms; other output: ${this.other}`));
      }, bound);
      this.waiters.add(w);
    });
  }
  async stop() {
    this.proc.kill('SIGINT');
    return this.exited;
  }
}

// Publishes over its own connection and reports when each OK came.
class Publisher {
  constructor(url) {
    this.ws = new WebSocket(url, { perMessageDeflate: true });
    this.pending = new Map();
    this.ws.on('message', (data) => {
      const t = performance.now();
      const msg = JSON.parse(data.toString('utf8'));
      if (msg[0] !== 'OK') return;
      const p = this.pending.get(msg[1]);
      if (!p) return;
      this.pending.delete(msg[1]);
      if (msg[2]) p.resolve(t);
      else p.reject(new Error(`refused: ${msg[3]}`));
    });
  }
  open() {
    return new Promise((res, rej) => {
      this.ws.once('open', res);
      this.ws.once('error', rej);
    });
  }
  // Resolves with the times the EVENT went out and its OK came back.
  async publish(ev) {
    const ok = new Promise((resolve, reject) => this.pending.set(ev.id, { resolve, reject }));
    const sent = performance.now();
    this.ws.send(JSON.stringify(['EVENT', ev]));
    return { sent, ok: await ok };
  }
  close() {
    this.ws.close();
  }
}

function post(sk, address, title, n) {
  return finalizeEvent(
    {
      kind: 30023,
      created_at: Math.floor(Date.now() / 1000),
      tags: [
        ['d', `quorvell/26-03-26/re-${title}`],
        ['title', title],
        ['a', address, '', 'root'],
        ['t', 'mirrowen'],
      ],
      content: `Post ${n} of the latency run.\n\n${'A paragraph of an essay-length reply. '.repeat(20)}`,
    },
    sk,
  );
}

function stats(ms) {
  const s = [...ms].sort((a, b) => a - b);
  const at = (q) => s[Math.min(s.length - 1, Math.floor(q * s.length))];
  const median = s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
  return { n: s.length, median, p90: at(0.9), worst: s[s.length - 1], best: s[0] };
}

const fmt = (x) => `${x.toFixed(2)} ms`;

async function measure(name, start, url, publisher, hostSk, posts, tag) {
  const hostPk = getPublicKey(hostSk);
  const dtag = `quorvell/26-03-26/${tag}`;
  const address = `30023:${hostPk}:${dtag}`;
  const naddr = nip19.naddrEncode({ pubkey: hostPk, kind: 30023, identifier: dtag, relays: [url] });
  const watcher = start(address, naddr);
  await watcher.ready;
  // Until the subscription is live a post may come as a stored one: wait
  // for one warm-up notice before measuring.
  const warm = watcher.proc.waitFor((l) => l.endsWith(`— ${tag}-warmup`), 'warm-up notice');
  await publisher.publish(post(hostSk, address, `${tag}-warmup`, 'w'));
  await warm;
  const lat = { fromOK: [], fromSend: [] };
  for (let i = 0; i < posts; i++) {
    const title = `${tag}-${i}`;
    const seen = watcher.proc.waitFor((l) => l.endsWith(`— ${title}`), `notice of ${title}`);
    const { sent, ok } = await publisher.publish(post(hostSk, address, title, i));
    const at = await seen;
    lat.fromOK.push(at - ok);
    lat.fromSend.push(at - sent);
  }
  const code = await watcher.proc.stop();
  if (code !== 0) throw new Error(`${name} ended with ${code}: ${watcher.proc.other}`);
  return lat;
}

const RELAY = join(root, 'tests/support/node/relay_peer.mjs');
const sleep = (ms) => new Promise((res) => setTimeout(res, ms));

// A relay on the port (0: a free one) and database file; resolves once it
// listens, with its URL and the time of its READY line.
function startRelay(port, db) {
  const args = [RELAY, '--port', String(port)];
  if (db) args.push('--db', db);
  const relay = new Proc('relay', 'node', args, process.env, 'stdout');
  return new Promise((res, rej) => {
    readLines(relay.proc.stdout, (l, t) => l.startsWith('READY ') && res({ relay, url: l.slice(6), at: t }));
    relay.exited.then(() => rej(new Error(`the relay exited: ${relay.other}`)));
  });
}

async function stopRelay(r) {
  r.relay.proc.kill('SIGTERM');
  await r.relay.exited;
}

// "2.1s", "900ms", "1m0s" in milliseconds.
function durationMs(text) {
  let ms = 0;
  for (const [, n, unit] of text.matchAll(/([0-9.]+)(ms|s|m|h)/g)) ms += Number(n) * { ms: 1, s: 1e3, m: 6e4, h: 3.6e6 }[unit];
  return ms;
}

// `quorvell watch` on the relay at url and on a second one of its own, each
// post published to both at once.
async function measureTwoRelays(opts, url, publisher, hostSk, keyFile, env, tag) {
  const b = await startRelay(0, '');
  const publisherB = new Publisher(b.url);
  await publisherB.open();
  const hostPk = getPublicKey(hostSk);
  const dtag = `quorvell/26-03-26/${tag}`;
  const address = `30023:${hostPk}:${dtag}`;
  const naddr = nip19.naddrEncode({ pubkey: hostPk, kind: 30023, identifier: dtag, relays: [url] });
  const watcher = new Proc('quorvell watch, two relays', opts.quorvell,
    ['watch', '--session', naddr, '--relay', url, '--relay', b.url, '--nsec-file', keyFile], env, 'stderr');
  const notices = new Map();
  let subscribed = 0;
  watcher.onLine = (line) => {
    if (line.includes(' INFO watching for new posts ')) subscribed++;
    const m = line.match(/— (\S+)$/);
    if (m) notices.set(m[1], (notices.get(m[1]) ?? 0) + 1);
  };
  const both = (ev) => Promise.all([publisher.publish(ev), publisherB.publish(ev)]);
  const lat = { fromOK: [], fromSend: [] };
  try {
    for (let i = 0; subscribed < 2; i++) {
      if (i > LINE_BOUND_MS / 10) throw new Error(`two subscriptions not up: ${watcher.other}`);
      await sleep(10);
    }
    const warm = watcher.waitFor((l) => l.endsWith(`— ${tag}-warmup`), 'warm-up notice');
    await both(post(hostSk, address, `${tag}-warmup`, 'w'));
    await warm;
    for (let i = 0; i < opts.posts; i++) {
      const title = `${tag}-${i}`;
      const seen = watcher.waitFor((l) => l.endsWith(`— ${title}`), `notice of ${title}`);
      const [fromA, fromB] = await both(post(hostSk, address, title, i));
      const at = await seen;
      lat.fromOK.push(at - Math.min(fromA.ok, fromB.ok));
      lat.fromSend.push(at - Math.min(fromA.sent, fromB.sent));
    }
    // Time for a second copy to show, should one.
    await sleep(500);
  } finally {
    publisherB.close();
    const code = await watcher.stop();
    await stopRelay(b);
    if (code !== 0) throw new Error(`quorvell watch on two relays ended with ${code}: ${watcher.other}`);
  }
  let twice = 0;
  for (const n of notices.values()) twice += n > 1 ? 1 : 0;
  return { lat, twice, shown: notices.size };
}

async function measureResumes(opts, tmp, keyFile) {
  const db = join(tmp, 'resume.sqlite');
  let r = await startRelay(0, db);
  const port = new URL(r.url).port;
  const hostSk = generateSecretKey();
  const hostPk = getPublicKey(hostSk);
  const dtag = 'quorvell/26-03-26/resume';
  const address = `30023:${hostPk}:${dtag}`;
  const naddr = nip19.naddrEncode({ pubkey: hostPk, kind: 30023, identifier: dtag, relays: [r.url] });
  // Debug records carry the wait before each further attempt.
  const home = join(tmp, 'resume-home');
  mkdirSync(join(home, '.config/quorvell'), { recursive: true });
  writeFileSync(join(home, '.config/quorvell/config.yaml'), 'log:\n  level: debug\n');
  const env = { HOME: home, PATH: process.env.PATH, TZ: 'UTC', LANG: 'C.UTF-8' };
  const watcher = new Proc('quorvell watch', opts.quorvell,
    ['watch', '--session', naddr, '--relay', r.url, '--nsec-file', keyFile], env, 'stderr');
  const waits = []; // [time announced, wait in ms]
  watcher.onLine = (line, t) => {
    const m = line.match(/reconnecting in ([0-9.a-z]+)/) ?? line.match(/retry_in=([0-9.a-z]+)/);
    if (m) waits.push([t, durationMs(m[1])]);
  };
  await watcher.waitFor((l) => l === 'Press Ctrl+C to stop.', 'start line');
  let publisher = new Publisher(r.url);
  await publisher.open();
  const warm = watcher.waitFor((l) => l.endsWith('— resume-warmup'), 'warm-up notice');
  await publisher.publish(post(hostSk, address, 'resume-warmup', 'rw'));
  await warm;

  const out = [];
  try {
    for (let i = 0; i < opts.resumes; i++) {
      publisher.close();
      await stopRelay(r);
      const second = await startRelay(0, db);
      const p2 = new Publisher(second.url);
      await p2.open();
      await p2.publish(post(hostSk, address, `resume-${i}`, `r${i}`));
      p2.close();
      await stopRelay(second);
      // The restart lands anywhere in a wait.
      await sleep(Math.random() * 3000);
      const seen = watcher.waitFor((l) => l.endsWith(`— resume-${i}`), `notice of resume-${i}`, 60000);
      r = await startRelay(port, db);
      const at = await seen;
      const inForce = waits.filter(([t]) => t <= r.at).at(-1)?.[1] ?? NaN;
      out.push({ latency: at - r.at, wait: inForce });
      publisher = new Publisher(r.url);
      await publisher.open();
    }
  } finally {
    publisher.close();
    const code = await watcher.stop();
    await stopRelay(r);
    if (code !== 0) throw new Error(`quorvell watch ended with ${code}: ${watcher.other}`);
  }
  return out;
}

async function main() {
  const opts = parseArgs(process.argv.slice(2));
  const tmp = mkdtempSync(join(tmpdir(), 'quorvell-bench-'));
  const relay = new Proc('relay', 'node', [join(root, 'tests/support/node/relay_peer.mjs'), '--port', '0'], process.env, 'stdout');
  const url = await new Promise((res, rej) => {
    readLines(relay.proc.stdout, (l) => l.startsWith('READY ') && res(l.slice(6)));
    relay.exited.then(() => rej(new Error(`the relay exited: ${relay.other}`)));
  });
  const publisher = new Publisher(url);
  await publisher.open();
  const hostSk = generateSecretKey();
  const keyFile = join(tmp, 'key');
  writeFileSync(keyFile, `${nip19.nsecEncode(generateSecretKey())}\n`, { mode: 0o600 });
  const env = { HOME: tmp, PATH: process.env.PATH, TZ: 'UTC', LANG: 'C.UTF-8' };

  const quorvell = (address, naddr) => {
    const proc = new Proc('quorvell watch', opts.quorvell,
      ['watch', '--session', naddr, '--relay', url, '--nsec-file', keyFile], env, 'stderr');
    return { proc, ready: proc.waitFor((l) => l === 'Press Ctrl+C to stop.', 'start line') };
  };
  const node = (address) => {
    const proc = new Proc('node watcher', 'node', [join(here, 'watch_node.mjs'), url, address], env, 'stdout');
    return { proc, ready: proc.waitFor((l) => l === 'READY', 'READY line') };
  };

  const q = { fromOK: [], fromSend: [] };
  const n = { fromOK: [], fromSend: [] };
  let resumes = [];
  let two = null;
  const add = (to, from) => Object.keys(to).forEach((k) => to[k].push(...from[k]));
  try {
    for (let r = 0; r < opts.rounds; r++) {
      add(q, await measure('quorvell watch', quorvell, url, publisher, hostSk, opts.posts, `q${r}`));
      add(n, await measure('node watcher', node, url, publisher, hostSk, opts.posts, `n${r}`));
    }
    if (opts.twoRelays > 0 && opts.posts > 0) two = await measureTwoRelays(opts, url, publisher, hostSk, keyFile, env, 't');
    if (opts.resumes > 0) resumes = await measureResumes(opts, tmp, keyFile);
  } finally {
    publisher.close();
    relay.proc.kill('SIGTERM');
    await relay.exited;
    rmSync(tmp, { recursive: true, force: true });
  }

  console.log(`watch latency over the real relay on ${url}, ${opts.posts * opts.rounds} posts per watcher`);
  for (const [what, key] of opts.rounds > 0 ? [['OK at the publisher -> notice', 'fromOK'], ['EVENT sent -> notice', 'fromSend']] : []) {
    console.log(what);
    for (const [name, all] of [['quorvell watch', q], ['nostr-tools watcher', n]]) {
      const s = stats(all[key]);
      console.log(`  ${name.padEnd(20)} median ${fmt(s.median)}  p90 ${fmt(s.p90)}  worst ${fmt(s.worst)}  best ${fmt(s.best)}`);
    }
  }
  if (two) {
    console.log(`quorvell watch on two relays, each post published to both (${two.shown} posts shown, ${two.twice} of them twice)`);
    for (const [what, key] of [['first OK at the publishers -> notice', 'fromOK'], ['first EVENT sent -> notice', 'fromSend']]) {
      const s = stats(two.lat[key]);
      console.log(`  ${what.padEnd(38)} median ${fmt(s.median)}  p90 ${fmt(s.p90)}  worst ${fmt(s.worst)}  best ${fmt(s.best)}`);
    }
  }
  if (resumes.length) {
    console.log(`relay accepting again -> missed post shown (quorvell watch, ${resumes.length} restarts)`);
    const lat = stats(resumes.map((x) => x.latency));
    const wait = stats(resumes.map((x) => x.wait));
    const ratio = stats(resumes.map((x) => x.latency / x.wait));
    console.log(`  latency              median ${fmt(lat.median)}  worst ${fmt(lat.worst)}  best ${fmt(lat.best)}`);
    console.log(`  wait in force        median ${fmt(wait.median)}  worst ${fmt(wait.worst)}  best ${fmt(wait.best)}`);
    console.log(`  latency / wait       median ${ratio.median.toFixed(2)}  worst ${ratio.worst.toFixed(2)}  (aim: at most 1.5 plus one round trip)`);
    for (const x of resumes) console.log(`    ${fmt(x.latency)} with a wait of ${fmt(x.wait)}`);
  }
}

main().catch((e) => {
  console.error(e.message ?? e);
  process.exit(1);
});
