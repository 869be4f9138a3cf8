#include <gtest/gtest.h>

#include <clocale>

#include "base/ascii.hpp"

namespace {

// Only ASCII letters change case, under any locale: UTF-8 and the Latin-1
// bytes a locale might call letters stay as they are.
TEST(ASCII, CaseChangesASCIILettersOnly) {
  const char* locale = std::setlocale(LC_CTYPE, "C.UTF-8");
  const std::string mixed = "Key.Log-Level_9 \xc3\x89t\xc3\xa9 \xc9";
  EXPECT_EQ(base::LowerASCII(mixed), "key.log-level_9 \xc3\x89t\xc3\xa9 \xc9");
  EXPECT_EQ(base::UpperASCII(mixed), "KEY.LOG-LEVEL_9 \xc3\x89T\xc3\xa9 \xc9");
  EXPECT_EQ(base::LowerASCII(""), "");
  if (locale) std::setlocale(LC_CTYPE, "C");
}

TEST(ASCII, TrimTakesOnlyTheGivenBlanksFromTheEnds) {
  struct Case {
    std::string in, blanks, both, right;
  } cases[] = {
      {" \t\n\r\v\fnsec1x \t\n\r\v\f", std::string(base::kASCIISpace), "nsec1x", " \t\n\r\v\fnsec1x"},
      {"a b", std::string(base::kASCIISpace), "a b", "a b"},
      {" \t ", std::string(base::kASCIISpace), "", ""},
      {"", std::string(base::kASCIISpace), "", ""},
      // A no-break space is not ASCII white space.
      {"\xc2\xa0x\xc2\xa0", std::string(base::kASCIISpace), "\xc2\xa0x\xc2\xa0", "\xc2\xa0x\xc2\xa0"},
      {"\n KEY=v \r\n", " \t\r", "\n KEY=v \r\n", "\n KEY=v \r\n"},
      {"\t KEY=v \r", " \t\r", "KEY=v", "\t KEY=v"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(base::TrimASCII(c.in, c.blanks), c.both);
    EXPECT_EQ(base::TrimRightASCII(c.in, c.blanks), c.right);
  }
}

}  // namespace
