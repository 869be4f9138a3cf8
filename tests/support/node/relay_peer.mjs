// A real third-party relay for end-to-end tests, on 127.0.0.1 with a fresh
// in-memory database, or with a database file that a relay started again on
// the same port and file serves again.
//
//   node relay_peer.mjs [--port N] [--db FILE] [--auth none|connect|write|read|both] [--refuse-auth]
//
// --auth connect sends a NIP-42 challenge and accepts AUTH but demands nothing;
// write refuses EVENTs and read closes REQs of unauthenticated clients; both
// does both. --refuse-auth answers every AUTH with a refusal.
//
// Stdout, one line each: "READY ws://127.0.0.1:PORT" once listening, then
// "IN <message>" per client message and "DISCONNECT <code>" per closed
// connection. Stops on SIGTERM, SIGINT or when stdin closes.
import { NostrRelay } from '@nostr-relay/core';
import { createOutgoingClosedMessage, createOutgoingNoticeMessage, createOutgoingOkMessage } from '@nostr-relay/common';
import { EventRepositorySqlite } from '@nostr-relay/event-repository-sqlite';
import { Validator } from '@nostr-relay/validator';
import { WebSocketServer } from 'ws';

const HOST = '127.0.0.1';
const AUTH_MODES = ['none', 'connect', 'write', 'read', 'both'];

function parseArgs(argv) {
  const opts = { port: 0, db: ':memory:', auth: 'none', refuseAuth: false };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    if (a === '--port') opts.port = Number(argv[++i]);
    else if (a === '--db') opts.db = argv[++i];
    else if (a === '--auth') opts.auth = argv[++i];
    else if (a === '--refuse-auth') opts.refuseAuth = true;
    else fail(`unknown argument: ${a}`);
  }
  if (!Number.isInteger(opts.port) || opts.port < 0 || opts.port > 65535) fail('bad --port');
  if (!AUTH_MODES.includes(opts.auth)) fail(`--auth must be one of ${AUTH_MODES.join('|')}`);
  return opts;
}

function fail(why) {
  process.stderr.write(`relay_peer: ${why}\n`);
  process.exit(2);
}

// Long strings are cut so a line stays readable, keeping labels, ids and
// signatures whole; short messages are shown as they came.
const MAX_RAW = 1000;
const MAX_STRING = 200;
function shown(text) {
  if (text.length <= MAX_RAW) return text.replace(/[\r\n]+/g, ' ');
  try {
    return JSON.stringify(JSON.parse(text), (_k, v) =>
      typeof v === 'string' && v.length > MAX_STRING ? v.slice(0, MAX_STRING) : v);
  } catch {
    return text.slice(0, MAX_RAW).replace(/[\r\n]+/g, ' ');
  }
}

const opts = parseArgs(process.argv.slice(2));
const guardWrites = opts.auth === 'write' || opts.auth === 'both';
const guardReads = opts.auth === 'read' || opts.auth === 'both';

const repo = new EventRepositorySqlite(opts.db);
await repo.init();
const relay = new NostrRelay(repo, {
  hostname: opts.auth === 'none' ? undefined : HOST,
  logLevel: 3,
  filterResultCacheTtl: 0,
  eventHandlingResultCacheTtl: 0,
});
relay.register({
  async handleMessage(ctx, message, next) {
    const [label] = message;
    if (label === 'AUTH' && opts.refuseAuth) {
      ctx.sendMessage(createOutgoingOkMessage(message[1].id, false, 'restricted: auth refused'));
      return { messageType: 'AUTH', success: false };
    }
    if (label === 'EVENT' && guardWrites && !ctx.pubkey) {
      ctx.sendMessage(createOutgoingOkMessage(message[1].id, false, 'auth-required: sign in to publish'));
      return { messageType: 'EVENT', success: false };
    }
    if (label === 'REQ' && guardReads && !ctx.pubkey) {
      ctx.sendMessage(createOutgoingClosedMessage(message[1], 'auth-required: sign in to read'));
      return { messageType: 'REQ', events: [] };
    }
    return next();
  },
});

const validator = new Validator();
const wss = new WebSocketServer({ host: HOST, port: opts.port, perMessageDeflate: true });
wss.on('connection', (ws, req) => {
  relay.handleConnection(ws, req.socket.remoteAddress);
  ws.on('message', async (data, isBinary) => {
    if (!isBinary) process.stdout.write(`IN ${shown(data.toString('utf8'))}\n`);
    let message;
    try {
      message = await validator.validateIncomingMessage(data);
    } catch (e) {
      ws.send(JSON.stringify(createOutgoingNoticeMessage(String(e?.message ?? e))));
      return;
    }
    await relay.handleMessage(ws, message);
  });
  ws.on('close', (code) => {
    process.stdout.write(`DISCONNECT ${code}\n`);
    relay.handleDisconnect(ws);
  });
  ws.on('error', () => {});
});
wss.on('error', (e) => fail(String(e?.message ?? e)));
wss.on('listening', () => process.stdout.write(`READY ws://${HOST}:${wss.address().port}\n`));

let stopping = false;
async function stop() {
  if (stopping) return;
  stopping = true;
  for (const ws of wss.clients) ws.terminate();
  wss.close();
  await relay.destroy();
  await repo.destroy();
  process.exit(0);
}
process.on('SIGTERM', stop);
process.on('SIGINT', stop);
// An orphaned relay ends with the test that started it.
process.stdin.on('end', stop);
process.stdin.on('error', stop);
process.stdin.resume();
