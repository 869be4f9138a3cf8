/*
 * Signs events and verifies their signatures with libsecp256k1's Schnorr functions over the
 * SHA-256 of the canonical serialization. Sign derives the key pair, sets the public key, hashes
 * the event and then stores hash and signature as hex. CheckSignature hashes the event afresh and
 * passes the digest to CheckSignatureOver, which can also be called directly with a digest at
 * hand. Parsed author keys stay in a per-thread cache, so no lock is needed.
 */
#include <array>

#include <openssl/sha.h>
#include <secp256k1_schnorrsig.h>

#include "base/hex.hpp"
#include "nostr/event/event.hpp"
#include "nostr/event/keys.hpp"
#include "nostr/event/serial.hpp"

namespace nostr {
namespace {

// Lifting an x coordinate onto the curve costs about a tenth of a verify, and
// the events of one query mostly come from a handful of authors.
class PubKeyCache {
 public:
  const secp256k1_xonly_pubkey* find(const std::array<uint8_t, 32>& raw) const {
    // The whole key is compared because different keys can share a slot. A later put may overwrite
    // the entry, so the caller copies the key at once.
    const Entry& e = entries_[slot(raw)];
    return e.used && e.raw == raw ? &e.key : nullptr;
  }
  void put(const std::array<uint8_t, 32>& raw, const secp256k1_xonly_pubkey& key) {
    Entry& e = entries_[slot(raw)];
    e = Entry{raw, key, true};
  }

 private:
  struct Entry {
    std::array<uint8_t, 32> raw;
    secp256k1_xonly_pubkey key;
    bool used = false;
  };
  // The shift binds before the XOR: raw[0] = 5 and raw[17] = 1 give 5 ^ 8 = 13, slot 13. A new key
  // replaces whatever its slot held.
  static size_t slot(const std::array<uint8_t, 32>& raw) { return (raw[0] ^ raw[17] << 3) % kSlots; }
  static constexpr size_t kSlots = 64;
  std::array<Entry, kSlots> entries_{};
};

}  // namespace

base::Result<void> Event::Sign(std::string_view secretKeyHex) {
  static constexpr KeyPair::Wording kWording{
      [](base::Error cause) { return base::Wrap("Sign called with invalid secret key", std::move(cause)); },
      [](size_t bytes) {
        return base::Error("Sign called with a secret key of " + std::to_string(bytes) + " bytes, want 32");
      },
  };
  auto kp = KeyPair::FromHex(secretKeyHex, kWording);
  if (!kp) return base::Fail(kp.error());
  // The serialization contains the public key, so this must be set before hashing.
  PubKey.resize(64);
  base::HexEncodeTo(kp->PublicKey(), PubKey.data());

  std::array<uint8_t, 32> id;
  HashSerialized(*this, id.data());
  std::array<uint8_t, 64> sig;
  // No auxiliary randomness: the nonce comes from key and message alone.
  if (!secp256k1_schnorrsig_sign32(Secp256k1(), sig.data(), id.data(), &kp->Pair(), nullptr))
    return base::Fail("signing failed");

  ID.resize(64);
  base::HexEncodeTo(id, ID.data());
  Sig.resize(128);
  base::HexEncodeTo(sig, Sig.data());
  return {};
}

// The digest comes from the fields as they stand; the stored ID is not compared here.
base::Result<bool> Event::CheckSignature() const {
  std::array<uint8_t, 32> id;
  HashSerialized(*this, id.data());
  return CheckSignatureOver(id);
}

base::Result<bool> Event::CheckSignatureOver(const std::array<uint8_t, 32>& id) const {
  std::array<uint8_t, 32> pk;
  if (!base::HexDecodeTo(PubKey, pk)) {
    // Decoding again tells bad hex from a wrong length, for the error text.
    auto raw = base::HexDecode(PubKey);
    if (!raw) return base::FailWrap("event pubkey '" + PubKey + "' is invalid hex", raw.error());
    return base::FailWrap("event has invalid pubkey '" + PubKey + "'",
                          base::Error("malformed public key: invalid length: " + std::to_string(raw->size())));
  }
  const secp256k1_context* ctx = Secp256k1();
  thread_local PubKeyCache cache;
  secp256k1_xonly_pubkey xpk;
  if (const auto* known = cache.find(pk)) {
    xpk = *known;
  } else {
    if (!secp256k1_xonly_pubkey_parse(ctx, &xpk, pk.data())) {
      return base::FailWrap("event has invalid pubkey '" + PubKey + "'",
                            base::Error("invalid public key: x coordinate is not on the curve"));
    }
    // Only a key that parsed gets here, so a hit needs no curve check.
    cache.put(pk, xpk);
  }
  std::array<uint8_t, 64> sig;
  if (!base::HexDecodeTo(Sig, sig)) {
    auto raw = base::HexDecode(Sig);
    if (!raw) return base::FailWrap("signature '" + Sig + "' is invalid hex", raw.error());
    return base::FailWrap("failed to parse signature",
                          base::Error("malformed signature: bad length: " + std::to_string(raw->size())));
  }
  // Malformed fields are errors, while a well-formed signature that does not match gives plain
  // false.
  return secp256k1_schnorrsig_verify(ctx, sig.data(), id.data(), id.size(), &xpk) == 1;
}

}  // namespace nostr
