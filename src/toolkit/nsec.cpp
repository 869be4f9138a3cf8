#include "toolkit/nsec.hpp"

#include <openssl/crypto.h>

#include "nostr/nip19/nip19.hpp"

namespace toolkit {

void WipeSecret(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

// Moves copy and then wipe the source: a moved-from string may keep its bytes.
SecretKeyHex::SecretKeyHex(SecretKeyHex&& other) noexcept : hex_(other.hex_) { other.wipe(); }

SecretKeyHex& SecretKeyHex::operator=(SecretKeyHex&& other) noexcept {
  if (this != &other) {
    wipe();
    hex_ = other.hex_;
    other.wipe();
  }
  return *this;
}

SecretKeyHex::~SecretKeyHex() { wipe(); }

void SecretKeyHex::wipe() { WipeSecret(hex_); }

base::Result<SecretKeyHex> NsecToHex(std::string_view nsec) {
  auto decoded = nostr::nip19::Decode(nsec);
  // Only an nsec is a private key: the hex payload of an npub or a note is
  // public, and signing with it would post under a key anyone can compute.
  if (!decoded || decoded->Prefix != "nsec") return base::Fail("invalid nsec");
  auto* hex = std::get_if<std::string>(&decoded->Value);
  if (!hex) return base::Fail("invalid nsec");
  SecretKeyHex key(*hex);
  WipeSecret(*hex);
  return key;
}

}  // namespace toolkit
