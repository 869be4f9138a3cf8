#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace toolkit {

// Text that holds a secret and overwrites its bytes when it goes, so the
// secret lives no longer than the call that made it. Move-only.
class SecretText {
 public:
  explicit SecretText(std::string text) : text_(std::move(text)) {}
  SecretText(SecretText&& other) noexcept;
  SecretText& operator=(SecretText&& other) noexcept;
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  ~SecretText();

  std::string_view view() const { return text_; }

 private:
  void wipe();
  std::string text_;
};

// A private key as 64 lower-case hex digits.
using SecretKeyHex = SecretText;

// The private key of an nsec (either letter case). Any other text, other
// NIP-19 entities included, fails with "invalid nsec" and nothing more: the
// text may be a secret and never goes into an error.
base::Result<SecretKeyHex> NsecToHex(std::string_view nsec);

// A key pair made just now from the operating system's random source.
struct NewKey {
  SecretText Nsec;           // "nsec1..."
  std::string PublicKeyHex;  // x-only, 64 lower-case hex digits
  std::string Npub;
};

// Draws a new secret key (see nostr::NewSecretKey); fails only when the
// random source does.
base::Result<NewKey> GenerateKey();

// Overwrites a buffer that held secret bytes; the compiler may not drop it.
void WipeSecret(std::string& s);

}  // namespace toolkit
