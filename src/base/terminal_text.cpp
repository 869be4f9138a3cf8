#include "base/terminal_text.hpp"

#include <array>
#include <cstdint>
#include <cstring>

namespace base {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes that may start something to escape: controls, DEL, and the lead
// bytes of the C1 and bidirectional code points.
constexpr std::array<bool, 256> kSuspect = [] {
  std::array<bool, 256> t{};
  for (int b = 0; b < 0x20; ++b) t[b] = b != '\n' && b != '\t';
  t[0x7f] = true;
  t[0xc2] = true;  // U+0080-U+009F
  t[0xd8] = true;  // U+061C
  t[0xe2] = true;  // U+200E, U+200F, U+202A-U+202E, U+2066-U+2069
  return t;
}();

// Whether the 8 bytes at p are all printable ASCII, so none can start an
// escape; posts are mostly such text, and this takes it 8 bytes a step.
bool printableASCII8(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  constexpr uint64_t kOnes = 0x0101010101010101, kHighs = 0x8080808080808080;
  uint64_t below20 = (w - 0x20 * kOnes) & ~w & kHighs;  // some byte < 0x20
  uint64_t from7f = ((w + kOnes) | w) & kHighs;         // some byte >= 0x7f
  return (below20 | from7f) == 0;
}

// The length of the escaped sequence at text[i] and its code point, or 0
// when the bytes there are kept.
size_t escapedAt(std::string_view text, size_t i, uint32_t& cp) {
  auto b = [&](size_t k) { return i + k < text.size() ? static_cast<uint8_t>(text[i + k]) : 0; };
  uint8_t b0 = b(0);
  // A line ending of CR LF moves nothing that LF would not.
  if (b0 == '\r' && b(1) == '\n') return 0;
  if (b0 < 0x20 || b0 == 0x7f) {
    cp = b0;
    return 1;
  }
  if (b0 == 0xc2 && b(1) >= 0x80 && b(1) <= 0x9f) {
    cp = b(1);
    return 2;
  }
  if (b0 == 0xd8 && b(1) == 0x9c) {
    cp = 0x061c;
    return 2;
  }
  if (b0 == 0xe2) {
    uint8_t b1 = b(1), b2 = b(2);
    bool bidi = (b1 == 0x80 && (b2 == 0x8e || b2 == 0x8f || (b2 >= 0xaa && b2 <= 0xae))) ||
                (b1 == 0x81 && b2 >= 0xa6 && b2 <= 0xa9);
    if (bidi) {
      cp = 0x2000u | (static_cast<uint32_t>(b1 & 0x0f) << 6) | (b2 & 0x3f);
      return 3;
    }
  }
  return 0;
}

void appendEscape(std::string& out, uint32_t cp) {
  if (cp < 0x20 || cp == 0x7f) {
    out += "\\x";
    out += kHex[cp >> 4];
    out += kHex[cp & 0xf];
  } else if (cp < 0xa0) {
    out += "\\u00";
    out += kHex[cp >> 4];
    out += kHex[cp & 0xf];
  } else {
    out += "<U+";
    for (int shift = 12; shift >= 0; shift -= 4) out += "0123456789ABCDEF"[(cp >> shift) & 0xf];
    out += '>';
  }
}

}  // namespace

void AppendTerminalSafe(std::string& out, std::string_view text) {
  size_t start = 0, i = 0;
  while (i < text.size()) {
    if (i + 8 <= text.size() && printableASCII8(text.data() + i)) {
      i += 8;
      continue;
    }
    if (!kSuspect[static_cast<uint8_t>(text[i])]) {
      ++i;
      continue;
    }
    uint32_t cp = 0;
    size_t n = escapedAt(text, i, cp);
    if (n == 0) {
      ++i;
      continue;
    }
    out.append(text.data() + start, i - start);
    appendEscape(out, cp);
    i += n;
    start = i;
  }
  out.append(text.data() + start, text.size() - start);
}

std::string TerminalSafe(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendTerminalSafe(out, text);
  return out;
}

bool IsTerminalSafe(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    while (i + 8 <= text.size() && printableASCII8(text.data() + i)) i += 8;
    if (i == text.size()) break;
    if (!kSuspect[static_cast<uint8_t>(text[i])]) continue;
    uint32_t cp = 0;
    if (escapedAt(text, i, cp) != 0) return false;
  }
  return true;
}

}  // namespace base
