/*
 * Writes strings and integers as JSON text into the writer's buffer. String scans for bytes that
 * need escaping and copies the stretches between them whole, while Int formats through a small
 * stack buffer. JSONString wraps a writer around a single string.
 */
#include "nostr/wire/json.hpp"

#include <charconv>

#include "base/quote.hpp"

namespace nostr {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// 1 for bytes that a JSON string carries unchanged.
constexpr auto kPlain = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = 1;
  t['"'] = 0;
  t['\\'] = 0;
  return t;
}();

}  // namespace

void JSONWriter::String(std::string_view s) {
  auto& b = buf_;
  b.push_back('"');
  const char* p = s.data();
  const size_t n = s.size();
  // Bytes from start up to i are accepted but not yet copied; every escape first flushes them,
  // then moves start past the input it replaced.
  size_t start = 0;
  size_t i = 0;
  while (i < n) {
    auto c = static_cast<uint8_t>(p[i]);
    if (kPlain[c]) {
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
          char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xf]};
          b.append(esc, 6);
        }
      }
      start = ++i;
      continue;
    }
    size_t len = 1;
    int32_t r = base::DecodeRune(s, i, len);
    // A malformed sequence costs one byte per replacement, so decoding resumes at the very next
    // byte.
    if (r < 0) {
      b.append(p + start, i - start);
      b.append("\\ufffd");
      start = ++i;
    } else if (r == 0x2028 || r == 0x2029) {
      b.append(p + start, i - start);
      b.append(r == 0x2028 ? "\\u2028" : "\\u2029");
      i += len;
      start = i;
    } else {
      i += len;
    }
  }
  b.append(p + start, n - start);
  b.push_back('"');
}

void JSONWriter::Int(int64_t v) {
  // The longest int64_t takes 20 characters, sign included; to_chars adds no terminator, hence the
  // append up to res.ptr.
  char tmp[24];
  auto res = std::to_chars(tmp, tmp + sizeof tmp, v);
  buf_.append(tmp, res.ptr);
}

std::string JSONString(std::string_view text) {
  JSONWriter w(text.size() + 2);
  w.String(text);
  return w.Take();
}

}  // namespace nostr
