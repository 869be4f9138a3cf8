#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace toolkit {

// A private key in hex that overwrites its bytes when it goes, so the key
// lives no longer than the call that decoded it. Move-only.
class SecretKeyHex {
 public:
  explicit SecretKeyHex(std::string hex) : hex_(std::move(hex)) {}
  SecretKeyHex(SecretKeyHex&& other) noexcept;
  SecretKeyHex& operator=(SecretKeyHex&& other) noexcept;
  SecretKeyHex(const SecretKeyHex&) = delete;
  SecretKeyHex& operator=(const SecretKeyHex&) = delete;
  ~SecretKeyHex();

  // 64 lower-case hex digits.
  std::string_view view() const { return hex_; }

 private:
  void wipe();
  std::string hex_;
};

// The private key of an nsec (either letter case). Any other text, other
// NIP-19 entities included, fails with "invalid nsec" and nothing more: the
// text may be a secret and never goes into an error.
base::Result<SecretKeyHex> NsecToHex(std::string_view nsec);

// Overwrites a buffer that held secret bytes; the compiler may not drop it.
void WipeSecret(std::string& s);

}  // namespace toolkit
