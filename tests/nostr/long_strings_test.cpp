// Serialization and reading copy long clean stretches in 16-byte blocks and
// handle escapes between them; these cases put every kind of escape at every
// offset of strings long enough to take the block paths, against plain
// byte-by-byte references.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "nostr/event/event.hpp"

namespace nostr {
namespace {

// The canonical escaped string, one byte at a time.
std::string referenceEscape(const std::string& s) {
  static const char* hex = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// Valid UTF-8 text mixing clean runs with every escaped byte and multi-byte
// characters, U+2028 included.
std::string randomText(std::mt19937& rng, size_t n) {
  static const std::vector<std::string> pieces = {
      "\"", "\\", "\b", "\t", "\n", "\f", "\r", std::string(1, '\0'), "\x01", "\x1f", "\x7f", "/",
      "\xc3\xa9", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xf0\x9f\x98\x80", "\xe4\xb8\xad",
  };
  std::string s;
  while (s.size() < n) {
    unsigned r = rng() % 10;
    if (r < 6) {
      s.append(rng() % 40, static_cast<char>('a' + rng() % 26));
    } else {
      s += pieces[rng() % pieces.size()];
    }
  }
  return s;
}

TEST(LongStrings, SerializationMatchesByteByByteEscaping) {
  std::mt19937 rng(20261215);
  for (int round = 0; round < 400; ++round) {
    std::string text = randomText(rng, rng() % 300);
    Event ev;
    ev.PubKey = "p";
    ev.Content = text;
    ev.Tags = {{text, "x"}};
    EXPECT_EQ(ev.Serialize(), "[0,\"p\",0,0,[[" + referenceEscape(text) + ",\"x\"]]," + referenceEscape(text) + "]")
        << testing::PrintToString(text);
  }
  // A clean stretch ending exactly at a block edge, then each escape right after it.
  for (size_t lead = 0; lead < 48; ++lead) {
    for (char c : std::string("\"\\\n\x01", 4)) {
      std::string text = std::string(lead, 'a') + c + std::string(40, 'b');
      Event ev;
      ev.Content = text;
      EXPECT_EQ(ev.Serialize(), "[0,\"\",0,0,[]," + referenceEscape(text) + "]") << lead;
    }
  }
}

TEST(LongStrings, JSONRoundTrip) {
  std::mt19937 rng(7);
  for (int round = 0; round < 400; ++round) {
    Event ev;
    ev.Content = randomText(rng, rng() % 400);
    ev.Tags = {{"t", randomText(rng, rng() % 64)}};
    Event back;
    auto r = back.UnmarshalJSON(ev.String());
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(back.Content, ev.Content);
    EXPECT_EQ(back.Tags, ev.Tags);
  }
}

TEST(LongStrings, ReadingUnicodeEscapesAcrossBlockEdges) {
  // \u escapes and surrogate pairs straddling every 16-byte boundary.
  for (size_t lead = 0; lead < 40; ++lead) {
    std::string clean(lead, 'x');
    Event ev;
    std::string json = R"({"content":")" + clean + R"(\ud83d\ude00\u00e9\n\"\\)" + clean + R"(\u2028"})";
    auto r = ev.UnmarshalJSON(json);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(ev.Content, clean + "\xf0\x9f\x98\x80\xc3\xa9\n\"\\" + clean + "\xe2\x80\xa8") << lead;
  }
}

}  // namespace
}  // namespace nostr
