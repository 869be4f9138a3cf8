/*
 * Shortens long identifiers for display and turns hex keys into npub text through nip19.
 */
#include "roundtable/npub.hpp"

#include "nostr/nip19/nip19.hpp"

namespace quorvell {
namespace {

bool isContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

void AppendShortNpub(std::string& out, std::string_view text) {
  if (text.size() <= 16) {
    out += text;
    return;
  }
  // Past 16 bytes the tail starts at byte 13 or later, so the two parts cannot overlap and both
  // indexes stay in range.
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

base::Result<std::string> ShortNpubFromHex(std::string_view pubkeyHex) {
  return nostr::nip19::EncodePublicKey(pubkeyHex);
}

}  // namespace quorvell
