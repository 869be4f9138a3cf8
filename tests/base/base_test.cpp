#include <gtest/gtest.h>

#include <cstdio>

#include "base/error.hpp"
#include "base/hex.hpp"
#include "base/quote.hpp"

namespace {

TEST(Quote, MatchesGoStyleEscapes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "\"\""},
      {"plain text", "\"plain text\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {std::string("\0\x01\x1f\x7f", 4), "\"\\x00\\x01\\x1f\\x7f\""},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
      {"\xc2\x85", "\"\\u0085\""},
      {"\xc2\xa0", "\"\\u00a0\""},
      {"\xe2\x80\xa8", "\"\\u2028\""},
      {"\xef\xbb\xbf", "\"\\ufeff\""},
      {"\xf3\xa0\x80\x81", "\"\\U000e0001\""},
      {"\xff", "\"\\xff\""},
      {"\xc3", "\"\\xc3\""},
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},
      {"\xc0\xaf", "\"\\xc0\\xaf\""},
  };
  for (const auto& c : cases) EXPECT_EQ(base::Quote(c.in), c.want) << c.want;
}

TEST(Quote, ValidUTF8) {
  EXPECT_TRUE(base::ValidUTF8("h\xc3\xa9llo \xf0\x9f\x98\x80"));
  EXPECT_FALSE(base::ValidUTF8("\xed\xa0\x80"));  // surrogate
  EXPECT_FALSE(base::ValidUTF8("\xf4\x90\x80\x80"));  // beyond U+10FFFF
  EXPECT_FALSE(base::ValidUTF8("ab\xe2\x82"));  // truncated
}

TEST(AppendJSONString, EscapesAndExtraCharacters) {
  struct Case {
    std::string_view in, also, want;
  } cases[] = {
      {"plain", "", "\"plain\""},
      {"q\"b\\n\nr\rt\t", "", "\"q\\\"b\\\\n\\nr\\rt\\t\""},
      {std::string_view("\x00\x01\x1f", 3), "", "\"\\u0000\\u0001\\u001f\""},
      {"<a&b>\x7f", "", "\"<a&b>\x7f\""},
      {"<a&b>\x7f", "<>&", "\"\\u003ca\\u0026b\\u003e\x7f\""},
      {"<a&b>\x7f", "\x7f", "\"<a&b>\\u007f\""},
      {"\xe2\x80\xa8 \xe2\x80\xa9 \xc3\xa9", "", "\"\\u2028 \\u2029 \xc3\xa9\""},
      {"bad \xff \xc3", "", "\"bad \\ufffd \\ufffd\""},
  };
  for (const auto& c : cases) {
    // Starts non-empty to show that the function appends and does not overwrite.
    std::string out = "x";
    base::AppendJSONString(out, c.in, c.also);
    EXPECT_EQ(out, "x" + std::string(c.want)) << base::Quote(c.in);
  }
}

