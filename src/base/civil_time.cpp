#include "base/civil_time.hpp"

#include <ctime>

namespace base {
namespace {

int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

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

void appendOffset(std::string& out, int offset) {
  if (offset == 0) {
    out += 'Z';
    return;
  }
  // Whole minutes only; a historical offset's seconds are dropped.
  int minutes = offset / 60;
  out += minutes < 0 ? '-' : '+';
  if (minutes < 0) minutes = -minutes;
  AppendPadded(out, minutes / 60, 2);
  out += ':';
  AppendPadded(out, minutes % 60, 2);
}

// With millis below 0, no fraction.
void appendRFC3339(std::string& out, const CivilTime& t, int millis) {
  AppendDate(out, t.Year, t.Month, t.Day, 4);
  out += 'T';
  AppendClock(out, t.Hour, t.Minute, t.Second);
  if (millis >= 0) {
    out += '.';
    AppendPadded(out, millis, 3);
  }
  appendOffset(out, t.Offset);
}

}  // namespace

// Days since 1970-01-01 of a proleptic Gregorian date, and back again in
// civilFromDays; exact for every year an int64 of seconds can reach, unlike
// gmtime.
int64_t DaysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2;
  int64_t era = floorDiv(y, 400);
  int64_t yoe = y - era * 400;
  int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

CivilTime CivilUTC(int64_t unix) {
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

CivilTime CivilLocal(int64_t unix) {
  std::time_t t = static_cast<std::time_t>(unix);
  std::tm tm{};
  if (static_cast<int64_t>(t) != unix || localtime_r(&t, &tm) == nullptr) return CivilUTC(unix);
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

void AppendPadded(std::string& out, int64_t v, int width) {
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

void AppendDate(std::string& out, int64_t year, int month, int day, int yearDigits) {
  AppendPadded(out, year, yearDigits);
  out += '-';
  AppendPadded(out, month, 2);
  out += '-';
  AppendPadded(out, day, 2);
}

void AppendClock(std::string& out, int hour, int minute, int second) {
  AppendPadded(out, hour, 2);
  out += ':';
  AppendPadded(out, minute, 2);
  out += ':';
  AppendPadded(out, second, 2);
}

void AppendLogTime(std::string& out, const CivilTime& t) {
  AppendPadded(out, t.Year, 4);
  out += '/';
  AppendPadded(out, t.Month, 2);
  out += '/';
  AppendPadded(out, t.Day, 2);
  out += ' ';
  AppendClock(out, t.Hour, t.Minute, t.Second);
}

void AppendRFC3339(std::string& out, const CivilTime& t) { appendRFC3339(out, t, -1); }

void AppendRFC3339Millis(std::string& out, const CivilTime& t, int millis) { appendRFC3339(out, t, millis); }

}  // namespace base
