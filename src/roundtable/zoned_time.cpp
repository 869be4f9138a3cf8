#include "roundtable/zoned_time.hpp"

namespace quorvell {

bool IsLeapYear(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

int DaysInMonth(int64_t year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 0;
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

ZonedTime ZonedTime::UTCDate(int64_t year, int month, int day) {
  return UTC(base::DaysFromCivil(year, month, day) * 86400);
}

CivilTime ZonedTime::Civil() const {
  return zone_ == Zone::Local ? base::CivilLocal(unix_) : base::CivilUTC(unix_);
}

std::string ShortDate(const ZonedTime& t) {
  CivilTime c = t.Civil();
  std::string out;
  base::AppendDate(out, c.Year % 100, c.Month, c.Day, 2);
  return out;
}

std::string LongDate(const ZonedTime& t) {
  CivilTime c = t.Civil();
  std::string out;
  base::AppendDate(out, c.Year, c.Month, c.Day, 4);
  return out;
}

std::string ClockTime(const ZonedTime& t) {
  CivilTime c = t.Civil();
  std::string out;
  base::AppendClock(out, c.Hour, c.Minute, c.Second);
  return out;
}

void AppendRFC3339(std::string& out, const ZonedTime& t) { base::AppendRFC3339(out, t.Civil()); }

std::string RFC3339(const ZonedTime& t) {
  std::string out;
  AppendRFC3339(out, t);
  return out;
}

}  // namespace quorvell
