// Reference side of the cross-checks: reads one JSON request on stdin and
// answers with one JSON object on stdout, using nostr-tools' public API only.
//
// Request: {"verify": [event...], "sign": [{"sk": hex, "event": template}],
//           "decode": [text...], "npub": [hex...], "naddr": [{pubkey, kind, identifier, relays}]}
import { finalizeEvent, verifyEvent, getEventHash, getPublicKey } from 'nostr-tools/pure';
import * as nip19 from 'nostr-tools/nip19';
const hexToBytes = (hex) => Uint8Array.from(Buffer.from(hex, 'hex'));

const chunks = [];
for await (const c of process.stdin) chunks.push(c);
const req = JSON.parse(Buffer.concat(chunks).toString('utf8'));

const out = {};
out.verify = (req.verify ?? []).map((ev) => ({ hash: getEventHash(ev), valid: verifyEvent({ ...ev }) }));
out.sign = (req.sign ?? []).map(({ sk, event }) => {
  const signed = finalizeEvent({ ...event }, hexToBytes(sk));
  return { ...signed, derived_pubkey: getPublicKey(hexToBytes(sk)) };
});
out.decode = (req.decode ?? []).map((text) => {
  try {
    const { type, data } = nip19.decode(text);
    return { type, data };
  } catch (e) {
    return { error: String(e.message ?? e) };
  }
});
out.npub = (req.npub ?? []).map((hex) => nip19.npubEncode(hex));
out.naddr = (req.naddr ?? []).map((a) => nip19.naddrEncode(a));
process.stdout.write(JSON.stringify(out));
