#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "base/civil_time.hpp"

namespace {

TEST(CivilTime, RFC3339OfUTCTimes) {
  struct Case {
    int64_t unix;
    int millis;  // below 0: written without
    std::string want;
  } cases[] = {
      {0, -1, "1970-01-01T00:00:00Z"},
      {0, 0, "1970-01-01T00:00:00.000Z"},
      {-1, 999, "1969-12-31T23:59:59.999Z"},
      {1774548245, 7, "2026-03-26T18:04:05.007Z"},
      {951782400, -1, "2000-02-29T00:00:00Z"},
      {4107542400, -1, "2100-03-01T00:00:00Z"},
      {253402300800, -1, "10000-01-01T00:00:00Z"},
      {-62135596800, -1, "0001-01-01T00:00:00Z"},
      {-62167219200 - 86400, -1, "-0001-12-31T00:00:00Z"},
  };
  for (const auto& c : cases) {
    std::string out = "t=";
    if (c.millis < 0) {
      base::AppendRFC3339(out, base::CivilUTC(c.unix));
    } else {
      base::AppendRFC3339Millis(out, base::CivilUTC(c.unix), c.millis);
    }
    EXPECT_EQ(out, "t=" + c.want) << c.unix;
    if (c.millis < 0 && c.unix % 86400 == 0) {
      base::CivilTime t = base::CivilUTC(c.unix);
      EXPECT_EQ(base::DaysFromCivil(t.Year, t.Month, t.Day) * 86400, c.unix) << c.want;
    }
  }
}

TEST(CivilTime, OffsetsInWholeMinutes) {
  struct Case {
    int offset;
    std::string want;
  } cases[] = {
      {3600, "2026-03-26T19:04:05+01:00"},
      {-(3 * 3600 + 30 * 60), "2026-03-26T19:04:05-03:30"},
      {-30 * 60, "2026-03-26T19:04:05-00:30"},
      {5 * 3600 + 45 * 60 + 59, "2026-03-26T19:04:05+05:45"},
      {14 * 3600, "2026-03-26T19:04:05+14:00"},
  };
  for (const auto& c : cases) {
    base::CivilTime t{2026, 3, 26, 19, 4, 5, c.offset};
    std::string out;
    base::AppendRFC3339(out, t);
    EXPECT_EQ(out, c.want);
  }
}

TEST(CivilTime, LogTimes) {
  std::string out;
  base::AppendLogTime(out, base::CivilUTC(1774548245));
  EXPECT_EQ(out, "2026/03/26 18:04:05");
  out.clear();
  base::AppendLogTime(out, base::CivilUTC(-62135596800));
  EXPECT_EQ(out, "0001/01/01 00:00:00");
}

}  // namespace
