#include "toolkit/relay/nsec.hpp"

#include <array>
#include <cstdint>

#include "base/hex.hpp"
#include "nostr/event/keys.hpp"
#include "nostr/nip19/bech32.hpp"
#include "nostr/nip19/nip19.hpp"

namespace toolkit {

base::Result<SecretKeyHex> NsecToHex(std::string_view nsec) {
  // Decoded here rather than by nip19::Decode, so that each step's copy of
  // the key is wiped; bech32::Decode wipes its own.
  auto groups = nostr::bech32::Decode(nsec);
  if (!groups) return base::Fail("invalid nsec");
  // Only an nsec is a private key: the hex payload of an npub or a note is
  // public, and signing with it would post under a key anyone can compute.
  base::Result<std::vector<uint8_t>> bytes = base::Fail("not an nsec");
  if (groups->Prefix == "nsec") bytes = nostr::bech32::ConvertBits(groups->Data, 5, 8, false);
  base::WipeSecret(std::span<uint8_t>(groups->Data));
  if (!bytes) return base::Fail("invalid nsec");
  if (bytes->size() != 32) {
    base::WipeSecret(std::span<uint8_t>(*bytes));
    return base::Fail("invalid nsec");
  }
  std::string hex = base::HexEncode(*bytes);
  base::WipeSecret(std::span<uint8_t>(*bytes));
  return SecretKeyHex(std::move(hex));
}

base::Result<NewKey> GenerateKey() {
  std::array<uint8_t, 32> secret;
  if (auto drawn = nostr::NewSecretKey(secret); !drawn) return base::Fail(drawn.error());
  base::SecretText nsec(nostr::bech32::EncodeBytes("nsec", secret));
  base::SecretText hex(base::HexEncode(secret));
  base::WipeSecret(std::span<uint8_t>(secret));
  auto pub = nostr::GetPublicKey(hex.view());
  if (!pub) return base::Fail(pub.error());
  auto npub = nostr::nip19::EncodePublicKey(*pub);
  if (!npub) return base::Fail(npub.error());
  return NewKey{std::move(nsec), std::move(*pub), std::move(*npub)};
}

}  // namespace toolkit
