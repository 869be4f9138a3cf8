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
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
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
  const o = { quorvell: '', posts: 100, rounds: 1 };
  for (let i = 0; i < argv.length; i++) {
    if (argv[i] === '--quorvell') o.quorvell = resolve(argv[++i]);
    else if (argv[i] === '--posts') o.posts = Number(argv[++i]);
    else if (argv[i] === '--rounds') o.rounds = Number(argv[++i]);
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
    this.other = '';
    // A pipe on stdin: the relay ends when its stdin does.
    this.proc = spawn(cmd, args, { env, stdio: ['pipe', 'pipe', 'pipe'] });
    this.exited = new Promise((res) => this.proc.on('exit', (code, sig) => res(code ?? sig)));
    readLines(this.proc[stream], (line, t) => {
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
  waitFor(match, what) {
    return new Promise((res, rej) => {
      const w = { match, resolve: res };
      w.timer = setTimeout(() => {
        this.waiters.delete(w);
        rej(new Error(`${this.name}: no ${what} within ${LINE_BOUND_MS} ms; other output: ${this.other}`));
      }, LINE_BOUND_MS);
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
        ['d', `quorvell/26-03-26/re-bench-${n}`],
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
  const add = (to, from) => Object.keys(to).forEach((k) => to[k].push(...from[k]));
  try {
    for (let r = 0; r < opts.rounds; r++) {
      add(q, await measure('quorvell watch', quorvell, url, publisher, hostSk, opts.posts, `q${r}`));
      add(n, await measure('node watcher', node, url, publisher, hostSk, opts.posts, `n${r}`));
    }
  } finally {
    publisher.close();
    relay.proc.kill('SIGTERM');
    await relay.exited;
    rmSync(tmp, { recursive: true, force: true });
  }

  console.log(`watch latency over the real relay on ${url}, ${opts.posts * opts.rounds} posts per watcher`);
  for (const [what, key] of [['OK at the publisher -> notice', 'fromOK'], ['EVENT sent -> notice', 'fromSend']]) {
    console.log(what);
    for (const [name, all] of [['quorvell watch', q], ['nostr-tools watcher', n]]) {
      const s = stats(all[key]);
      console.log(`  ${name.padEnd(20)} median ${fmt(s.median)}  p90 ${fmt(s.p90)}  worst ${fmt(s.worst)}  best ${fmt(s.best)}`);
    }
  }
}

main().catch((e) => {
  console.error(e.message ?? e);
  process.exit(1);
});
