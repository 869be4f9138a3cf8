/*
 * Checks the duration parser and formatter against each other and against fixed text. One table
 * lists accepted spellings, one the exact message for each refusal, and the last formats values
 * and parses the result back. The limits of a signed 64-bit nanosecond count appear in all three.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <limits>

#include "base/duration.hpp"

namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// A bare 0 is accepted without a unit. Digits may be missing on one side of the point, and
// microseconds may be written with u, the micro sign or the Greek mu. The last case is exactly
// 2^63 - 1 ns, so it passes only if the fraction is added without rounding.
TEST(Duration, ParsesWhatPeopleWrite) {
  struct Case {
    const char* text;
    nanoseconds want;
  } cases[] = {
      {"0", 0ns},
      {"0s", 0ns},
      {"3s", 3s},
      {"1m30s", 90s},
      {"1h", 1h},
      {"2h45m", 2h + 45min},
      {"1.5h", 90min},
      {"250ms", 250ms},
      {".5s", 500ms},
      {"1.s", 1s},
      {"1us", 1us},
      {"1\u00b5s", 1us},
      {"1\u03bcs", 1us},
      {"7ns", 7ns},
      {"1h2m3.5s", 1h + 2min + 3500ms},
      {"+5s", 5s},
      {"-1.5s", -1500ms},
      {"0.000000001s", 1ns},
      {"2562047h47m16.854775807s", nanoseconds(std::numeric_limits<int64_t>::max())},
  };
  for (const auto& c : cases) {
    auto got = base::ParseDuration(c.text);
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

// Units are case-sensitive, and a space counts as part of the unit. The overflow cases differ in
// where they fail: 2562048h is too large by itself, while 2562047h fits and only adding 48m goes
// over the limit.
TEST(Duration, RefusesWithTheReason) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"", "invalid duration \"\""},
      {"-", "invalid duration \"-\""},
      {"s", "invalid duration \"s\""},
      {".s", "invalid duration \".s\""},
      {"3", "missing unit in duration \"3\""},
      {"1m30", "missing unit in duration \"1m30\""},
      {"3x", "unknown unit \"x\" in duration \"3x\""},
      {"3 s", "unknown unit \" s\" in duration \"3 s\""},
      {"3S", "unknown unit \"S\" in duration \"3S\""},
      {"3sec", "unknown unit \"sec\" in duration \"3sec\""},
      {"9223372036854775808ns", "invalid duration \"9223372036854775808ns\""},
      {"2562048h", "invalid duration \"2562048h\""},
      {"2562047h48m", "invalid duration \"2562047h48m\""},
  };
  for (const auto& c : cases) {
    auto got = base::ParseDuration(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().message(), c.want) << c.text;
  }
}

// Below one second a single unit with a fraction is used, as in 1.5ms. From one minute on the
// smaller units are kept even when zero, so two minutes reads 2m0s. Zero itself is 0s.
TEST(Duration, FormatsShortestFirstAndReadsBack) {
  struct Case {
    nanoseconds d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1100ns, "1.1\u00b5s"},
      {850ms, "850ms"},
      {1ms + 500us, "1.5ms"},
      {1s, "1s"},
      {2100ms, "2.1s"},
      {30s, "30s"},
      {90s, "1m30s"},
      {2min, "2m0s"},
      {1h, "1h0m0s"},
      {1h + 2min + 3500ms, "1h2m3.5s"},
      {-1500ms, "-1.5s"},
      {nanoseconds(std::numeric_limits<int64_t>::max()), "2562047h47m16.854775807s"},
      {nanoseconds(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::FormatDuration(c.d), c.want);
    if (c.d == nanoseconds(std::numeric_limits<int64_t>::min())) continue;  // one past what parses
    // Formatting must lose nothing, so the text has to parse back to the same nanosecond count.
    auto back = base::ParseDuration(c.want);
    ASSERT_TRUE(back.has_value()) << c.want;
    EXPECT_EQ(*back, c.d) << c.want;
  }
}

}  // namespace