// Each word as the shell reads it back must be the text itself, whatever
// the shell would otherwise expand, split or end.
TEST(ShellQuoting, WordsReadBackAsTheText) {
  struct Case {
    std::string in, quoted, word;
  } cases[] = {
      {"", "''", "''"},
      {"/home/a/.config/quorvell/key.nsec", "'/home/a/.config/quorvell/key.nsec'",
       "/home/a/.config/quorvell/key.nsec"},
      {"a+b,c:d@e%f_g-h", "'a+b,c:d@e%f_g-h'", "a+b,c:d@e%f_g-h"},
      {"it's", R"('it'\''s')", R"('it'\''s')"},
      {"''", R"(''\'''\''')", R"(''\'''\''')"},
      {"my keys/$HOME `id` *", "'my keys/$HOME `id` *'", "'my keys/$HOME `id` *'"},
      {"back\\slash\nnew line\t;|&<>()!~#=", "'back\\slash\nnew line\t;|&<>()!~#='",
       "'back\\slash\nnew line\t;|&<>()!~#='"},
      {"caf\xc3\xa9", "'caf\xc3\xa9'", "'caf\xc3\xa9'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::ShellQuote(c.in), c.quoted) << base::Quote(c.in);
    EXPECT_EQ(base::ShellWord(c.in), c.word) << base::Quote(c.in);
    for (const std::string& word : {c.quoted, c.word}) {
      std::string cmd = "printf '%s|' " + word;
      FILE* sh = ::popen(cmd.c_str(), "r");
      ASSERT_NE(sh, nullptr);
      std::string got;
      char buf[256];
      for (size_t n; (n = std::fread(buf, 1, sizeof buf, sh)) > 0;) got.append(buf, n);
      EXPECT_EQ(::pclose(sh), 0) << cmd;
      EXPECT_EQ(got, c.in + "|") << cmd;
    }
  }
}

TEST(FormatBytes, DecimalList) {
  std::vector<uint8_t> b{0, 0, 117};
  EXPECT_EQ(base::FormatBytes(b), "[0 0 117]");
  EXPECT_EQ(base::FormatBytes({}), "[]");
}

TEST(Hex, RoundTripAndRejects) {
  std::vector<uint8_t> b{0x00, 0xab, 0xff, 0x10};
  EXPECT_EQ(base::HexEncode(b), "00abff10");
  EXPECT_EQ(base::HexDecode("00ABff10"), b);
  EXPECT_FALSE(base::HexDecode("abc"));
  EXPECT_FALSE(base::HexDecode("zz"));
  // The explicit length keeps the NUL in the input, so it is judged as a bad digit and not as the
  // end of the string.
  EXPECT_FALSE(base::HexDecode(std::string("a\0", 2)));
  // A bad digit is reported before an odd length, by offset only.
  EXPECT_EQ(base::HexDecode("abz").error().message(), "invalid hex digit at offset 2");
  EXPECT_EQ(base::HexDecode("abc").error().message(), "odd length hex string");
  uint8_t out[2];
  // Six digits make three bytes, which do not fit the two-byte output; four digits fill it
  // exactly.
  EXPECT_FALSE(base::HexDecodeTo("abcdef", out));
  EXPECT_TRUE(base::HexDecodeTo("abcd", out));
}

TEST(Error, WrapKeepsCauseReachable) {
  base::Error root("connection refused");
  base::Error mid = base::Wrap("connecting to relay ws://x", root);
  base::Error top = base::Wrap("fetching session", mid);
  EXPECT_EQ(top.message(), "fetching session: connecting to relay ws://x: connection refused");
  EXPECT_TRUE(top.is(root));
  // The search goes from wrapper to cause only, so the root does not match an error built on top
  // of it.
  EXPECT_FALSE(root.is(top));
  ASSERT_NE(top.unwrap(), nullptr);
  EXPECT_EQ(top.unwrap()->message(), mid.message());
  // The prefix runs past the outer text into the cause, so it has to be matched against the joined
  // message.
  EXPECT_TRUE(top.hasPrefix("fetching session: conn"));
  base::Result<int> r = base::FailWrap("outer", root);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "outer: connection refused");
}

// A marker adds a layer that can be found by its tag but contributes no text. The message
// therefore has no gap or extra colon where the marker sits, and unwrapping the marker gives the
// original cause.
TEST(Error, MarkersReadAsTheirCauseAndAreFoundThroughWrapping) {
  base::Error root("connection refused");
  base::Error marked = base::Error::Marked("fatal", root);
  EXPECT_EQ(marked.message(), "connection refused");
  base::Error top = base::Wrap("outer", base::Wrap("inner", marked));
  EXPECT_EQ(top.message(), "outer: inner: connection refused");
  const base::Error* found = top.findMarked("fatal");
  ASSERT_NE(found, nullptr);
  ASSERT_NE(found->unwrap(), nullptr);
  EXPECT_EQ(found->unwrap()->message(), "connection refused");
  EXPECT_EQ(top.findMarked("other"), nullptr);
  EXPECT_EQ(base::Wrap("outer", root).findMarked("fatal"), nullptr);
  EXPECT_TRUE(top.hasPrefix("outer: inner: conn"));
}

}  // namespace
