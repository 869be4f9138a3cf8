/*
 * Tests two functions on UTF-8 text: one strips white space from both ends, the other cuts text to
 * a byte limit. Each has a table of inputs and wanted results run in a single loop. Valid
 * sequences stand beside broken ones, as a stray or missing byte must not be taken for part of a
 * character.
 */
#include <gtest/gtest.h>

#include <string>

#include "roundtable/text.hpp"

namespace {

using quorvell::PrefixOfWholeCharacters;
using quorvell::TrimUnicodeSpace;

TEST(TrimUnicodeSpace, WhiteSpaceSet) {
  struct Case {
    const char* name;
    // A hex escape swallows every hex digit after it, so its neighbour must not be one: b directly
    // after \xa0 would join the escape, while x or a blank ends it.
    std::string in, want;
  } cases[] = {
      {"ASCII blanks and controls", " \t\n\v\f\rx\r\n", "x"},
      {"NEL and NBSP", "\xc2\x85\xc2\xa0x\xc2\xa0", "x"},
      {"ogham space mark", "\xe1\x9a\x80x", "x"},
      {"en quad to hair space", "\xe2\x80\x80\xe2\x80\x8ax\xe2\x80\x85", "x"},
      {"line and paragraph separators", "\xe2\x80\xa8x\xe2\x80\xa9", "x"},
      {"narrow and medium spaces, ideographic space", "\xe2\x80\xafx\xe2\x81\x9f\xe3\x80\x80", "x"},
      {"zero width space is not white space", "\xe2\x80\x8bx\xe2\x80\x8b", "\xe2\x80\x8bx\xe2\x80\x8b"},
      {"mongolian vowel separator is not either", "\xe1\xa0\x8ex", "\xe1\xa0\x8ex"},
      {"byte order mark stays", "\xef\xbb\xbfx", "\xef\xbb\xbfx"},
      {"inner white space stays", "  a \xc2\xa0 b  ", "a \xc2\xa0 b"},
      {"an invalid byte stops trimming", " \xff x \xa0", "\xff x \xa0"},
      {"a truncated separator is not white space", "x\xe2\x80", "x\xe2\x80"},
      {"all white space", " \xe3\x80\x80 ", ""},
      {"empty", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimUnicodeSpace(c.in), c.want) << c.name;
}

// The limit counts bytes. The four-byte character after the a ends at byte 5, so a limit of 4
// leaves just the a.
TEST(PrefixOfWholeCharacters, NeverEndsInsideACharacter) {
  struct Case {
    std::string in;
    size_t max;
    std::string want;
  } cases[] = {
      {"abc", 3, "abc"},
      {"abcd", 3, "abc"},
      {"ab\xc3\xa9", 3, "ab"},
      {"ab\xc3\xa9", 4, "ab\xc3\xa9"},
      {"a\xf0\x9f\x9a\x80z", 4, "a"},
      {"a\xf0\x9f\x9a\x80z", 5, "a\xf0\x9f\x9a\x80"},
      // Invalid bytes are characters of their own.
      {"ab\xff\xfe", 3, "ab\xff"},
      {"ab\xe2\x82", 3, "ab\xe2"},
      {"", 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(PrefixOfWholeCharacters(c.in, c.max), c.want) << c.in << " " << c.max;
}

}  // namespace
