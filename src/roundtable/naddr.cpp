/*
 * Turns a public key and d tag into a plain event address or an naddr, turns an naddr back into an
 * address, and shortens long identifiers for display. Shortening works on bytes but cuts only
 * between whole UTF-8 characters.
 */
#include "roundtable/naddr.hpp"

#include <variant>

#include "nostr/nip19/nip19.hpp"
#include "roundtable/records.hpp"

namespace quorvell {
namespace {

bool isContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::string EventAddress(std::string_view pubkeyHex, std::string_view dtag) {
  std::string out = std::to_string(kRoundtableKind);
  out += ':';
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

// An encoding failure becomes an empty string, which the JSON output writes as null.
std::string MakeNaddr(std::string_view pubkeyHex, std::string_view dtag, std::string_view relay) {
  auto naddr = EncodeNaddr(pubkeyHex, dtag, relay);
  return naddr ? std::move(*naddr) : std::string();
}

void AppendShortNpub(std::string& out, std::string_view text) {
  // 16 is the 12 leading plus 4 trailing bytes kept below, so in longer text the two parts cannot
  // overlap.
  if (text.size() <= 16) {
    out += text;
    return;
  }
  // The head moves back and the tail forward, dropping a split character: a two-byte one at bytes
  // 11 and 12 leaves head at 11.
  size_t head = 12;
  while (head > 0 && isContinuation(text[head])) --head;
  size_t tail = text.size() - 4;
  while (tail < text.size() && isContinuation(text[tail])) ++tail;
  out += text.substr(0, head);
  out += "\u2026";
  out += text.substr(tail);
}

std::string ShortNpub(std::string_view text) {
  std::string out;
  AppendShortNpub(out, text);
  return out;
}

// The npub comes back at full length; FormatWatchEvent shortens it with ShortNpub.
base::Result<std::string> ShortNpubFromHex(std::string_view pubkeyHex) {
  return nostr::nip19::EncodePublicKey(pubkeyHex);
}

base::Result<std::string> SessionAddressFromNaddr(std::string_view naddr) {
  auto decoded = nostr::nip19::Decode(naddr);
  if (!decoded) return base::FailWrap("decoding session naddr", decoded.error());
  const auto* pointer = std::get_if<nostr::nip19::EntityPointer>(&decoded->Value);
  if (!pointer) return base::Fail("session naddr does not decode to an entity pointer");
  return EventAddress(pointer->PublicKey, pointer->Identifier);
}

}  // namespace quorvell
