#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/secret_text.hpp"

namespace toolkit {

// A private key as 64 lower-case hex digits.
using SecretKeyHex = base::SecretText;

// The private key of an nsec (either letter case). Any other text, other
// NIP-19 entities included, fails with "invalid nsec" and nothing more: the
// text may be a secret and never goes into an error. Every buffer the
// decoding passes the key through is wiped.
base::Result<SecretKeyHex> NsecToHex(std::string_view nsec);

// A key pair made just now from the operating system's random source.
struct NewKey {
  base::SecretText Nsec;     // "nsec1..."
  std::string PublicKeyHex;  // x-only, 64 lower-case hex digits
  std::string Npub;
};

// Draws a new secret key (see nostr::NewSecretKey); fails only when the
// random source does.
base::Result<NewKey> GenerateKey();

}  // namespace toolkit
