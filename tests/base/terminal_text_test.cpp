// Text from relays shown on a terminal: every sequence that can steer one is
// made visible, and everything else stays byte for byte.
#include <gtest/gtest.h>

#include <string>

#include "base/terminal_text.hpp"

namespace {

// One input with the exact text expected from it; where in and want are equal, the input must pass
// unchanged.
struct Case {
  const char* name;
  std::string in;
  std::string want;
};

// Literals such as "\xc2\x9b" "31m" are split because a hex escape takes in every hex digit that
// follows, so the 3 and the 1 would otherwise become part of it. The row with NUL passes its
// length, 6, since a plain C string would end after the a.
const Case kCases[] = {
    {"plain text and markdown", "# Title\n\n- a *b* `c`\n", "# Title\n\n- a *b* `c`\n"},
    {"tab and newline stay", "a\tb\nc", "a\tb\nc"},
    {"carriage return", "fake\rReply created: x", "fake\\x0dReply created: x"},
    {"CR LF line endings stay", "a\r\nb\r\n", "a\r\nb\r\n"},
    {"CR at the end", "a\r", "a\\x0d"},
    {"cursor movement", "\x1b[2A\x1b[2K", "\\x1b[2A\\x1b[2K"},
    {"window title (OSC ... BEL)", "\x1b]0;owned\x07", "\\x1b]0;owned\\x07"},
    {"terminal query (CSI 6n)", "\x1b[6n", "\\x1b[6n"},
    {"NUL, backspace, DEL", std::string("a\0b\bc\x7f", 6), "a\\x00b\\x08c\\x7f"},
    {"C1 CSI and OSC as UTF-8", "\xc2\x9b" "31m \xc2\x9d" "0;t", "\\u009b31m \\u009d0;t"},
    {"C1 bounds", "\xc2\x80\xc2\x9f\xc2\xa0", "\\u0080\\u009f\xc2\xa0"},
    {"bidi overrides and isolates", "a\u202eb\u2066c\u2069", "a<U+202E>b<U+2066>c<U+2069>"},
    {"bidi marks", "\u200e\u200f\u061c\u202a\u202d", "<U+200E><U+200F><U+061C><U+202A><U+202D>"},
    {"neighbours of bidi controls stay", "\u200d\u2010\u2065\u206a\u0600", "\u200d\u2010\u2065\u206a\u0600"},
    {"other Unicode stays", "Éthique — ☕ 記憶 \u2028", "Éthique — ☕ 記憶 \u2028"},
    {"bytes that are not UTF-8 stay", "\xff\xfe\x9b\xc2", "\xff\xfe\x9b\xc2"},
    {"lead byte cut at the end", "ok\xe2\x80", "ok\xe2\x80"},
};

TEST(TerminalSafe, EscapesWhatSteersATerminalAndKeepsTheRest) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(base::TerminalSafe(c.in), c.want);
    // Text counts as safe exactly when escaping would leave it as it is.
    EXPECT_EQ(base::IsTerminalSafe(c.in), c.in == c.want);
    // The prefix shows that appending keeps what the string already holds.
    std::string appended = "prefix:";
    base::AppendTerminalSafe(appended, c.in);
    EXPECT_EQ(appended, "prefix:" + c.want);
  }
}

TEST(TerminalSafe, EveryCaseHoldsAtEveryOffsetInPlainText) {
  // Plain text is taken several bytes at a time: each case again, after and
  // before runs of plain ASCII of every length up to two such steps.
  const std::string plain = "abcdefghijklmnop";
  for (const auto& c : kCases)
    for (size_t before = 0; before <= plain.size(); before++)
      for (size_t after : {size_t{0}, size_t{3}, size_t{9}}) {
        SCOPED_TRACE(std::string(c.name) + ", after " + std::to_string(before) + " plain bytes, before " +
                     std::to_string(after));
        std::string in = plain.substr(0, before) + c.in + plain.substr(0, after);
        std::string want = plain.substr(0, before) + c.want + plain.substr(0, after);
        EXPECT_EQ(base::TerminalSafe(in), want);
        EXPECT_EQ(base::IsTerminalSafe(in), in == want);
      }
}

TEST(TerminalSafe, OutputNeverHoldsARawControl) {
  // Every byte value, alone and after each lead byte that starts an escape.
  std::string all;
  // -1 means no lead byte. The 0xe2 0x80 put before the second b forms, for instance, U+202E when
  // b is 0xae.
  for (int lead : {-1, 0xc2, 0xd8, 0xe2})
    for (int b = 0; b < 256; b++) {
      if (lead >= 0) all += static_cast<char>(lead);
      all += static_cast<char>(b);
      all += static_cast<char>(0xe2);
      all += static_cast<char>(0x80);
      all += static_cast<char>(b);
    }
  std::string out = base::TerminalSafe(all);
  // No carriage return in this input is followed by a newline, so none may stay raw, and newline
  // and tab are the only controls let through.
  for (unsigned char c : out) EXPECT_TRUE(c >= 0x20 || c == '\n' || c == '\t') << int(c);
  EXPECT_EQ(out.find('\x7f'), std::string::npos);
  EXPECT_EQ(out.find("\xc2\x9b"), std::string::npos);
  EXPECT_EQ(out.find("\xe2\x80\xae"), std::string::npos);
  // Escaped output must itself need no further escaping.
  EXPECT_TRUE(base::IsTerminalSafe(out));
}

}  // namespace
