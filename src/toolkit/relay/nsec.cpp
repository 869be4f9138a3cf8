#include "toolkit/relay/nsec.hpp"

#include <array>
#include <cstdint>

#include <openssl/crypto.h>

#include "base/hex.hpp"
#include "nostr/event/keys.hpp"
#include "nostr/nip19/bech32.hpp"
#include "nostr/nip19/nip19.hpp"

namespace toolkit {

void WipeSecret(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

// Moves copy and then wipe the source: a moved-from string may keep its bytes.
SecretText::SecretText(SecretText&& other) noexcept : text_(other.text_) { other.wipe(); }

SecretText& SecretText::operator=(SecretText&& other) noexcept {
  if (this != &other) {
    wipe();
    text_ = other.text_;
    other.wipe();
  }
  return *this;
}

SecretText::~SecretText() { wipe(); }

void SecretText::wipe() { WipeSecret(text_); }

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

base::Result<NewKey> GenerateKey() {
  std::array<uint8_t, 32> secret;
  if (auto drawn = nostr::NewSecretKey(secret); !drawn) return base::Fail(drawn.error());
  SecretText nsec(nostr::bech32::EncodeBytes("nsec", secret));
  SecretText hex(base::HexEncode(secret));
  OPENSSL_cleanse(secret.data(), secret.size());
  auto pub = nostr::GetPublicKey(hex.view());
  if (!pub) return base::Fail(pub.error());
  auto npub = nostr::nip19::EncodePublicKey(*pub);
  if (!npub) return base::Fail(npub.error());
  return NewKey{std::move(nsec), std::move(*pub), std::move(*npub)};
}

}  // namespace toolkit
