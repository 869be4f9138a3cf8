#include "base/quote.hpp"

#include <algorithm>
#include <array>
#include <cstdio>

#include "base/hex.hpp"

namespace base {
namespace {

struct Range {
  int32_t lo, hi;
};

// Space separators, line and paragraph separators, format and private-use
// characters: none of them is printable.
constexpr Range kNonPrint[] = {
    {0x00A0, 0x00A0}, {0x00AD, 0x00AD}, {0x0600, 0x0605}, {0x061C, 0x061C},
    {0x06DD, 0x06DD}, {0x070F, 0x070F}, {0x0890, 0x0891}, {0x08E2, 0x08E2},
    {0x1680, 0x1680}, {0x180E, 0x180E}, {0x2000, 0x200F}, {0x2028, 0x202F},
    {0x205F, 0x2064}, {0x2066, 0x206F}, {0x3000, 0x3000}, {0xD800, 0xF8FF},
    {0xFEFF, 0xFEFF}, {0xFFF9, 0xFFFB}, {0xFFFE, 0xFFFF}, {0x110BD, 0x110BD},
    {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
    {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
};

}  // namespace

// Decodes the code point that starts at s[i]; i must be below s.size(). len is the number of bytes
// used, and stays 1 on failure.
int32_t DecodeRune(std::string_view s, size_t i, size_t& len) {
  len = 1;
  auto b0 = static_cast<uint8_t>(s[i]);
  if (b0 < 0x80) return b0;
  size_t n;
  int32_t r;
  int32_t min;
  // 0xC0 and 0xC1 are left out because they could only begin overlong forms of ASCII.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    // r starts with the payload bits of the lead byte, and min is the smallest value that needs n
    // bytes. C2 B5 starts with r = 2 and ends as (2 << 6) | 0x35 = 0xB5.
    n = 2, r = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, r = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    return -1;
  }
  if (i + n > s.size()) return -1;
  for (size_t k = 1; k < n; ++k) {
    auto b = static_cast<uint8_t>(s[i + k]);
    if ((b & 0xC0) != 0x80) return -1;
    r = (r << 6) | (b & 0x3F);
  }
  // The lead byte alone does not rule these out: E0 80 80 gives 0, below its min of 0x800, and F4
  // 90 80 80 gives 0x110000, past the last code point.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return -1;
  len = n;
  return r;
}

bool ValidUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<uint8_t>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    if (DecodeRune(s, i, len) < 0) return false;
    i += len;
  }
  return true;
}

bool IsPrintRune(int32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r < 0xA0) return false;
  return std::none_of(std::begin(kNonPrint), std::end(kNonPrint),
                      [r](const Range& g) { return r >= g.lo && r <= g.hi; });
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  // The longest escape, \U with eight digits, takes 11 bytes with its terminator.
  char buf[16];
  size_t i = 0;
  while (i < s.size()) {
    size_t len;
    int32_t r = DecodeRune(s, i, len);
    if (r < 0) {
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<uint8_t>(s[i]));
      out += buf;
      // Only one byte is passed over, so a cut-off sequence E2 82 comes out as \xe2\x82.
      i += 1;
      continue;
    }
    switch (r) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (IsPrintRune(r)) {
          // Copies the original bytes, so printable non-ASCII text stays readable.
          out.append(s.substr(i, len));
        } else if (r < 0x80) {
          std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(r));
          out += buf;
        } else if (r < 0x10000) {
          std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(r));
          out += buf;
        } else {
          std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(r));
          out += buf;
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

// Decimal values in brackets: the bytes 1 and 255 give "[1 255]", no bytes give "[]".
std::string FormatBytes(std::span<const uint8_t> bytes) {
  std::string out = "[";
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ' ';
    out += std::to_string(bytes[i]);
  }
  out += ']';
  return out;
}

namespace {

// 1 for bytes that a JSON string carries unchanged.
using PlainBytes = std::array<uint8_t, 256>;
constexpr PlainBytes kJSONPlain = [] {
  PlainBytes t{};
  // JSON requires escapes only below 0x20, so 0x7F counts as plain. Bytes from 0x80 up stay 0,
  // which sends them through DecodeRune.
  for (int c = 0x20; c < 0x80; ++c) t[c] = 1;
  t['"'] = 0;
  t['\\'] = 0;
  return t;
}();

// Copies runs of plain bytes whole; only the bytes around them are looked at
// one by one.
void appendJSONString(std::string& b, std::string_view s, const PlainBytes& plain) {
  b.push_back('"');
  const char* p = s.data();
  const size_t n = s.size();
  // Bytes from start up to i are accepted but not yet copied. Each escape must first append that
  // run and then move start past the escaped input, or text would be lost or doubled.
  size_t start = 0;
  size_t i = 0;
  while (i < n) {
    auto c = static_cast<uint8_t>(p[i]);
    if (plain[c]) {
      ++i;
      continue;
    }
    if (c < 0x80) {
      b.append(p + start, i - start);
      switch (c) {
        case '"': b.append("\\\""); break;
        case '\\': b.append("\\\\"); break;
        case '\n': b.append("\\n"); break;
        case '\r': b.append("\\r"); break;
        case '\t': b.append("\\t"); break;
        default: {
          char esc[6] = {'\\', 'u', '0', '0', kHexDigits[c >> 4], kHexDigits[c & 0xf]};
          b.append(esc, 6);
        }
      }
      start = ++i;
      continue;
    }
    size_t len = 1;
    int32_t r = DecodeRune(s, i, len);
    if (r < 0) {
      b.append(p + start, i - start);
      b.append("\\ufffd");
      start = ++i;
    } else if (r == 0x2028 || r == 0x2029) {
      // JSON allows these two separators raw, but older JavaScript treats them as line ends inside
      // a string literal.
      b.append(p + start, i - start);
      b.append(r == 0x2028 ? "\\u2028" : "\\u2029");
      i += len;
      start = i;
    } else {
      // A valid character simply joins the pending run.
      i += len;
    }
  }
  // Appends what is left after the last escape, or the whole text when nothing was escaped.
  b.append(p + start, n - start);
  b.push_back('"');
}

}  // namespace

void AppendJSONString(std::string& out, std::string_view text) { appendJSONString(out, text, kJSONPlain); }

void AppendJSONString(std::string& out, std::string_view text, std::string_view alsoEscape) {
  PlainBytes plain = kJSONPlain;
  for (char c : alsoEscape) {
    auto b = static_cast<uint8_t>(c);
    // Non-ASCII bytes are already 0 in the table, so they are skipped; whole characters beyond
    // ASCII cannot be added this way.
    if (b < 0x80) plain[b] = 0;
  }
  appendJSONString(out, text, plain);
}

std::string ShellQuote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string ShellWord(std::string_view text) {
  auto plain = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("/._-+,:@%").find(c) != std::string_view::npos;
  };
  bool bare = !text.empty();
  for (char c : text) bare = bare && plain(c);
  return bare ? std::string(text) : ShellQuote(text);
}

}  // namespace base
