#include "roundtable/zoned_time.hpp"

#include <ctime>

namespace quorvell {
namespace {

int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Days since 1970-01-01 of a proleptic Gregorian date, and back again; exact
// for every year an int64 of seconds can reach, unlike gmtime.
int64_t daysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2;
  int64_t era = floorDiv(y, 400);
  int64_t yoe = y - era * 400;
  int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void civilFromDays(int64_t z, CivilTime& c) {
  z += 719468;
  int64_t era = floorDiv(z, 146097);
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  c.Day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  c.Month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  c.Year = yoe + era * 400 + (c.Month <= 2);
}

CivilTime civilUTC(int64_t unix) {
  CivilTime c;
  int64_t days = unix / 86400;
  int64_t secs = unix % 86400;
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  civilFromDays(days, c);
  c.Hour = static_cast<int>(secs / 3600);
  c.Minute = static_cast<int>(secs / 60 % 60);
  c.Second = static_cast<int>(secs % 60);
  return c;
}

// Zero-padded to width digits; a negative number keeps its sign in front.
void appendInt(std::string& out, int64_t v, int width) {
  if (v < 0) {
    out += '-';
    // The magnitude of INT64_MIN does not fit; no calendar year gets there.
    v = -v;
  }
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
  for (int i = n; i < width; ++i) out += '0';
  while (n > 0) out += digits[--n];
}

// "a<sep>bb<sep>cc" with a zero-padded to width digits: a date or a clock time.
void appendTriple(std::string& out, int64_t a, int width, char sep, int b, int c) {
  appendInt(out, a, width);
  out += sep;
  appendInt(out, b, 2);
  out += sep;
  appendInt(out, c, 2);
}

}  // namespace

bool IsLeapYear(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

int DaysInMonth(int64_t year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 0;
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

ZonedTime ZonedTime::UTCDate(int64_t year, int month, int day) {
  return UTC(daysFromCivil(year, month, day) * 86400);
}

CivilTime ZonedTime::Civil() const {
  if (zone_ == Zone::Local) {
    std::time_t t = static_cast<std::time_t>(unix_);
    std::tm tm{};
    // Outside the C library's range the calendar is read as UTC.
    if (static_cast<int64_t>(t) == unix_ && localtime_r(&t, &tm) != nullptr) {
      CivilTime c;
      c.Year = int64_t{tm.tm_year} + 1900;
      c.Month = tm.tm_mon + 1;
      c.Day = tm.tm_mday;
      c.Hour = tm.tm_hour;
      c.Minute = tm.tm_min;
      c.Second = tm.tm_sec;
      c.Offset = static_cast<int>(tm.tm_gmtoff);
      return c;
    }
  }
  return civilUTC(unix_);
}

std::string ShortDate(const ZonedTime& t) {
  CivilTime c = t.Civil();
  std::string out;
  appendTriple(out, c.Year % 100, 2, '-', c.Month, c.Day);
  return out;
}

std::string LongDate(const ZonedTime& t) {
  CivilTime c = t.Civil();
  std::string out;
  appendTriple(out, c.Year, 4, '-', c.Month, c.Day);
  return out;
}

std::string ClockTime(const ZonedTime& t) {
  CivilTime c = t.Civil();
  std::string out;
  appendTriple(out, c.Hour, 2, ':', c.Minute, c.Second);
  return out;
}

void AppendRFC3339(std::string& out, const ZonedTime& t) {
  CivilTime c = t.Civil();
  appendTriple(out, c.Year, 4, '-', c.Month, c.Day);
  out += 'T';
  appendTriple(out, c.Hour, 2, ':', c.Minute, c.Second);
  if (c.Offset == 0) {
    out += 'Z';
    return;
  }
  // Whole minutes only; a historical offset's seconds are dropped.
  int minutes = c.Offset / 60;
  out += minutes < 0 ? '-' : '+';
  if (minutes < 0) minutes = -minutes;
  appendInt(out, minutes / 60, 2);
  out += ':';
  appendInt(out, minutes % 60, 2);
}

std::string RFC3339(const ZonedTime& t) {
  std::string out;
  AppendRFC3339(out, t);
  return out;
}

}  // namespace quorvell
