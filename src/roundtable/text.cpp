/*
 * Trims and cuts UTF-8 text by whole code points, decoding forwards from the front and searching
 * back for a lead byte at the end. Results are views into the caller's buffer and must not outlive
 * it.
 */
#include "roundtable/text.hpp"

#include "base/quote.hpp"

namespace quorvell {
namespace {

// The code point that ends s at byte end, and its length; an invalid or
// truncated sequence is reported as -1 of length 1.
int32_t decodeLastRune(std::string_view s, size_t end, size_t& len) {
  len = 1;
  auto last = static_cast<uint8_t>(s[end - 1]);
  if (last < 0x80) return last;
  size_t limit = end >= 4 ? end - 4 : 0;
  size_t start = end - 1;
  while (start > limit && (static_cast<uint8_t>(s[start]) & 0xC0) == 0x80) --start;
  size_t n;
  int32_t r = base::DecodeRune(s, start, n);
  // The sequence must finish exactly at end: for bytes C3 A9 80 the lead at 0 decodes to length 2,
  // not 3, so the stray 80 counts as invalid.
  if (r < 0 || start + n != end) return -1;
  len = n;
  return r;
}

}  // namespace

bool IsUnicodeSpace(int32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view TrimUnicodeSpace(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    size_t len;
    if (!IsUnicodeSpace(base::DecodeRune(s, begin, len))) break;
    begin += len;
  }
  size_t end = s.size();
  while (end > begin) {
    size_t len;
    if (!IsUnicodeSpace(decodeLastRune(s, end, len))) break;
    end -= len;
  }
  return s.substr(begin, end - begin);
}

std::string_view PrefixOfWholeCharacters(std::string_view s, size_t maxBytes) {
  if (s.size() <= maxBytes) return s;
  size_t pos = 0;
  while (pos < s.size()) {
    size_t len;
    base::DecodeRune(s, pos, len);
    // With maxBytes 4, characters of 1, 2 and 3 bytes stop at pos 3, since 3 + 3 exceeds 4.
    if (pos + len > maxBytes) break;
    pos += len;
  }
  return s.substr(0, pos);
}

}  // namespace quorvell
