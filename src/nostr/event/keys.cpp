/*
 * Makes and loads secp256k1 secret keys and derives their public keys. NewSecretKey draws bytes
 * until the library accepts them, KeyPair::FromHex turns hex text into a key pair, and
 * GetPublicKey wraps that for callers who want only the public half. They share the context from
 * Secp256k1. Local copies of a secret are wiped with OPENSSL_cleanse, which the optimizer does not
 * drop as it may a plain memset.
 */
#include "nostr/event/keys.hpp"

#include <sys/random.h>

#include <cerrno>

#include <openssl/crypto.h>

#include "base/hex.hpp"
#include "base/oserror.hpp"

namespace nostr {

const secp256k1_context* Secp256k1() {
  // Built once, even when threads race for the first call, and blinded before another caller can
  // see it; from then on it is handed out as const.
  static const secp256k1_context* ctx = [] {
    secp256k1_context* c = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    // Blinding against side channels; without entropy the context still works.
    std::array<unsigned char, 32> seed{};
    if (getrandom(seed.data(), seed.size(), 0) == static_cast<ssize_t>(seed.size())) {
      if (!secp256k1_context_randomize(c, seed.data())) {
        // Unblinded is still correct.
      }
    }
    OPENSSL_cleanse(seed.data(), seed.size());
    return c;
  }();
  return ctx;
}

base::Result<void> FillRandom(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    // getrandom may return fewer bytes than asked, so each turn asks for the rest: 256 of 300
    // leaves 44 to fetch at offset 256.
    ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::FailWrap("reading random bytes", base::Error(base::ErrnoText(errno)));
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

base::Result<void> NewSecretKey(std::span<uint8_t, 32> out) { return NewSecretKey(out, FillRandom); }

base::Result<void> NewSecretKey(std::span<uint8_t, 32> out, const RandomSource& fill) {
  // A draw is refused when it is zero or not below the curve order, which is vanishingly rare for
  // random bytes. The limit ends the loop for a source that keeps giving, say, zeros.
  for (int draw = 0; draw < 64; ++draw) {
    auto filled = fill(out);
    if (!filled) {
      OPENSSL_cleanse(out.data(), out.size());
      return filled;
    }
    if (secp256k1_ec_seckey_verify(Secp256k1(), out.data())) return {};
  }
  OPENSSL_cleanse(out.data(), out.size());
  return base::Fail("random source gives no valid secret key");
}

KeyPair::~KeyPair() { OPENSSL_cleanse(&pair_, sizeof pair_); }

base::Result<KeyPair> KeyPair::FromHex(std::string_view secretKeyHex, const Wording& wording) {
  std::array<uint8_t, 32> secret;
  if (!base::HexDecodeTo(secretKeyHex, secret)) {
    OPENSSL_cleanse(secret.data(), secret.size());
    // Decodes again only to tell bad digits from a wrong length: 62 good digits give 31 bytes and
    // so badLength(31).
    auto raw = base::HexDecode(secretKeyHex);
    if (!raw) return base::Fail(wording.badHex(raw.error()));
    OPENSSL_cleanse(raw->data(), raw->size());
    return base::Fail(wording.badLength(raw->size()));
  }
  const secp256k1_context* ctx = Secp256k1();
  KeyPair kp;
  int ok = secp256k1_keypair_create(ctx, &kp.pair_, secret.data());
  // Wiped before ok is tested, so both outcomes clear this buffer.
  OPENSSL_cleanse(secret.data(), secret.size());
  if (!ok) return base::Fail("invalid secret key: out of range");
  secp256k1_xonly_pubkey xpk;
  if (!secp256k1_keypair_xonly_pub(ctx, &xpk, nullptr, &kp.pair_)) return base::Fail("invalid secret key");
  secp256k1_xonly_pubkey_serialize(ctx, kp.public_.data(), &xpk);
  return kp;
}

base::Result<std::string> GetPublicKey(std::string_view secretKeyHex) {
  static constexpr KeyPair::Wording kWording{
      [](base::Error cause) { return cause; },
      [](size_t bytes) { return base::Error("secret key must be 32 bytes (" + std::to_string(bytes) + ")"); },
  };
  auto kp = KeyPair::FromHex(secretKeyHex, kWording);
  if (!kp) return base::Fail(kp.error());
  return base::HexEncode(kp->PublicKey());
}

}  // namespace nostr
