#include "roundtable/naddr.hpp"

#include <variant>
#include <vector>

#include "nostr/nip19/nip19.hpp"
#include "roundtable/records.hpp"

namespace quorvell {

std::string EventAddress(std::string_view pubkeyHex, std::string_view dtag) {
  std::string out(kEventAddressHead);
  out += pubkeyHex;
  out += ':';
  out += dtag;
  return out;
}

base::Result<std::string> EncodeNaddr(std::string_view pubkeyHex, std::string_view dtag, std::string_view relay) {
  std::vector<std::string> relays;
  if (!relay.empty()) relays.emplace_back(relay);
  return nostr::nip19::EncodeEntity(pubkeyHex, kRoundtableKind, dtag, relays);
}

base::Result<std::string> EncodeNaddr(std::string_view pubkeyHex, std::string_view dtag,
                                      const std::vector<std::string>& relays) {
  return nostr::nip19::EncodeEntity(pubkeyHex, kRoundtableKind, dtag, relays);
}

// An encoding failure becomes an empty string, which the JSON output writes as null.
std::string MakeNaddr(std::string_view pubkeyHex, std::string_view dtag, std::string_view relay) {
  auto naddr = EncodeNaddr(pubkeyHex, dtag, relay);
  return naddr ? std::move(*naddr) : std::string();
}

base::Result<std::string> SessionAddressFromNaddr(std::string_view naddr) {
  auto decoded = nostr::nip19::Decode(naddr);
  if (!decoded) return base::FailWrap("decoding session naddr", decoded.error());
  const auto* pointer = std::get_if<nostr::nip19::EntityPointer>(&decoded->Value);
  if (!pointer) return base::Fail("session naddr does not decode to an entity pointer");
  return EventAddress(pointer->PublicKey, pointer->Identifier);
}

}  // namespace quorvell
