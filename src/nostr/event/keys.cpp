#include "nostr/event/keys.hpp"

#include <sys/random.h>

#include <array>
#include <cstring>

#include <openssl/crypto.h>
#include <secp256k1_extrakeys.h>

#include "base/hex.hpp"
#include "nostr/event/event.hpp"

namespace nostr {

const secp256k1_context* Secp256k1() {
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

base::Result<std::string> GetPublicKey(std::string_view secretKeyHex) {
  auto sk = base::HexDecode(secretKeyHex);
  if (!sk) return base::Fail(sk.error());
  if (sk->size() != 32) {
    OPENSSL_cleanse(sk->data(), sk->size());
    return base::Fail("secret key must be 32 bytes (" + std::to_string(sk->size()) + ")");
  }
  secp256k1_keypair kp;
  int ok = secp256k1_keypair_create(Secp256k1(), &kp, sk->data());
  OPENSSL_cleanse(sk->data(), sk->size());
  if (!ok) return base::Fail("invalid secret key: out of range");
  secp256k1_xonly_pubkey xpk;
  ok = secp256k1_keypair_xonly_pub(Secp256k1(), &xpk, nullptr, &kp);
  OPENSSL_cleanse(&kp, sizeof kp);
  if (!ok) return base::Fail("invalid secret key");
  std::array<uint8_t, 32> pk;
  secp256k1_xonly_pubkey_serialize(Secp256k1(), pk.data(), &xpk);
  return base::HexEncode(pk);
}

}  // namespace nostr
