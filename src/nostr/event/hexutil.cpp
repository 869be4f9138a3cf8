#include "nostr/event/hexutil.hpp"

#include <string>

#include "base/hex.hpp"

namespace nostr {

base::Result<std::vector<uint8_t>> DecodeHex(std::string_view text) {
  std::vector<uint8_t> out(text.size() / 2);
  for (size_t i = 0; i < text.size(); ++i) {
    if (base::HexDigitValue(text[i]) < 0) {
      // Only the position: the text may be a secret key.
      return base::Fail("invalid hex digit at offset " + std::to_string(i));
    }
  }
  if (text.size() % 2 != 0) return base::Fail("odd length hex string");
  base::HexDecodeTo(text, out);
  return out;
}

}  // namespace nostr
