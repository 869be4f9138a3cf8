#include "roundtable/naddr.hpp"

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

std::string MakeNaddr(std::string_view pubkeyHex, std::string_view dtag, std::string_view relay) {
  std::vector<std::string> relays;
  if (!relay.empty()) relays.emplace_back(relay);
  auto naddr = nostr::nip19::EncodeEntity(pubkeyHex, kRoundtableKind, dtag, relays);
  return naddr ? std::move(*naddr) : std::string();
}

}  // namespace quorvell
