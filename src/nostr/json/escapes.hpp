#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "base/hex.hpp"

namespace nostr {

// The short escape of a byte in the canonical serialization of events, 'u'
// for \u00XX, 0 for bytes written as they are.
inline constexpr auto kSerialEscape = [] {
  std::array<char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 'u';
  t['"'] = '"';
  t['\\'] = '\\';
  t['\b'] = 'b';
  t['\t'] = 't';
  t['\n'] = 'n';
  t['\f'] = 'f';
  t['\r'] = 'r';
  return t;
}();

struct SerialEscape {
  char text[7];
  uint8_t len;
};

// The escape sequence of every byte that has one, padded to eight bytes so
// that a writer may copy eight at once.
inline constexpr auto kSerialEscapes = [] {
  std::array<SerialEscape, 256> t{};
  for (int c = 0; c < 256; ++c) {
    char e = kSerialEscape[c];
    if (!e) continue;
    t[c].text[0] = '\\';
    if (e == 'u') {
      t[c].text[1] = 'u';
      t[c].text[2] = '0';
      t[c].text[3] = '0';
      t[c].text[4] = base::kHexDigits[c >> 4];
      t[c].text[5] = base::kHexDigits[c & 0xf];
      t[c].len = 6;
    } else {
      t[c].text[1] = e;
      t[c].len = 2;
    }
  }
  return t;
}();

// What the canonical serialization writes for byte c inside a string: its
// escape, or nothing when the byte is written as it is.
constexpr std::string_view CanonicalEscape(uint8_t c) { return {kSerialEscapes[c].text, kSerialEscapes[c].len}; }

}  // namespace nostr
