#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include <secp256k1.h>
#include <secp256k1_extrakeys.h>

#include "base/error.hpp"

namespace nostr {

// One libsecp256k1 context for the process, created on first use and only
// read afterwards, so every thread may share it.
const secp256k1_context* Secp256k1();

// The x-only public key (64 lower-case hex digits) of a secret key in hex.
base::Result<std::string> GetPublicKey(std::string_view secretKeyHex);

// Fills out with bytes of the operating system's random source (getrandom),
// waiting until the source is seeded; fails with the system's error.
base::Result<void> FillRandom(std::span<uint8_t> out);

// A new secret key in out, drawn from fill (FillRandom unless a test gives
// another source). Bytes that are no valid key (zero, or not below the group
// order) are drawn again; a source that gives nothing valid in 64 draws is
// broken, and so is one that fails. On failure out holds no drawn bytes.
using RandomSource = std::function<base::Result<void>(std::span<uint8_t>)>;
base::Result<void> NewSecretKey(std::span<uint8_t, 32> out);
base::Result<void> NewSecretKey(std::span<uint8_t, 32> out, const RandomSource& fill);

// The key pair of a secret key, with its x-only public key. It holds the
// secret, so every copy wipes itself when it goes.
class KeyPair {
 public:
  // How a caller words a secret key it cannot use: text that is not hex, and
  // hex of another length than 32 bytes.
  struct Wording {
    base::Error (*badHex)(base::Error cause);
    base::Error (*badLength)(size_t bytes);
  };

  // Decodes the secret key (either case) and derives the pair. A key of zero
  // or not below the group order fails "invalid secret key: out of range".
  static base::Result<KeyPair> FromHex(std::string_view secretKeyHex, const Wording& wording);

  KeyPair(const KeyPair&) = default;
  KeyPair& operator=(const KeyPair&) = default;
  ~KeyPair();

  const secp256k1_keypair& Pair() const { return pair_; }
  const std::array<uint8_t, 32>& PublicKey() const { return public_; }

 private:
  KeyPair() = default;

  secp256k1_keypair pair_;
  std::array<uint8_t, 32> public_;
};

}  // namespace nostr
