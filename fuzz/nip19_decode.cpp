// NIP-19 texts come from users and relays; an address that decodes must
// encode back to one that decodes to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "nostr/nip19/nip19.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto out = nostr::nip19::DecodeFull(text);
  if (out.Err) return 0;
  if (auto* p = std::get_if<nostr::nip19::EntityPointer>(&out.Data.Value)) {
    auto again = nostr::nip19::EncodeEntity(p->PublicKey, p->Kind, p->Identifier, p->Relays);
    if (!again) std::abort();
    auto back = nostr::nip19::Decode(*again);
    if (!back || std::get<nostr::nip19::EntityPointer>(back->Value) != *p) std::abort();
  } else if (auto* hex = std::get_if<std::string>(&out.Data.Value); hex && out.Data.Prefix == "npub") {
    auto again = nostr::nip19::EncodePublicKey(*hex);
    if (!again) std::abort();
    auto back = nostr::nip19::Decode(*again);
    if (!back || std::get<std::string>(back->Value) != *hex) std::abort();
  }
  return 0;
}
